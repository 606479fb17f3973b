#include "utils/passwd/passwd_program.hpp"

int main(int argc, char** argv) {
    return tarvex::passwd::run_passwd(argc, argv);
}
