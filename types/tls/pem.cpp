#include "types/tls/pem.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace tarvex::tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kEncryptedKey =
    "encrypted private keys are not supported, give the key without a passphrase";

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    return line;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view body) {
    static const std::array<int, 256> values = [] {
        std::array<int, 256> v{};
        v.fill(-1);
        for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
            v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
        }
        return v;
    }();
    std::vector<std::uint8_t> out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (char c : body) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding != 0) {
            return make_error("base64 decode error: data after padding");
        }
        int v = values[static_cast<unsigned char>(c)];
        if (v < 0) {
            return make_error(std::string("base64 decode error: invalid symbol '") + c + "'");
        }
        ++symbols;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    if (symbols % 4 == 1 || padding > 2 || (padding != 0 && (symbols + padding) % 4 != 0)) {
        return make_error("base64 decode error: invalid length");
    }
    return out;
}

}  // namespace

Result<void> read_pem(std::string_view text, const std::function<bool(PemSection&&)>& take) {
    std::string label;
    std::string end_line;
    std::string body;
    bool inside = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string_view raw =
            text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = trim_line(raw);
        const bool begins = line.substr(0, kBegin.size()) == kBegin &&
                            line.size() > kBegin.size() &&
                            line.substr(line.size() - kDashes.size()) == kDashes;
        if (!inside) {
            if (begins) {
                label.assign(
                    line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
                end_line = std::string(kEnd) + label + std::string(kDashes);
                body.clear();
                inside = true;
            }
            continue;
        }
        if (line == end_line) {
            auto der = decode_base64(body);
            if (!der) {
                return tl::unexpected(der.error());
            }
            inside = false;
            if (!take(PemSection{std::move(label), std::move(*der)})) {
                return {};
            }
            continue;
        }
        if (line.substr(0, kBegin.size() - 1) == kBegin.substr(0, kBegin.size() - 1) ||
            line.substr(0, kEnd.size()) == kEnd) {
            return make_error("illegal section start: " + std::string(line));
        }
        // A key encrypted the traditional way carries its cipher in headers before the data.
        if (line.starts_with("Proc-Type:") && line.find("ENCRYPTED") != std::string_view::npos) {
            return make_error(
                fmt::format("encrypted section ({}) in {}: {}", line, label, kEncryptedKey));
        }
        body.append(line);
    }
    if (inside) {
        return make_error("missing section end marker: " + end_line);
    }
    return {};
}

Result<std::vector<PemSection>> read_pem_sections(std::string_view text) {
    std::vector<PemSection> sections;
    auto result = read_pem(text, [&](PemSection&& section) {
        sections.push_back(std::move(section));
        return true;
    });
    if (!result) {
        return tl::unexpected(result.error());
    }
    return sections;
}

std::string pem_encode(std::string_view label, const std::vector<std::uint8_t>& der) {
    std::string b64;
    b64.reserve((der.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < der.size(); i += 3) {
        std::uint32_t n = std::uint32_t{der[i]} << 16;
        const std::size_t left = der.size() - i;
        if (left > 1)
            n |= std::uint32_t{der[i + 1]} << 8;
        if (left > 2)
            n |= der[i + 2];
        b64.push_back(kAlphabet[(n >> 18) & 63]);
        b64.push_back(kAlphabet[(n >> 12) & 63]);
        b64.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
        b64.push_back(left > 2 ? kAlphabet[n & 63] : '=');
    }
    std::string out;
    out.reserve(b64.size() + b64.size() / 32 + 64);
    out.append(kBegin).append(label).append(kDashes).append("\r\n");
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        out.append(b64, i, 64).append("\r\n");
    }
    out.append(kEnd).append(label).append(kDashes).append("\r\n");
    return out;
}

bool is_private_key_label(std::string_view label) {
    return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

Result<PemSection> first_private_key_section(std::string_view text) {
    std::optional<PemSection> found;
    bool encrypted = false;
    auto read = read_pem(text, [&](PemSection&& section) {
        if (!is_private_key_label(section.label)) {
            encrypted = encrypted || section.label == "ENCRYPTED PRIVATE KEY";
            return true;
        }
        found = std::move(section);
        return false;
    });
    if (!read) {
        return tl::unexpected(read.error());
    }
    if (!found) {
        if (encrypted) {
            return make_error(
                fmt::format("no items found: the only private key is an ENCRYPTED PRIVATE KEY; {}",
                            kEncryptedKey));
        }
        return make_error("no items found");
    }
    return std::move(*found);
}

}  // namespace tarvex::tls
