/*
 * Turns a request path into two canonical spellings, one for routing and one that keeps its
 * escapes, or into an error. canonicalize_url sorts paths first: one with nothing to change is
 * lent back as a view, one with a "%" goes to normalise_encoded, and one with possible dot or
 * empty segments goes to normalise_plain. Both rewriters walk the segments, append "/" plus the
 * segment or cut the last one off for "..", then let finish settle the trailing slash. Escapes
 * must all pass check_escape before the walk, which reads the two digits after each "%" without
 * testing them.
 */
#include "modules/http-server/util/canonicalize_url.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "types/http/uri.hpp"

namespace tarvex::http_server {

namespace {

using Buffer = CanonicalForm::Buffer;
using Result = tl::expected<CanonicalPaths, CanonicalPathError>;

constexpr tl::unexpected<CanonicalPathError> fail(CanonicalPathError error) {
    return tl::unexpected<CanonicalPathError>(error);
}

// What the first look at a path sorts bytes into: control bytes and DEL refuse it, and "%"
// needs the decoding walk.
constexpr std::uint8_t kControlByte = 1;
// Each class is a bit of its own, so the classes of a whole path can be OR-ed into one byte and
// tested afterwards.
constexpr std::uint8_t kPercentByte = 2;
constexpr std::array<std::uint8_t, 256> path_byte_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 0x20; ++c) {
        classes[c] = kControlByte;
    }
    classes[0x7F] = kControlByte;
    classes['%'] = kPercentByte;
    return classes;
}();

constexpr bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Needs a character that passed is_hex, since anything else falls through to the last line. Both
// 'b' and 'B' give 11.
constexpr unsigned hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    return static_cast<unsigned>(c - 'A' + 10);
}

constexpr char upper_hex(char c) noexcept {
    return (c >= 'a' && c <= 'f') ? char(c - 32) : c;
}

constexpr bool is_unreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void append(Buffer& buffer, std::string_view text) {
    buffer.insert(buffer.end(), text.begin(), text.end());
}

std::string_view view_of(const Buffer& buffer) {
    return {buffer.data(), buffer.size()};
}

// Cuts the buffer at its last "/"; false when it holds none.
bool cut_at_last_slash(Buffer& buffer) {
    // "/a/b" is cut to "/a", and "/a" to an empty buffer, still with true. Segments are stored
    // with their "/" in front, so false means there was no segment left to drop.
    for (std::size_t i = buffer.size(); i > 0; --i) {
        if (buffer[i - 1] == '/') {
            buffer.resize(i - 1);
            return true;
        }
    }
    return false;
}

// Validates the escape at path[i] ('%'): two hexadecimal digits, no encoded percent sign that
// is itself followed by two digits, no encoded NUL.
tl::expected<void, CanonicalPathError> check_escape(std::string_view path, std::size_t i) {
    // The length test comes first so that the digit reads stay inside the path. In "/a%4" i is 2
    // and the size is 4, so 4 >= 4 refuses it.
    if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) {
        return fail(CanonicalPathError::MalformedPercentEncoding);
    }
    // "%2541" would turn into "%41" after one decoding and "A" after a second, so it is refused.
    // "%25" alone, or before "zz", passes and stays an escape in both forms.
    if (path[i + 1] == '2' && path[i + 2] == '5' && i + 4 < path.size() && is_hex(path[i + 3]) &&
        is_hex(path[i + 4])) {
        return fail(CanonicalPathError::NestedEncoding);
    }
    if (path[i + 1] == '0' && path[i + 2] == '0') {
        return fail(CanonicalPathError::NullByte);
    }
    return {};
}

// Whether the text, split at "/" and "\", holds a "." or ".." piece.
bool has_dot_piece(std::string_view text) noexcept {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view piece = text.substr(start, end - start);
        if (piece == "." || piece == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Calls f(segment) for every non-empty segment between slashes; stops at the first error.
template <typename F>
tl::expected<void, CanonicalPathError> for_each_segment(std::string_view path, F&& f) {
    std::size_t pos = 0;
    while (pos < path.size()) {
        const void* hit = std::memchr(path.data() + pos, '/', path.size() - pos);
        const std::size_t end =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - path.data())
                : path.size();
        // Two slashes in a row give end == pos, so empty segments never reach f: "/a//b/" yields
        // just "a" and "b".
        if (end > pos) {
            if (auto r = f(path.substr(pos, end - pos)); !r) {
                return r;
            }
        }
        pos = end + 1;
    }
    return {};
}

// Segments are stored without a trailing slash, so it is put back when the input ended in one:
// "/a/b/" stays "/a/b/", while "/a/b/.." becomes "/a". A buffer left empty, as by "/a/..", becomes
// "/".
void finish(Buffer& buffer, std::string_view path) {
    if ((path.size() > 1 && path.back() == '/') || buffer.empty()) {
        buffer.push_back('/');
    }
}

// Expects a path without "%", for which both forms hold the same bytes. "/a/./b//c/../" grows to
// "/a/b/c", is cut back to "/a/b", and finish makes it "/a/b/".
Result normalise_plain(std::string_view path) {
    Buffer buffer;
    if (path.size() > buffer.capacity()) {
        buffer.reserve(path.size());
    }
    auto walked = for_each_segment(
        path, [&](std::string_view segment) -> tl::expected<void, CanonicalPathError> {
            if (segment == ".") {
                return {};
            }
            if (segment == "..") {
                // Climbing past the root is an error, not clamped to "/": "/../a" and "/a/../../b"
                // both fail here.
                if (!cut_at_last_slash(buffer)) {
                    return fail(CanonicalPathError::EscapesAboveRoot);
                }
                return {};
            }
            buffer.push_back('/');
            append(buffer, segment);
            return {};
        });
    if (!walked) {
        return fail(walked.error());
    }
    finish(buffer, path);
    if (!http::is_valid_utf8(view_of(buffer))) {
        return fail(CanonicalPathError::InvalidUtf8);
    }
    // The copy has to be taken before buffer is moved from in the return.
    Buffer copy = buffer;
    return CanonicalPaths{CanonicalForm::owned(std::move(buffer)),
                          CanonicalForm::owned(std::move(copy))};
}

Result normalise_encoded(std::string_view path) {
    // Every escape is checked before any segment is handled, so a bad one late in the path decides
    // the error even where ".." climbs too far: "/../%zz" gives MalformedPercentEncoding. Stepping
    // by 3 skips the digits just checked.
    for (std::size_t i = 0; i < path.size();) {
        if (path[i] != '%') {
            ++i;
            continue;
        }
        if (auto r = check_escape(path, i); !r) {
            return fail(r.error());
        }
        i += 3;
    }

    Buffer decoded;
    Buffer encoded;
    if (path.size() > decoded.capacity()) {
        decoded.reserve(path.size());
        encoded.reserve(path.size());
    }
    auto walked = for_each_segment(
        path, [&](std::string_view segment) -> tl::expected<void, CanonicalPathError> {
            if (segment.find('%') == std::string_view::npos) {
                if (segment == ".") {
                    return {};
                }
                if (segment == "..") {
                    if (!cut_at_last_slash(decoded) || !cut_at_last_slash(encoded)) {
                        return fail(CanonicalPathError::EscapesAboveRoot);
                    }
                    return {};
                }
                decoded.push_back('/');
                append(decoded, segment);
                encoded.push_back('/');
                append(encoded, segment);
                return {};
            }

            // Marks where this segment begins in decoded, slash included, so that it can be taken
            // back once its decoded text is known.
            const std::size_t mark = decoded.size();
            decoded.push_back('/');
            encoded.push_back('/');
            std::size_t i = 0;
            while (i < segment.size()) {
                const std::size_t next = segment.find('%', i);
                const std::size_t run_end = next == std::string_view::npos ? segment.size() : next;
                if (run_end > i) {
                    append(decoded, segment.substr(i, run_end - i));
                    append(encoded, segment.substr(i, run_end - i));
                }
                if (next == std::string_view::npos) {
                    break;
                }
                // The whole path was validated above; the segment's escapes are complete.
                const char hi = upper_hex(segment[next + 1]);
                const char lo = upper_hex(segment[next + 2]);
                const auto byte = static_cast<unsigned char>(hex_value(hi) * 16 + hex_value(lo));
                const char escape[3] = {'%', hi, lo};
                // Unreserved bytes lose their escape, so "%41" routes as "A". "%2e" becomes ".",
                // which lets the dot tests below see it.
                if (is_unreserved(byte)) {
                    decoded.push_back(static_cast<char>(byte));
                } else if (byte == '/' || byte == '\\') {
                    // back() is valid because a "/" was pushed before the loop. An encoded
                    // separator right after another separator is dropped, so "a%2F%5Cb" decodes to
                    // "a/b".
                    if (decoded.back() != '/' && decoded.back() != '\\') {
                        decoded.push_back(static_cast<char>(byte));
                    }
                } else {
                    // Other bytes stay escaped even in the decoded form, so "%3f" goes in as the
                    // text "%3F" and not as a bare "?".
                    append(decoded, std::string_view(escape, 3));
                }
                append(encoded, std::string_view(escape, 3));
                i = next + 3;
            }

            // The view points into decoded, so it is taken after the last append, which may move
            // the bytes, and is not read again after a resize.
            const std::string_view added =
                std::string_view(decoded.data(), decoded.size()).substr(mark + 1);
            if (added == ".") {
                decoded.resize(mark);
            } else if (added == "..") {
                // For "/a/%2e%2e" mark is 2: the resize leaves "/a", the cut leaves nothing, and
                // finish makes that "/". The encoded form keeps "/a/%2E%2E".
                decoded.resize(mark);
                if (!cut_at_last_slash(decoded)) {
                    return fail(CanonicalPathError::EscapesAboveRoot);
                }
            } else if (has_dot_piece(added)) {
                return fail(CanonicalPathError::MalformedPath);
            }
            return {};
        });
    if (!walked) {
        return fail(walked.error());
    }
    finish(decoded, path);
    finish(encoded, path);
    if (!http::is_valid_utf8(view_of(decoded)) || !http::is_valid_utf8(view_of(encoded))) {
        return fail(CanonicalPathError::InvalidUtf8);
    }
    return CanonicalPaths{CanonicalForm::owned(std::move(decoded)),
                          CanonicalForm::owned(std::move(encoded))};
}

}  // namespace

std::string_view canonical_path_error_text(CanonicalPathError error) noexcept {
    switch (error) {
        case CanonicalPathError::MalformedPath:
            return "malformed request path";
        case CanonicalPathError::MalformedPercentEncoding:
            return "malformed percent-encoding";
        case CanonicalPathError::InvalidUtf8:
            return "invalid UTF-8 in percent-encoding";
        case CanonicalPathError::EscapesAboveRoot:
            return "path escapes above root";
        case CanonicalPathError::NullByte:
            return "null byte in input";
        case CanonicalPathError::NestedEncoding:
            return "excessive nested encoding";
    }
    return "malformed request path";
}

tl::expected<CanonicalPaths, CanonicalPathError> canonicalize_url(std::string_view path) {
    // "*" has no leading "/" and would fail the next test, so it is let through first.
    if (path == "*") {
        return CanonicalPaths{CanonicalForm::borrowed(path), CanonicalForm::borrowed(path)};
    }
    if (path.empty() || path.front() != '/') {
        return fail(CanonicalPathError::MalformedPath);
    }
    std::uint8_t seen = 0;
    for (const char c : path) {
        seen |= path_byte_classes[static_cast<unsigned char>(c)];
    }
    // Control bytes are tested before "%", so a path with both is malformed whatever its escapes
    // hold. A raw NUL also ends here, while "%00" gives NullByte.
    if ((seen & kControlByte) != 0) {
        return fail(CanonicalPathError::MalformedPath);
    }
    if ((seen & kPercentByte) != 0) {
        return normalise_encoded(path);
    }
    // A "/" followed by "." or "/" may start a dot segment or an empty one. Slashes are few, so
    // the search jumps from one to the next.
    for (std::size_t i = 0; i + 1 < path.size();) {
        // The search leaves out the last byte so that path[slash + 1] exists. A final "/" needs no
        // rewriting.
        const void* hit = std::memchr(path.data() + i, '/', path.size() - 1 - i);
        if (hit == nullptr) {
            break;
        }
        const auto slash = static_cast<std::size_t>(static_cast<const char*>(hit) - path.data());
        // This may match more than it must: "/.well-known" also goes to normalise_plain, which
        // returns the same text as an owned form.
        if (path[slash + 1] == '.' || path[slash + 1] == '/') {
            return normalise_plain(path);
        }
        i = slash + 1;
    }
    return CanonicalPaths{CanonicalForm::borrowed(path), CanonicalForm::borrowed(path)};
}

}  // namespace tarvex::http_server
