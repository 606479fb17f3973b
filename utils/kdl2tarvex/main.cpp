/*
 * Passes the command line to run_converter and returns its exit status.
 */
#include "utils/kdl2tarvex/converter_program.hpp"

int main(int argc, char** argv) {
    return tarvex::kdl2tarvex::run_converter(argc, argv);
}
