#include "entrypoint/process_entry.hpp"

#ifdef TARVEX_OPENSSL_BLOCKS
#include "types/tls/openssl_blocks.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TARVEX_OPENSSL_BLOCKS
    // Before anything has OpenSSL allocate: only then may it take other functions.
    (void)tarvex::tls::openssl_blocks::install();
#endif
    tarvex::entrypoint::process_entry(argc, argv);
}
