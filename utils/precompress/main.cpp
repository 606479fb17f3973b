/*
 * Program entry: passes the command line to run_precompress and returns its status.
 */
#include "utils/precompress/precompress_program.hpp"

int main(int argc, char** argv) {
    return tarvex::precompress::run_precompress(argc, argv);
}
