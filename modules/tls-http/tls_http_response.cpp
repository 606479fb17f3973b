#include "modules/tls-http/tls_http_response.hpp"

#include <optional>

#include <fmt/format.h>

namespace tarvex::tls_http {

namespace {

constexpr int kMaxDepth = 128;

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    Result<TlsHttpResponse> document() {
        skip_space();
        if (at_end())
            return fail("EOF while parsing a value");
        TlsHttpResponse out;
        const char c = text_[pos_];
        if (c == '{') {
            if (auto r = object(out); !r)
                return tl::unexpected(r.error());
        } else if (c == '[') {
            if (auto r = array(out); !r)
                return tl::unexpected(r.error());
        } else {
            auto what = describe_value();
            if (!what)
                return tl::unexpected(what.error());
            return fail("invalid type: " + *what + ", expected struct TlsHttpResponse");
        }
        skip_space();
        if (!at_end()) {
            ++pos_;
            return fail("trailing characters");
        }
        return out;
    }

  private:
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_space() {
        while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                             text_[pos_] == '\r'))
            ++pos_;
    }

    Unexpected fail(const std::string& what) const {
        std::size_t line = 1, column = 0;
        const std::size_t end = std::min(pos_, text_.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return make_error("{} at line {} column {}", what, line, column);
    }

    Result<void> expect(char c, std::string_view message) {
        skip_space();
        if (at_end())
            return fail("EOF while parsing " + std::string(message));
        if (text_[pos_] != c) {
            ++pos_;
            return fail("expected " + std::string(message));
        }
        ++pos_;
        return {};
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }

    Result<std::uint32_t> hex4() {
        if (text_.size() - pos_ < 4) {
            pos_ = text_.size();
            return fail("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return fail("invalid escape");
        }
        return v;
    }

    // At an opening quote.
    Result<std::string> string() {
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end())
                return fail("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"')
                return out;
            if (c < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (at_end())
                return fail("EOF while parsing a string");
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(e);
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp)
                        return tl::unexpected(cp.error());
                    std::uint32_t code = *cp;
                    if (code >= 0xd800 && code < 0xdc00) {
                        if (text_.size() - pos_ < 2 || text_[pos_] != '\\' ||
                            text_[pos_ + 1] != 'u')
                            return fail("unexpected end of hex escape");
                        pos_ += 2;
                        auto low = hex4();
                        if (!low)
                            return tl::unexpected(low.error());
                        if (*low < 0xdc00 || *low > 0xdfff)
                            return fail("lone leading surrogate in hex escape");
                        code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
                    } else if (code >= 0xdc00 && code < 0xe000) {
                        return fail("lone leading surrogate in hex escape");
                    }
                    append_utf8(out, code);
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
    }

    // Reads any value and says what it was, for type errors.
    Result<std::string> describe_value(int depth = 0) {
        skip_space();
        if (at_end())
            return fail("EOF while parsing a value");
        if (depth > kMaxDepth)
            return fail("recursion limit exceeded");
        const char c = text_[pos_];
        if (c == '"') {
            auto s = string();
            if (!s)
                return tl::unexpected(s.error());
            return fmt::format("string \"{}\"", *s);
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            skip_space();
            if (!at_end() && text_[pos_] == close) {
                ++pos_;
                return std::string(c == '{' ? "map" : "sequence");
            }
            for (;;) {
                if (c == '{') {
                    skip_space();
                    if (at_end() || text_[pos_] != '"') {
                        if (!at_end())
                            ++pos_;
                        return fail(at_end() ? "EOF while parsing an object"
                                             : "key must be a string");
                    }
                    if (auto k = string(); !k)
                        return tl::unexpected(k.error());
                    if (auto r = expect(':', "`:`"); !r)
                        return tl::unexpected(r.error());
                }
                if (auto v = describe_value(depth + 1); !v)
                    return tl::unexpected(v.error());
                skip_space();
                if (at_end())
                    return fail(c == '{' ? "EOF while parsing an object"
                                         : "EOF while parsing a list");
                const char n = text_[pos_++];
                if (n == close)
                    return std::string(c == '{' ? "map" : "sequence");
                if (n != ',')
                    return fail(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (text_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                return word == "null" ? std::string("null") : fmt::format("boolean `{}`", word);
            }
        }
        const std::size_t start = pos_;
        bool fractional = false;
        if (!at_end() && text_[pos_] == '-')
            ++pos_;
        std::size_t digits = 0;
        while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_, ++digits;
        if (digits == 0) {
            ++pos_;
            return fail("expected value");
        }
        if (!at_end() && text_[pos_] == '.') {
            fractional = true;
            ++pos_;
            std::size_t frac = 0;
            while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9')
                ++pos_, ++frac;
            if (frac == 0)
                return fail("invalid number");
        }
        if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            fractional = true;
            ++pos_;
            if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-'))
                ++pos_;
            std::size_t exp = 0;
            while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9')
                ++pos_, ++exp;
            if (exp == 0)
                return fail("invalid number");
        }
        const std::string_view number = text_.substr(start, pos_ - start);
        return fmt::format("{} `{}`", fractional ? "floating point" : "integer", number);
    }

    Result<std::string> string_member() {
        skip_space();
        if (!at_end() && text_[pos_] == '"')
            return string();
        auto what = describe_value();
        if (!what)
            return tl::unexpected(what.error());
        return fail("invalid type: " + *what + ", expected a string");
    }

    Result<void> object(TlsHttpResponse& out) {
        ++pos_;
        std::optional<std::string> certificate, key;
        skip_space();
        bool first = true;
        for (;;) {
            skip_space();
            if (at_end())
                return fail("EOF while parsing an object");
            if (text_[pos_] == '}' && first) {
                ++pos_;
                break;
            }
            if (text_[pos_] != '"') {
                ++pos_;
                return fail("key must be a string");
            }
            auto name = string();
            if (!name)
                return tl::unexpected(name.error());
            if (auto r = expect(':', "`:`"); !r)
                return tl::unexpected(r.error());
            if (*name == "certificate" || *name == "private_key") {
                auto& slot = *name == "certificate" ? certificate : key;
                if (slot)
                    return fail("duplicate field `" + *name + "`");
                auto value = string_member();
                if (!value)
                    return tl::unexpected(value.error());
                slot = std::move(*value);
            } else if (auto skipped = describe_value(); !skipped) {
                return tl::unexpected(skipped.error());
            }
            first = false;
            skip_space();
            if (at_end())
                return fail("EOF while parsing an object");
            const char n = text_[pos_++];
            if (n == '}')
                break;
            if (n != ',')
                return fail("expected `,` or `}`");
        }
        if (!certificate)
            return fail("missing field `certificate`");
        if (!key)
            return fail("missing field `private_key`");
        out.certificate = std::move(*certificate);
        out.private_key = std::move(*key);
        return {};
    }

    Result<void> array(TlsHttpResponse& out) {
        ++pos_;
        std::size_t count = 0;
        skip_space();
        if (!at_end() && text_[pos_] == ']') {
            ++pos_;
            return fail("invalid length 0, expected struct TlsHttpResponse with 2 elements");
        }
        for (;;) {
            if (count == 2) {
                // Serde-style: a third element is an error at its position.
                skip_space();
                return fail("trailing characters");
            }
            auto value = string_member();
            if (!value)
                return tl::unexpected(value.error());
            (count == 0 ? out.private_key : out.certificate) = std::move(*value);
            ++count;
            skip_space();
            if (at_end())
                return fail("EOF while parsing a list");
            const char n = text_[pos_++];
            if (n == ']')
                break;
            if (n != ',')
                return fail("expected `,` or `]`");
        }
        if (count != 2)
            return fail(fmt::format(
                "invalid length {}, expected struct TlsHttpResponse with 2 elements", count));
        return {};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<TlsHttpResponse> parse_tls_http_response(std::string_view text) {
    return Reader(text).document();
}

}  // namespace tarvex::tls_http
