#include "modules/http-cgi/util/gateway_environment.hpp"

#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "core/layered_configuration.hpp"
#include "core/runtime.hpp"
#include "modules/http-cgi/util/small_copy.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/recycled_block.hpp"
#include "types/http/trace_context.hpp"

namespace tarvex::http_cgi {

namespace fs = std::filesystem;

GatewayEnvironment::GatewayEnvironment(const GatewayEnvironment& other)
    : request_uri_set(other.request_uri_set) {
    for (const auto& [name, value] : other.entries())
        set(name, value);
}

namespace {
struct FreeRoom {
    void operator()(char* room) const noexcept { ::operator delete(room); }
};
// A few, for the requests a thread has waiting at once.
using KeptRooms = http::detail::ThreadKept<char*, 8, FreeRoom>;
}  // namespace

void GatewayEnvironment::take_first_room() {
#if !defined(__SANITIZE_ADDRESS__)
    if (!KeptRooms::take(first_room_))
#endif
        first_room_ = static_cast<char*>(::operator new(first_room_size));
    entries_ = reinterpret_cast<Entry*>(first_room_);
    entry_room_ = first_entry_room;
    block_ = first_room_ + first_entry_room * sizeof(Entry);
    block_capacity_ = block_size;
    block_used_ = 0;
}

void GatewayEnvironment::release() noexcept {
    if (first_room_ != nullptr) {
#if !defined(__SANITIZE_ADDRESS__)
        if (!KeptRooms::keep(first_room_))
#endif
            ::operator delete(first_room_);
    }
    first_room_ = nullptr;
    entries_ = nullptr;
    grown_entries_.reset();
    count_ = 0;
    entry_room_ = 0;
    text_size_ = 0;
    std::memset(names_, 0, sizeof names_);
    block_ = nullptr;
    block_used_ = 0;
    block_capacity_ = 0;
    blocks_.clear();
}

void GatewayEnvironment::take(GatewayEnvironment& other) noexcept {
    release();
    request_uri_set = other.request_uri_set;
    first_room_ = std::exchange(other.first_room_, nullptr);
    entries_ = std::exchange(other.entries_, nullptr);
    grown_entries_ = std::move(other.grown_entries_);
    count_ = std::exchange(other.count_, 0);
    entry_room_ = std::exchange(other.entry_room_, 0);
    text_size_ = std::exchange(other.text_size_, 0);
    std::memcpy(names_, other.names_, sizeof names_);
    std::memset(other.names_, 0, sizeof other.names_);
    block_ = std::exchange(other.block_, nullptr);
    block_used_ = std::exchange(other.block_used_, 0);
    block_capacity_ = std::exchange(other.block_capacity_, 0);
    blocks_ = std::move(other.blocks_);
}

void GatewayEnvironment::grow_entries() {
    if (first_room_ == nullptr) {
        take_first_room();
        return;
    }
    const std::size_t room = 2 * entry_room_;
    std::unique_ptr<Entry, FreeEntries> grown(
        static_cast<Entry*>(::operator new(room * sizeof(Entry))));
    std::uninitialized_copy_n(entries_, count_, grown.get());
    grown_entries_ = std::move(grown);
    entries_ = grown_entries_.get();
    entry_room_ = room;
}

char* GatewayEnvironment::room_in_new_block(std::size_t size) {
    if (first_room_ == nullptr) {
        take_first_room();
        if (size <= block_capacity_) {
            block_used_ = size;
            return block_;
        }
    }
    // A text larger than a block gets a block of its own size.
    block_capacity_ = size > block_size ? size : block_size;
    blocks_.push_back(std::unique_ptr<char[]>(new char[block_capacity_]));
    block_ = blocks_.back().get();
    block_used_ = size;
    return block_;
}

GatewayEnvironment::Entry* GatewayEnvironment::find_entry(std::string_view name) noexcept {
    if (!maybe_present(name_bit(name)))
        return nullptr;
    Entry* const entries = entries_;
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries[i].first == name)
            return &entries[i];
    }
    return nullptr;
}

const std::string_view* GatewayEnvironment::find(std::string_view name) const noexcept {
    const Entry* entry = const_cast<GatewayEnvironment*>(this)->find_entry(name);
    return entry ? &entry->second : nullptr;
}

void GatewayEnvironment::erase_entry(std::string_view name) noexcept {
    // The old texts stay in their block until the environment goes.
    Entry* const entries = entries_;
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries[i].first == name) {
            text_size_ -= entries[i].first.size() + entries[i].second.size();
            std::move(entries + i + 1, entries + count_, entries + i);
            --count_;
            return;
        }
    }
}

void GatewayEnvironment::set(std::string_view name, std::string_view value) {
    forget(name, name_bit(name));
    // Name and value side by side. Either may be a view of a text of this environment: the
    // blocks do not move, so it stays valid while it is copied.
    char* at = room(name.size() + value.size());
    copy_bytes(at, name.data(), name.size());
    copy_bytes(at + name.size(), value.data(), value.size());
    push(std::string_view(at, name.size()), std::string_view(at + name.size(), value.size()));
}

void GatewayEnvironment::append_to(Entry& entry, std::string_view separator,
                                   std::string_view value) {
    const std::string_view old = entry.second;
    char* at = room(old.size() + separator.size() + value.size());
    copy_bytes(at, old.data(), old.size());
    copy_bytes(at + old.size(), separator.data(), separator.size());
    copy_bytes(at + old.size() + separator.size(), value.data(), value.size());
    entry.second = std::string_view(at, old.size() + separator.size() + value.size());
    text_size_ += separator.size() + value.size();
}

bool GatewayEnvironment::append_to(std::string_view name, std::string_view separator,
                                   std::string_view value) {
    Entry* entry = find_entry(name);
    if (entry == nullptr)
        return false;
    append_to(*entry, separator, value);
    return true;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // ASCII, the usual text, eight bytes at a time; the last word overlaps the one before it,
    // so an ASCII text takes no byte-by-byte tail.
    constexpr std::uint64_t tops = 0x8080808080808080ull;
    if (n >= 8) {
        std::uint64_t word;
        while (i + 8 < n) {
            std::memcpy(&word, s + i, 8);
            if (word & tops)
                break;
            i += 8;
        }
        if (i + 8 >= n) {
            std::memcpy(&word, s + n - 8, 8);
            if ((word & tops) == 0)
                return true;
        }
    } else if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, s, 4);
        std::memcpy(&last, s + n - 4, 4);
        if (((first | last) & 0x80808080u) == 0)
            return true;
    }
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The longest valid prefix of 1 to 4 bytes, else one replaced byte.
        std::size_t taken = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= bytes.size(); ++len) {
            if (is_valid_utf8(bytes.substr(i, len))) {
                taken = len;
                break;
            }
        }
        if (taken == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(bytes.substr(i, taken));
            i += taken;
        }
    }
    return out;
}

namespace {

// The length of a white-space character at the start (0 when none).
std::size_t space_at(std::string_view t) {
    if (t.empty()) {
        return 0;
    }
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        return 1;
    }
    if (t.size() >= 2 && c == 0xC2 &&
        (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) {
        return 2;
    }
    if (t.size() >= 3) {
        const auto b = static_cast<unsigned char>(t[1]);
        const auto d = static_cast<unsigned char>(t[2]);
        if (c == 0xE1 && b == 0x9A && d == 0x80)
            return 3;
        if (c == 0xE2 && b == 0x80 &&
            ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF))
            return 3;
        if (c == 0xE2 && b == 0x81 && d == 0x9F)
            return 3;
        if (c == 0xE3 && b == 0x80 && d == 0x80)
            return 3;
    }
    return 0;
}

std::size_t space_before_end(std::string_view t) {
    for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
        std::string_view tail = t.substr(t.size() - len);
        if (space_at(tail) == len) {
            return len;
        }
    }
    return 0;
}

// Whether a component is "." or "..": a look at every dot, which is rare in a path, instead of
// a walk over every component.
// Whether the path holds "//": eight pairs of neighbours at a time.
bool has_repeated_separator(std::string_view path) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t tops = 0x8080808080808080ull;
    const char* p = path.data();
    const std::size_t n = path.size();
    std::size_t i = 0;
    for (; i + 9 <= n; i += 8) {
        std::uint64_t here, next;
        std::memcpy(&here, p + i, 8);
        std::memcpy(&next, p + i + 1, 8);
        // A byte that is zero in both: a separator followed by another.
        const std::uint64_t both = (here ^ ones * '/') | (next ^ ones * '/');
        if (((both - ones) & ~both & tops) != 0)
            return true;
    }
    for (; i + 1 < n; ++i) {
        if (p[i] == '/' && p[i + 1] == '/')
            return true;
    }
    return false;
}

bool has_dot_component(std::string_view text) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t from = 0;
    while (from < size) {
        const void* found = std::memchr(data + from, '.', size - from);
        if (found == nullptr)
            return false;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        if (at == 0 || data[at - 1] == '/') {
            std::size_t end = at + 1;
            if (end < size && data[end] == '.')
                ++end;
            if (end == size || data[end] == '/')
                return true;
        }
        from = at + 1;
    }
    return false;
}

bool has_dot_component(const fs::path& path) {
    return has_dot_component(std::string_view(path.native()));
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    return ec ? path : out;
}

// REQUEST_URI of a URI: its path ("/" for none) and its query.
void set_request_uri(GatewayEnvironment& env, const http::Uri& uri) {
    const std::string_view path = uri.path().empty() ? std::string_view("/") : uri.path();
    const auto query = uri.query();
    if (!query) {
        env.set_static_name("REQUEST_URI", path);
        return;
    }
    env.set_written("REQUEST_URI", path.size() + 1 + query->size(), [&](char* at) {
        copy_bytes(at, path.data(), path.size());
        at[path.size()] = '?';
        copy_bytes(at + path.size() + 1, query->data(), query->size());
        return at + path.size() + 1 + query->size();
    });
}

std::string upper_ascii(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A configured name in upper case: ASCII names are the rule; other letters keep their bytes.
// The names come upper-cased from the configuration already, and are then set as they are.
void set_configured(GatewayEnvironment& env, std::string_view name, std::string_view value) {
    bool lower = false;
    for (char c : name)
        lower |= c >= 'a' && c <= 'z';
    if (!lower) {
        env.set(name, value);
        return;
    }
    env.set(upper_ascii(name), value);
}

// SERVER_NAME: the request's host without user information and port, in lower case.
void set_server_name(GatewayEnvironment& env, const http::HttpRequest& request) {
    // The Host field first: it is what chose the host whose settings serve the request (an
    // HTTP/1.1 request in absolute form keeps its own Host field), and an HTTP/2 or HTTP/3
    // request's authority has already become its Host field.
    std::string_view host;
    if (auto header = request.headers.find("host")) {
        host = *header;
    } else if (auto authority = request.uri.authority(); authority && !authority->empty()) {
        host = *authority;
    } else {
        return;
    }
    if (auto at = host.rfind('@'); at != std::string_view::npos) {
        host.remove_prefix(at + 1);
    }
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close != std::string_view::npos) {
            host = host.substr(0, close + 1);
        }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) {
        return;
    }
    env.set_written("SERVER_NAME", host.size(), [&](char* at) {
        for (const char c : host)
            *at++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return at;
    });
}

// The admin_email entry that applies (the last of the first layer that has one), looked up
// once per layer list instead of in every layer for every request.
struct AdminEmailSetting {
    const core::ServerConfigurationDirectiveEntry* entry = nullptr;  // into the layers
    static AdminEmailSetting derive(const core::LayeredConfiguration& configuration) {
        AdminEmailSetting out;
        configuration.visit_layers([&](const core::ServerConfigurationBlock& block) {
            if (const auto* entries = block.find("admin_email"); entries && !entries->empty()) {
                out.entry = &entries->back();
                return true;
            }
            return false;
        });
        return out;
    }
};

bool visible_or_blank(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (std::size_t n = space_at(text)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = space_before_end(text)) {
        text.remove_suffix(n);
    }
    return text;
}

namespace {

// Dotted decimal into `text` (room for 15 bytes) without the C library's formatted printing,
// which costs more than the rest of an address variable; returns the end.
// The decimal text of every byte value followed by a dot, four bytes wide, and its length.
struct ByteTexts {
    char text[256][4];
    unsigned char size[256];
    constexpr ByteTexts() : text{}, size{} {
        for (unsigned v = 0; v < 256; ++v) {
            unsigned n = 0;
            if (v >= 100)
                text[v][n++] = static_cast<char>('0' + v / 100);
            if (v >= 10)
                text[v][n++] = static_cast<char>('0' + v / 10 % 10);
            text[v][n++] = static_cast<char>('0' + v % 10);
            text[v][n] = '.';
            size[v] = static_cast<unsigned char>(n);
        }
    }
};
constexpr ByteTexts byte_texts;

// Dotted decimal into `text` (room for 16 bytes: one more than the longest address, which the
// last byte's dot takes) without the C library's formatted printing, which costs more than the
// rest of an address variable; returns the end.
char* write_dotted_quad(const boost::asio::ip::address_v4& address, char* text) {
    const auto bytes = address.to_bytes();
    char* at = text;
    for (const unsigned char value : bytes) {
        std::memcpy(at, byte_texts.text[value], 4);
        at += byte_texts.size[value] + 1;
    }
    return at - 1;  // without the last dot
}

// The IPv4 address an address stands for: itself, or the one an IPv4-mapped IPv6 address holds.
std::optional<boost::asio::ip::address_v4> as_v4(const boost::asio::ip::address& address) {
    if (address.is_v4())
        return address.to_v4();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    return std::nullopt;
}

// The components a path iteration yields, without building a path per component: the root
// "/" of an absolute path, the names between separators (a run of separators counting as
// one), and an empty name behind a trailing separator.
template <typename Visit>
void for_each_component(std::string_view path, Visit&& visit) {
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        visit(std::string_view("/"));
        while (i < path.size() && path[i] == '/')
            ++i;
    }
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        visit(path.substr(i, end - i));
        i = end;
        if (i < path.size()) {
            while (i < path.size() && path[i] == '/')
                ++i;
            if (i == path.size())
                visit(std::string_view());
        }
    }
}

using ComponentList = boost::container::small_vector<std::string_view, 16>;

ComponentList components_of(std::string_view path) {
    ComponentList out;
    for_each_component(path, [&](std::string_view part) { out.push_back(part); });
    return out;
}

}  // namespace

std::string address_text(const boost::asio::ip::address& address) {
    if (const auto v4 = as_v4(address)) {
        char text[16];
        return std::string(text, write_dotted_quad(*v4, text));
    }
    return address.to_v6().to_string();
}

namespace {

using StaticText = GatewayEnvironment::StaticText;

// Valid UTF-8 (the rule) goes in as it is; other bytes with their faults replaced.
void set_text(GatewayEnvironment& env, StaticText name, std::string_view bytes) {
    if (is_valid_utf8(bytes))
        env.set_static_name(name, bytes);
    else
        env.set_static_name(name, to_utf8_lossy(bytes));
}

// The address text written straight into the variable (IPv4, the rule, makes no string).
void set_address(GatewayEnvironment& env, StaticText name,
                 const boost::asio::ip::address& address) {
    if (const auto v4 = as_v4(address)) {
        env.set_written(name, 16, [&](char* at) { return write_dotted_quad(*v4, at); });
        return;
    }
    env.set_static_name(name, address.to_v6().to_string());
}

// Decimal digits written from the end, without the general conversion's range handling: a
// port has at most five.
char* write_decimal(unsigned value, char* at) noexcept {
    unsigned digits = 1;
    for (unsigned rest = value; rest >= 10; rest /= 10)
        ++digits;
    char* end = at + digits;
    char* digit = end;
    do {
        *--digit = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

void set_number(GatewayEnvironment& env, StaticText name, unsigned value) {
    env.set_written(name, 10, [&](char* at) { return write_decimal(value, at); });
}

// What each byte of a header name becomes in its HTTP_ name: letters in upper case, digits as
// they are, "_" for "-"; 0 for a byte that such a name does not hold.
struct HttpNameBytes {
    char to[256];
    constexpr HttpNameBytes() : to{} {
        for (int c = 'a'; c <= 'z'; ++c)
            to[c] = static_cast<char>(c - 'a' + 'A');
        for (int c = 'A'; c <= 'Z'; ++c)
            to[c] = static_cast<char>(c);
        for (int c = '0'; c <= '9'; ++c)
            to[c] = static_cast<char>(c);
        to[static_cast<unsigned char>('-')] = '_';
    }
};
constexpr HttpNameBytes http_name_bytes;

// The HTTP_ name of a header written into `out` (room for 5 + the name's size); false when the
// name holds a character other than a letter, a digit or "-". One look-up per byte, and one
// test of them all at the end, instead of a choice per byte.
bool write_http_variable_name(std::string_view header, char* out) {
    if (header.empty())
        return false;
    std::memcpy(out, "HTTP_", 5);
    out += 5;
    bool valid = true;
    for (const char c : header) {
        const char to = http_name_bytes.to[static_cast<unsigned char>(c)];
        *out++ = to;
        valid &= to != 0;
    }
    return valid;
}

}  // namespace

std::optional<std::string> http_variable_name(std::string_view header) {
    std::string out(5 + header.size(), '\0');
    if (!write_http_variable_name(header, out.data()))
        return std::nullopt;
    return out;
}

void prepare_gateway_request(http::HttpContext& context, http::HttpRequest& request) {
    request.headers.erase("proxy");
    if (const auto* trace = context.extensions.get<http::RequestTrace>()) {
        http::inject_trace_context(request.headers, *trace);
    }
}

GatewayPaths normalize_gateway_paths_now(const fs::path& script, const fs::path& root,
                                         const std::optional<std::string>& path_info) {
    GatewayPaths out;
    const bool relative = script.is_relative();
    out.script = (!relative && !has_dot_component(script)) ? script.native()
                                                           : canonical_or_same(script).native();
    out.root =
        (!relative && !has_dot_component(root)) ? root.native() : canonical_or_same(root).native();
    if (path_info && !path_info->empty() && path_info->front() == '/') {
        out.path_info = path_info->substr(1);
    }
    return out;
}

bool gateway_paths_plain(const fs::path& script, const fs::path& root) {
    // Absolute on this platform: the text starts at the root directory (what is_absolute asks
    // through a parse of the path).
    const std::string_view s(script.native());
    const std::string_view r(root.native());
    return s.starts_with('/') && r.starts_with('/') && !has_dot_component(s) &&
           !has_dot_component(r);
}

std::optional<GatewayPathViews> plain_gateway_paths(const fs::path& script, const fs::path& root,
                                                    const std::optional<std::string>& path_info) {
    if (!gateway_paths_plain(script, root))
        return std::nullopt;
    std::optional<std::string_view> info;
    if (path_info && !path_info->empty() && path_info->front() == '/')
        info = std::string_view(*path_info).substr(1);
    return GatewayPathViews(script.native(), root.native(), info);
}

boost::asio::awaitable<GatewayPaths> normalize_gateway_paths(
    const fs::path& script, const fs::path& root, const std::optional<std::string>& path_info) {
    const bool plain =
        script.is_absolute() && !has_dot_component(script) && !has_dot_component(root);
    if (plain) {
        GatewayPaths out;
        out.script = script.native();
        out.root = root.native();
        if (path_info && !path_info->empty() && path_info->front() == '/') {
            out.path_info = path_info->substr(1);
        }
        co_return out;
    }
    // Canonicalisation touches the file system: not on the I/O thread.
    // Named first: a temporary holding paths inside a co_await expression is destroyed twice
    // by this compiler.
    auto job = [script, root, path_info] {
        return normalize_gateway_paths_now(script, root, path_info);
    };
    auto result = co_await core::blocking_pool().run(std::move(job));
    if (result) {
        co_return std::move(*result);
    }
    co_return normalize_gateway_paths_now(script, root, path_info);
}

namespace {

// SCRIPT_NAME of a script inside the root, compared component by component (a run of
// separators counts as one, a trailing one of the root is ignored); none for a script outside.
// `scratch` holds the name when it is not a part of the script's text.
std::optional<std::string_view> script_name_in(std::string_view script, std::string_view root,
                                               std::string& scratch) {
    // Absolute paths without repeated separators (the rule): the components match where the
    // texts do, and the name is the rest of the script's text.
    // A root that the script's text starts with is a part of it, and needs no look of its own.
    if (script.starts_with('/') && root.starts_with('/') && !has_repeated_separator(script) &&
        (script.starts_with(root) || !has_repeated_separator(root))) {
        if (root.size() > 1 && root.back() == '/')
            root.remove_suffix(1);
        if (root.size() == 1)
            return script;  // "/" holds every absolute path, which is its own name
        if (!script.starts_with(root) ||
            (script.size() > root.size() && script[root.size()] != '/'))
            return std::nullopt;
        const std::string_view rest = script.substr(root.size());
        return rest.empty() ? std::string_view("/") : rest;
    }
    const ComponentList script_parts = components_of(script);
    const ComponentList root_parts = components_of(root);
    std::size_t s = 0;
    for (std::size_t r = 0; r < root_parts.size(); ++r, ++s) {
        if (root_parts[r].empty() && r + 1 == root_parts.size()) {
            break;  // a trailing separator
        }
        if (s == script_parts.size() || script_parts[s] != root_parts[r]) {
            return std::nullopt;
        }
    }
    scratch.clear();
    for (; s < script_parts.size(); ++s) {
        scratch.push_back('/');
        scratch.append(script_parts[s]);
    }
    return scratch.empty() ? std::string_view("/") : std::string_view(scratch);
}

}  // namespace

void add_stage_variables(GatewayEnvironment& env, const http::HttpContext& context,
                         const http::HttpRequest& request, const GatewayPaths* paths,
                         const ConfiguredEnvironment& configured) {
    if (paths == nullptr) {
        add_stage_variables(env, context, request, static_cast<const GatewayPathViews*>(nullptr),
                            configured);
        return;
    }
    const GatewayPathViews views(*paths);
    add_stage_variables(env, context, request, &views, configured);
}

void add_stage_variables(GatewayEnvironment& env, const http::HttpContext& context,
                         const http::HttpRequest& request, const GatewayPathViews* paths,
                         const ConfiguredEnvironment& configured) {
    if (context.auth_user) {
        if (auto authorization = request.headers.find("authorization");
            authorization && visible_or_blank(*authorization)) {
            std::string_view v = *authorization;
            const auto start = v.find_first_not_of(" \t");
            if (start != std::string_view::npos) {
                v.remove_prefix(start);
                env.set_static_name("AUTH_TYPE", v.substr(0, v.find_first_of(" \t")));
            }
        }
        env.set_static_name("REMOTE_USER", *context.auth_user);
    }
    // Held while the entry is read: it points into the layers, which the context holds.
    const auto admin_setting = core::settings_for<AdminEmailSetting>(context.configuration);
    const core::ServerConfigurationDirectiveEntry* admin = admin_setting->entry;
    if (admin != nullptr && !admin->args.empty() &&
        (admin->args[0].is_string() || admin->args[0].is_interpolated())) {
        if (auto text = http::interpolate_request_value(admin->args[0], context)) {
            env.set_static_name("SERVER_ADMIN", *text);
        }
    }
    if (context.encrypted) {
        env.set_static("HTTPS", "on");
    }
    env.set_static("SERVER_SOFTWARE", "Tarvex");
    if (paths != nullptr) {
        const bool script_valid = is_valid_utf8(paths->script);
        if (script_valid)
            env.set_static_name("SCRIPT_FILENAME", paths->script);
        else
            env.set_static_name("SCRIPT_FILENAME", to_utf8_lossy(paths->script));
        // SCRIPT_NAME only for a script inside the root.
        std::string scratch;
        if (const auto name = script_name_in(paths->script, paths->root, scratch)) {
            // A name that is the end of a valid script text is valid itself: it starts at a
            // separator, which no multi-byte sequence holds.
            const bool within = name->data() >= paths->script.data() &&
                                name->data() < paths->script.data() + paths->script.size();
            if (script_valid && within)
                env.set_static_name("SCRIPT_NAME", *name);
            else
                set_text(env, "SCRIPT_NAME", *name);
        }
        set_text(env, "DOCUMENT_ROOT", paths->root);
        if (paths->path_info) {
            set_text(env, "PATH_INFO", "/" + std::string(*paths->path_info));
            set_text(env, "PATH_TRANSLATED",
                     (fs::path(paths->script) / fs::path(*paths->path_info)).native());
        } else {
            env.set_static("PATH_INFO", "");
            env.set_static("PATH_TRANSLATED", "");
        }
    }
    set_request_uri(env, context.received_uri ? *context.received_uri : request.uri);
    env.request_uri_set = true;
    if (context.local_address) {
        set_address(env, "SERVER_ADDR", context.local_address->ip);
        set_number(env, "SERVER_PORT", context.local_address->port);
    }
    if (context.remote_address) {
        set_address(env, "REMOTE_ADDR", context.remote_address->ip);
        set_number(env, "REMOTE_PORT", context.remote_address->port);
    }
    set_server_name(env, request);
    for (const auto& [name, value] : configured) {
        set_configured(env, name, value);
    }
}

void add_request_variables(GatewayEnvironment& env, const http::HttpRequest& request) {
    env.set_static_name("QUERY_STRING", request.uri.query().value_or(""));
    env.set_static_name("REQUEST_METHOD", request.method);
    if (!env.request_uri_set) {
        set_request_uri(env, request.uri);
        env.request_uri_set = true;
    }
    StaticText protocol = "";
    switch (request.version) {
        case http::HttpVersion::Http09:
            protocol = "HTTP/0.9";
            break;
        case http::HttpVersion::Http10:
            protocol = "HTTP/1.0";
            break;
        case http::HttpVersion::Http11:
            protocol = "HTTP/1.1";
            break;
        case http::HttpVersion::Http2:
            protocol = "HTTP/2.0";
            break;
        case http::HttpVersion::Http3:
            protocol = "HTTP/3.0";
            break;
        default:
            protocol = "HTTP/Unknown";
            break;
    }
    env.set_static("SERVER_PROTOCOL", protocol);
    std::string lossy;
    for (const http::HeaderField& field : request.headers) {
        std::string_view value = field.value;
        if (!is_valid_utf8(value)) {
            lossy = to_utf8_lossy(value);
            value = lossy;
        }
        if (http::iequals(field.name, "content-type")) {
            env.set_static_name("CONTENT_TYPE", value);
            continue;
        }
        if (http::iequals(field.name, "content-length")) {
            env.set_static_name("CONTENT_LENGTH", value);
            continue;
        }
        // The variable's name written straight where the environment keeps it.
        const std::string_view header = field.name;
        env.set_or_append_written(
            5 + header.size(), value,
            [&](char* at) { return write_http_variable_name(header, at); },
            [](std::string_view variable) {
                return variable == "HTTP_COOKIE" ? std::string_view("; ") : std::string_view(", ");
            });
    }
    env.set_static("GATEWAY_INTERFACE", "CGI/1.1");
}

}  // namespace tarvex::http_cgi
