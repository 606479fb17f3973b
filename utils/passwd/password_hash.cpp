/*
 * Turns a password into a salted PBKDF2 hash string. hash_password draws a random salt, hands it
 * with the password to derive_key, and has the result put into text together with the iteration
 * count. Derivation and formatting take their inputs as arguments, so the same salt and count give
 * the same key again, which is what checking a password against a stored hash relies on.
 * derive_key reports a failure to its caller, while hash_password ends the process on one.
 */
#include "utils/passwd/password_hash.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/base64.hpp"
#include "platform/password_hash_string.hpp"

namespace tarvex::passwd {

namespace {

// ERR_get_error removes the oldest entry from the thread's error queue, so a second call for the
// same failure would no longer find it. Zero means the queue was empty.
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "unknown error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// std::exit does not run the destructors of the callers' local objects, so a caller has to wipe
// its password before it calls this. Standard output is flushed first so that hashes already
// printed come out ahead of the report.
[[noreturn]] void fatal(std::string_view message) {
    std::fflush(stdout);
    fmt::print(stderr, "tarvex-passwd: fatal error: {}\n", message);
    std::exit(EXIT_FAILURE);
}

}  // namespace

std::string encode_base64_unpadded(std::span<const std::uint8_t> bytes) {
    return platform::encode_base64(bytes, false);
}

Result<void> derive_key(std::string_view password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> key) {
    // The library takes the password's length as an int. HMAC replaces a key longer than the
    // digest's block by the key's digest, so hashing a longer password first gives the same
    // key.
    std::array<std::uint8_t, 32> digest{};
    if (password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        unsigned int digest_length = 0;
        if (EVP_Digest(password.data(), password.size(), digest.data(), &digest_length,
                       EVP_sha256(), nullptr) != 1) {
            return make_error("key derivation failed: {}", openssl_error_text());
        }
        // The view now points into digest, which therefore has to stay intact until the derivation
        // below is done.
        password = std::string_view(reinterpret_cast<const char*>(digest.data()), digest_length);
    }
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1) {
        OPENSSL_cleanse(digest.data(), digest.size());
        return make_error("key derivation failed: {}", openssl_error_text());
    }
    OPENSSL_cleanse(digest.data(), digest.size());
    return {};
}

std::string format_password_hash(std::uint32_t iterations, std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> key) {
    return platform::format_password_hash_string(platform::PasswordHashDigest::Sha256, iterations,
                                                 salt, key);
}

std::string hash_password(std::string password) {
    std::array<std::uint8_t, SALT_LENGTH> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        OPENSSL_cleanse(password.data(), password.size());
        fatal("failed to fill salt with random bytes: " + openssl_error_text());
    }
    std::array<std::uint8_t, KEY_LENGTH> key{};
    auto derived = derive_key(password, salt, PBKDF2_ITERATIONS, key);
    // Wiped before the result is looked at, so the failure path is covered too; the error text
    // does not need the password.
    OPENSSL_cleanse(password.data(), password.size());
    if (!derived) {
        fatal(derived.error().message());
    }
    std::string hash = format_password_hash(PBKDF2_ITERATIONS, salt, key);
    OPENSSL_cleanse(key.data(), key.size());
    return hash;
}

}  // namespace tarvex::passwd
