/*
 * Lends each thread a library through a thread-local holder, which takes one from a mutex-guarded
 * pool on first use and returns it when the thread ends. Idle libraries are reused before new
 * contexts are made, and the shared slot 0 library serves when neither is possible.
 */
#include "types/tls/thread_library.hpp"

#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace tarvex::tls {

namespace {

struct Pool {
    std::mutex lock;
    std::vector<ThreadLibrary*> idle;  // contexts of threads that ended
    std::size_t next_slot = 1;
};

// Never destroyed: threads may still end while the process exits.
Pool& pool() {
    static auto* instance = new Pool;
    return *instance;
}

ThreadLibrary* shared_library() {
    static auto* shared = [] {
        auto* library = new ThreadLibrary;
        library->aes_256_cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        ERR_clear_error();
        return library;
    }();
    return shared;
}

ThreadLibrary* acquire() {
    Pool& p = pool();
    {
        std::lock_guard guard(p.lock);
        if (!p.idle.empty()) {
            ThreadLibrary* library = p.idle.back();
            p.idle.pop_back();
            return library;
        }
        // Slots run from 1 to 127. The counter advances only on success and under the lock, so a
        // failed attempt uses up no slot and no two libraries get the same one.
        if (p.next_slot < thread_library_slots) {
            OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
            // The default provider holds every algorithm the handshakes and keys need.
            if (context != nullptr && OSSL_PROVIDER_load(context, "default") != nullptr) {
                auto* library = new ThreadLibrary;
                library->slot = p.next_slot++;
                library->context = context;
                library->aes_256_cbc = EVP_CIPHER_fetch(context, "AES-256-CBC", nullptr);
                ERR_clear_error();
                return library;
            }
            if (context != nullptr) {
                OSSL_LIB_CTX_free(context);
            }
            ERR_clear_error();
        }
    }
    return shared_library();
}

struct Holder {
    ThreadLibrary* library = acquire();
    ~Holder() {
        // Several threads may hold the slot 0 library, so it must not enter the idle list, whose
        // entries are handed out for one thread's use.
        if (library->slot == 0) {
            return;
        }
        Pool& p = pool();
        std::lock_guard guard(p.lock);
        p.idle.push_back(library);
    }
};

}  // namespace

const ThreadLibrary& thread_library() {
    thread_local Holder holder;
    return *holder.library;
}

}  // namespace tarvex::tls
