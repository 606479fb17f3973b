#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::passwd {

inline constexpr std::uint32_t PBKDF2_ITERATIONS = 600000;
inline constexpr std::size_t SALT_LENGTH = 16;
inline constexpr std::size_t KEY_LENGTH = 32;

// Standard Base64 (RFC 4648 alphabet) without '=' padding.
std::string encode_base64_unpadded(std::span<const std::uint8_t> bytes);

// PBKDF2 with HMAC-SHA256 over the password's exact bytes and the raw salt bytes.
Result<void> derive_key(std::string_view password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> key);

// "$pbkdf2-sha256$<iterations>$<salt>$<key>", salt and key in unpadded Base64.
std::string format_password_hash(std::uint32_t iterations, std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> key);

// The hash string of `password` with a fresh random salt. The password is wiped from memory
// before returning. A failure of the random generator or of the derivation cannot be caused
// by the password and ends the program with a fatal-error report.
std::string hash_password(std::string password);

}  // namespace tarvex::passwd
