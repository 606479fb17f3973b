#include "types/tls/thread_library.hpp"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tarvex::tls {
namespace {

// What a thread saw of its library context.
struct Seen {
    std::size_t slot = 0;
    OSSL_LIB_CTX* context = nullptr;
    bool has_cipher = false;
    bool digests = false;
};

Seen look() {
    const ThreadLibrary& library = thread_library();
    Seen seen{library.slot, library.context, library.aes_256_cbc != nullptr, false};
    // The context serves lookups by itself: its provider is loaded.
    EVP_MD* md = EVP_MD_fetch(library.context, "SHA256", nullptr);
    seen.digests = md != nullptr;
    EVP_MD_free(md);
    // The same context for the thread's whole life.
    EXPECT_EQ(&thread_library(), &library);
    return seen;
}

TEST(ThreadLibrary, ThreadsAtOnceHaveTheirOwnContextsAndEndedOnesAreHandedOn) {
    Seen a, b;
    std::barrier both(2);
    std::thread first([&] {
        a = look();
        both.arrive_and_wait();  // both threads alive at once
    });
    std::thread second([&] {
        b = look();
        both.arrive_and_wait();
    });
    first.join();
    second.join();
    for (const Seen& s : {a, b}) {
        EXPECT_NE(s.slot, 0u);
        EXPECT_NE(s.context, nullptr);
        EXPECT_TRUE(s.has_cipher);
        EXPECT_TRUE(s.digests);
    }
    EXPECT_NE(a.slot, b.slot);
    EXPECT_NE(a.context, b.context);

    // Both have ended: the next threads take their contexts instead of making new ones.
    Seen c, d;
    std::thread([&] { c = look(); }).join();
    std::thread([&] { d = look(); }).join();
    EXPECT_TRUE(c.context == a.context || c.context == b.context);
    EXPECT_EQ(d.context, c.context);
}

}  // namespace
}  // namespace tarvex::tls
