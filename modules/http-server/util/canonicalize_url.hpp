#pragma once

// Canonical forms of a request path, computed once per request before any configuration is
// looked up, so that one resource has one path however the client spelled it, and so that
// paths that climb above the root, hide control bytes or stack percent-encodings are refused.
//
// The decoded form (unreserved escapes and encoded slashes decoded, dot segments removed) is the
// routing path. The encoded form keeps every escape (in upper-case hexadecimal) and removes only
// literal dot segments; it is what may be written back into the request URI.

#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <tl/expected.hpp>

namespace tarvex::http_server {

enum class CanonicalPathError : std::uint8_t {
    MalformedPath,
    MalformedPercentEncoding,
    InvalidUtf8,
    EscapesAboveRoot,
    NullByte,
    NestedEncoding,
};

// "malformed request path", "malformed percent-encoding", "invalid UTF-8 in percent-encoding",
// "path escapes above root", "null byte in input", "excessive nested encoding".
std::string_view canonical_path_error_text(CanonicalPathError error) noexcept;

// One canonical form: the input itself when nothing had to change, otherwise bytes of its own.
// Paths up to 128 bytes are held inline, so the common cases allocate nothing.
class CanonicalForm {
  public:
    using Buffer = boost::container::small_vector<char, 128>;

    static CanonicalForm borrowed(std::string_view input) {
        CanonicalForm form;
        form.input_ = input;
        return form;
    }
    static CanonicalForm owned(Buffer buffer) {
        CanonicalForm form;
        form.owned_ = true;
        form.buffer_ = std::move(buffer);
        return form;
    }

    // A borrowed form moves as its view alone: its buffer holds nothing.
    CanonicalForm(CanonicalForm&& other) noexcept : owned_(other.owned_), input_(other.input_) {
        if (owned_) {
            buffer_ = std::move(other.buffer_);
        }
    }
    CanonicalForm& operator=(CanonicalForm&& other) noexcept {
        if (this == &other) {
            return *this;
        }
        owned_ = other.owned_;
        input_ = other.input_;
        if (owned_) {
            buffer_ = std::move(other.buffer_);
        } else {
            buffer_.clear();
        }
        return *this;
    }
    CanonicalForm(const CanonicalForm&) = default;
    CanonicalForm& operator=(const CanonicalForm&) = default;

    std::string_view view() const noexcept {
        return owned_ ? std::string_view(buffer_.data(), buffer_.size()) : input_;
    }
    // Whether the form is the input unchanged (no copy was made).
    bool is_input() const noexcept { return !owned_; }

  private:
    CanonicalForm() = default;
    bool owned_ = false;
    std::string_view input_;
    Buffer buffer_;
};

struct CanonicalPaths {
    CanonicalForm decoded;
    CanonicalForm encoded;
};

// The two canonical forms of `path` (the path part of a request target, without the query).
// Borrowed forms refer to `path`, which must outlive the result.
//
// Besides the dot segments a client writes, a segment whose decoding yields "." or ".."
// between encoded separators (/x/..%2Fadmin) is refused as a malformed path: routing would see
// /x/../admin, matching rules for /x, while a peer that decodes the separator reads /admin.
tl::expected<CanonicalPaths, CanonicalPathError> canonicalize_url(std::string_view path);

}  // namespace tarvex::http_server
