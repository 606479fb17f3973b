#pragma once

// The password hash strings of basic authentication, as tarvex-passwd writes them and the
// server reads them:
//
//   "$" identifier "$" parameters "$" salt "$" derived key
//
// The identifier selects the HMAC digest of PBKDF2 ("pbkdf2" for SHA-1, "pbkdf2-sha256",
// "pbkdf2-sha384", "pbkdf2-sha512"). The parameters are a decimal iteration count, or a list
// of one-letter pairs "i=<count>" (required) and "l=<key length>", separated by commas. Salt
// and key are standard Base64; trailing "=" signs are allowed and ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {

enum class PasswordHashDigest : std::uint8_t { Sha1, Sha256, Sha384, Sha512 };

// "pbkdf2", "pbkdf2-sha256", "pbkdf2-sha384" or "pbkdf2-sha512".
std::string_view password_hash_identifier(PasswordHashDigest digest) noexcept;

struct PasswordHashString {
    PasswordHashDigest digest = PasswordHashDigest::Sha256;
    std::uint32_t iterations = 0;    // at least 1
    std::vector<std::uint8_t> salt;  // at least one byte
    std::vector<std::uint8_t> key;   // at least one byte
};

// The parts of a well-formed hash string; none for anything else (another scheme such as
// "$argon2id$", a wrong number of fields, an iteration count of 0, an "l" that differs from
// the key's length, Base64 that is not canonical, an empty salt or key).
std::optional<PasswordHashString> parse_password_hash_string(std::string_view text);

// The canonical form: the iteration count in decimal, salt and key without "=" signs.
std::string format_password_hash_string(PasswordHashDigest digest, std::uint32_t iterations,
                                        std::span<const std::uint8_t> salt,
                                        std::span<const std::uint8_t> key);

}  // namespace tarvex::platform
