#pragma once

// PEM text: labelled base64 sections between "-----BEGIN label-----" and "-----END label-----"
// lines. Text outside sections is ignored, as certificate bundles carry comments.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::tls {

struct PemSection {
    std::string label;
    std::vector<std::uint8_t> der;
};

// Calls `take` for every section in order until it returns false. Fails with
// "missing section end marker: " and the expected end line, "illegal section start: " and the
// offending line, or "base64 decode error: " and the reason; sections after the one `take`
// stopped at are not looked at.
Result<void> read_pem(std::string_view text, const std::function<bool(PemSection&&)>& take);

// Every section, in order.
Result<std::vector<PemSection>> read_pem_sections(std::string_view text);

// The section as written by this server: 64-character base64 lines, every line ending in CR LF.
std::string pem_encode(std::string_view label, const std::vector<std::uint8_t>& der);

// Private-key section labels: PKCS#1, PKCS#8 and SEC1.
bool is_private_key_label(std::string_view label);

// The first private-key section of `text`; fails as read_pem does, or with "no items found".
Result<PemSection> first_private_key_section(std::string_view text);

}  // namespace tarvex::tls
