#pragma once

// A request target as HTTP carries it: origin form ("/path?query"), absolute form
// ("scheme://authority/path?query"), authority form ("host:port", CONNECT only) or the asterisk
// ("*", OPTIONS only). The text is kept once; the parts are views into it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace tarvex::http {

namespace detail {

// The text of a URI, which never changes once made, and is copied along with the request (the
// URI as received and as canonical, kept beside the request's own): a short one is kept in
// place, so a copy is a copy of a few words; a longer one lies in a block that its copies
// share, so a copy takes a count instead of an allocation. A request's absolute URI made from
// HTTP/2 or HTTP/3 fields is most often short enough to stay in place.
class UriText {
  public:
    static constexpr std::size_t inline_capacity = 40;

    UriText() noexcept { inline_[0] = '\0'; }
    explicit UriText(std::string_view text) : UriText(text.size()) {
        if (!text.empty())
            std::memcpy(writable(), text.data(), text.size());
    }
    // Room for `size` bytes, to be written through writable() before the text is copied.
    explicit UriText(std::size_t size) : size_(static_cast<std::uint32_t>(size)) {
        if (size > inline_capacity) {
            void* block = ::operator new(sizeof(Shared) + size);
            shared_ = new (block) Shared{};
        }
    }
    UriText(const UriText& other) noexcept { copy_from(other); }
    UriText(UriText&& other) noexcept { take_from(other); }
    UriText& operator=(const UriText& other) noexcept {
        if (this != &other) {
            release();
            copy_from(other);
        }
        return *this;
    }
    UriText& operator=(UriText&& other) noexcept {
        if (this != &other) {
            release();
            take_from(other);
        }
        return *this;
    }
    ~UriText() { release(); }

    const char* data() const noexcept { return is_shared() ? shared_->bytes() : inline_; }
    std::size_t size() const noexcept { return size_; }
    operator std::string_view() const noexcept { return std::string_view(data(), size_); }
    bool operator==(const UriText& other) const noexcept {
        return std::string_view(*this) == std::string_view(other);
    }
    // Only while no copy has been made.
    char* writable() noexcept { return is_shared() ? shared_->bytes() : inline_; }

  private:
    struct Shared {
        std::atomic<std::uint32_t> refs{1};
        std::uint32_t pad = 0;
        char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    };
    bool is_shared() const noexcept { return size_ > inline_capacity; }
    void copy_from(const UriText& other) noexcept {
        size_ = other.size_;
        if (other.is_shared()) {
            shared_ = other.shared_;
            shared_->refs.fetch_add(1, std::memory_order_relaxed);
        } else {
            std::memcpy(inline_, other.inline_, inline_capacity);  // fixed size: a few moves
        }
    }
    void take_from(UriText& other) noexcept {
        size_ = other.size_;
        std::memcpy(inline_, other.inline_, inline_capacity);  // the pointer, when shared
        other.size_ = 0;
    }
    void release() noexcept {
        if (is_shared() && shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            shared_->~Shared();
            ::operator delete(static_cast<void*>(shared_));
        }
        size_ = 0;
    }

    std::uint32_t size_ = 0;
    union {
        char inline_[inline_capacity];
        Shared* shared_;
    };
};

static_assert(sizeof(UriText) == 48);

}  // namespace detail

class Uri {
  public:
    // Longest target we accept; the head parser bounds lines well below this.
    static constexpr std::size_t max_length = 65534;

    // An empty origin-form URI ("/").
    Uri();

    // Reads a request target. Control bytes, blanks and 0x7F are refused; a fragment ("#...")
    // is dropped, as no client should send one and none of it may reach a stage.
    static Result<Uri> parse(std::string_view target);

    // Builds an URI from its parts: scheme and authority optional, path-and-query as text
    // ("" allowed only with an authority and without a scheme, which is the authority form).
    // Accepts exactly the parts that parse() would read back unchanged from their joined
    // text, and gives the same URI.
    static Result<Uri> from_parts(std::optional<std::string_view> scheme,
                                  std::optional<std::string_view> authority,
                                  std::string_view path_and_query);

    // The parts are read on every request, several times: views made in place, with the "?"
    // found once, when the URI was made.
    std::optional<std::string_view> scheme() const noexcept {
        if (scheme_len_ == 0) {
            return std::nullopt;
        }
        return std::string_view(text_.data(), scheme_len_);
    }
    std::optional<std::string_view> authority() const noexcept {
        if (!has_authority_) {
            return std::nullopt;
        }
        return std::string_view(text_.data() + authority_begin_, authority_len_);
    }
    // The path-and-query text as received (without fragment); empty for the authority form and
    // for an absolute URI without a path.
    std::string_view path_and_query() const noexcept {
        return std::string_view(text_.data() + pq_begin_, text_.size() - pq_begin_);
    }
    // True when the URI has a path: a non-empty path-and-query, or a scheme.
    bool has_path() const noexcept { return pq_begin_ != text_.size() || scheme_len_ != 0; }
    // The part before "?": "/" when that part is empty and the URI has a path, "" when the URI
    // has no path (authority form).
    std::string_view path() const noexcept {
        if (!has_path()) {
            return {};
        }
        if (query_at_ == pq_begin_) {
            return "/";
        }
        return std::string_view(text_.data() + pq_begin_, query_at_ - pq_begin_);
    }
    // The text after "?", undecoded; none without "?".
    std::optional<std::string_view> query() const noexcept {
        if (query_at_ == text_.size()) {
            return std::nullopt;
        }
        return std::string_view(text_.data() + query_at_ + 1, text_.size() - query_at_ - 1);
    }

    // The whole URI: "scheme://" when it has a scheme, the authority, the path ("/" when empty,
    // left out when the URI has no path) and "?query".
    std::string to_string() const;
    // Like to_string() but a view when the stored text already is that form (origin form and
    // asterisk, the common case); otherwise writes into scratch and returns a view of it.
    std::string_view display(std::string& scratch) const;

    bool operator==(const Uri& other) const { return text_ == other.text_; }

  private:
    explicit Uri(std::string_view text) : text_(text) {}
    explicit Uri(detail::UriText&& text) noexcept : text_(std::move(text)) {}

    detail::UriText text_;
    std::uint32_t scheme_len_ = 0;  // 0: no scheme
    std::uint32_t authority_begin_ = 0;
    std::uint32_t authority_len_ = 0;
    bool has_authority_ = false;
    std::uint32_t pq_begin_ = 0;  // the path-and-query runs to the end of text_
    std::uint32_t query_at_ = 0;  // where "?" is in text_, or its size when there is none

    // Finds the "?" of the path-and-query; the text and pq_begin_ must be final.
    void find_query() noexcept;
};

// Whether `authority` is a host with an optional port as a Host field or an :authority carries
// it: a name or IPv4 address (no "@", "[" or "]", percent signs only as escapes) or an IPv6
// literal in brackets, then nothing or ":" and a port of 1 to 5 digits up to 65535. No user
// information, no empty host before a port. The empty text passes: it names no host.
bool is_host_and_port(std::string_view authority) noexcept;

// Whether `text` is a port as an authority writes it: 1 to 5 digits, at most 65535.
bool is_port_text(std::string_view text) noexcept;

// Percent-decoding as request variables use it: every "%" followed by two hexadecimal digits
// (either case) becomes that byte; every other "%" stays as written. Returns a view of the input
// when there is nothing to decode, else of `scratch`, which receives the decoded bytes.
std::string_view percent_decode_lenient(std::string_view text, std::string& scratch);

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace tarvex::http
