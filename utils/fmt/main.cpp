/*
 * Program entry: run_fmt does the work and supplies the exit status.
 */
#include "utils/fmt/fmt_program.hpp"

int main(int argc, char** argv) {
    return tarvex::formatter::run_fmt(argc, argv);
}
