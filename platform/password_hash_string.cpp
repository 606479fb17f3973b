/*
 * Converts between a PBKDF2 hash string and its digest, iteration count, salt and key. Parsing
 * goes in stages, and a failure in one ends the whole parse with none: split at the dollar signs,
 * match the identifier, read the parameters, decode salt and key, then compare a stated length
 * with the decoded key. Formatting shares the identifiers but checks nothing, so callers must pass
 * a count of at least 1 and a non-empty salt and key for the result to parse back.
 */
#include "platform/password_hash_string.hpp"

#include <fmt/format.h>

#include "platform/base64.hpp"

namespace tarvex::platform {

namespace {

// Digits, optionally after one "+", up to 2^32 - 1.
std::optional<std::uint32_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value is small enough for the next multiplication
        // and cannot wrap: 4294967295 passes, 4294967296 is refused at its last digit.
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

struct Parameters {
    std::uint32_t iterations = 0;
    // Empty when the text states no key length; the key's size is then not compared with anything.
    std::optional<std::uint32_t> length;
};

std::optional<Parameters> parse_parameters(std::string_view text) {
    // A bare count is tried first; "i=1000,l=32" fails at the "i" and goes on to the pairs.
    if (auto count = parse_count(text)) {
        return Parameters{*count, std::nullopt};
    }
    std::optional<std::uint32_t> iterations;
    std::optional<std::uint32_t> length;
    while (true) {
        const std::size_t comma = text.find(',');
        // Without a comma the length is npos, which takes the whole rest as the last pair. A
        // trailing comma leaves an empty pair, refused by the size test.
        const std::string_view pair = text.substr(0, comma);
        if (pair.size() < 2 || pair[1] != '=') {
            return std::nullopt;
        }
        auto value = parse_count(pair.substr(2));
        if (!value) {
            return std::nullopt;
        }
        // Pairs may come in either order, and a repeated letter overwrites the earlier value:
        // "i=1,i=2" gives 2.
        if (pair[0] == 'i') {
            iterations = value;
        } else if (pair[0] == 'l') {
            length = value;
        } else {
            return std::nullopt;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (!iterations) {
        return std::nullopt;
    }
    return Parameters{*iterations, length};
}

// Trailing "=" signs are dropped first; what is left must be canonical unpadded Base64 of at
// least one byte.
std::optional<std::vector<std::uint8_t>> decode_field(std::string_view text) {
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    auto bytes = decode_base64_unpadded(text);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::string_view password_hash_identifier(PasswordHashDigest digest) noexcept {
    switch (digest) {
        case PasswordHashDigest::Sha1:
            return "pbkdf2";
        case PasswordHashDigest::Sha256:
            return "pbkdf2-sha256";
        case PasswordHashDigest::Sha384:
            return "pbkdf2-sha384";
        case PasswordHashDigest::Sha512:
            return "pbkdf2-sha512";
    }
    // Reached only by a value outside the enumeration; the answer matches the default digest of
    // PasswordHashString.
    return "pbkdf2-sha256";
}

std::optional<PasswordHashString> parse_password_hash_string(std::string_view text) {
    if (text.size() < 7 || !text.starts_with("$pbkdf2")) {
        return std::nullopt;
    }
    std::string_view fields[4];
    text.remove_prefix(1);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t dollar = text.find('$');
        // Just the last field may lack a dollar sign after it: "a$b$c" stops at i = 2, "a$b$c$d$e"
        // at i = 3.
        if ((dollar == std::string_view::npos) != (i == 3)) {
            return std::nullopt;  // fewer or more than five fields
        }
        fields[i] = text.substr(0, dollar);
        if (dollar != std::string_view::npos) {
            text.remove_prefix(dollar + 1);
        }
    }
    PasswordHashString out;
    const std::string_view identifier = fields[0];
    if (identifier == "pbkdf2") {
        out.digest = PasswordHashDigest::Sha1;
    } else if (identifier == "pbkdf2-sha256") {
        out.digest = PasswordHashDigest::Sha256;
    } else if (identifier == "pbkdf2-sha384") {
        out.digest = PasswordHashDigest::Sha384;
    } else if (identifier == "pbkdf2-sha512") {
        out.digest = PasswordHashDigest::Sha512;
    } else {
        return std::nullopt;
    }
    auto parameters = parse_parameters(fields[1]);
    if (!parameters || parameters->iterations == 0) {
        return std::nullopt;
    }
    out.iterations = parameters->iterations;
    auto salt = decode_field(fields[2]);
    auto key = decode_field(fields[3]);
    if (!salt || !key) {
        return std::nullopt;
    }
    // The length counts decoded bytes, not characters, so it can be compared only now: a 32-byte
    // key takes 43 characters unpadded but needs "l=32".
    if (parameters->length && *parameters->length != key->size()) {
        return std::nullopt;
    }
    out.salt = std::move(*salt);
    out.key = std::move(*key);
    return out;
}

std::string format_password_hash_string(PasswordHashDigest digest, std::uint32_t iterations,
                                        std::span<const std::uint8_t> salt,
                                        std::span<const std::uint8_t> key) {
    return fmt::format("${}${}${}${}", password_hash_identifier(digest), iterations,
                       encode_base64(salt, false), encode_base64(key, false));
}

}  // namespace tarvex::platform
