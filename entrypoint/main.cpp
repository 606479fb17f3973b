#include "entrypoint/process_entry.hpp"

int main(int argc, char** argv) { tarvex::entrypoint::process_entry(argc, argv); }
