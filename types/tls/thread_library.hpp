#pragma once

// An OpenSSL library context for each thread that makes TLS handshakes.
//
// Everything OpenSSL 3.0 looks up during a handshake (digests, ciphers, key managers, key
// derivations, the random generator) goes through its library context: name maps and method
// stores behind read-write locks, and shared method objects whose reference counts change on
// every lookup. Threads sharing one context keep handing those cache lines to each other, and
// a handshake costs more CPU the more threads make handshakes at once. A context of its own
// for each thread, with contexts and keys made in it, leaves the threads nothing in common.
//
// The contexts are never freed: a thread that ends hands its context on to the next thread
// that asks. Beyond `thread_library_slots - 1` threads, the rest share OpenSSL's default
// context (slot 0).

#include <cstddef>

#include <openssl/types.h>

namespace tarvex::tls {

inline constexpr std::size_t thread_library_slots = 128;

struct ThreadLibrary {
    // 0 for the shared default context, which several threads may use at once; any other
    // slot is used by one thread at a time.
    std::size_t slot = 0;
    // Null for OpenSSL's default context.
    OSSL_LIB_CTX* context = nullptr;
    // AES-256-CBC from this context, for session tickets: a cipher named by OpenSSL's legacy
    // constant would be looked up again in the default context on every use.
    EVP_CIPHER* aes_256_cbc = nullptr;
};

// The calling thread's library context, made on first use.
const ThreadLibrary& thread_library();

}  // namespace tarvex::tls
