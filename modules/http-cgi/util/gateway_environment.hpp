#pragma once

// The CGI/1.1 variable set that the three gateways (CGI processes, FastCGI and SCGI back ends)
// hand to the program: built in two steps, the server-side variables while the stage still
// holds the context, then the request's own when the request is handed over.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/http-cgi/util/small_copy.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_cgi {

// Insertion-ordered variables; setting a present name replaces its value and moves it last.
// The texts live in blocks of the environment's own that never move, filled one after the
// other: a request's variables cost one or two allocations instead of one per long text, and
// the entries are views into them (valid while the environment lives, across moves).
class GatewayEnvironment {
  public:
    using Entry = std::pair<std::string_view, std::string_view>;

    // A text of static storage (a literal), which entries view instead of copying; as a name
    // its filter bit is worked out by the compiler.
    class StaticText {
      public:
        template <std::size_t N>
        consteval StaticText(const char (&text)[N])  // NOLINT: literals convert on purpose
            : text_(text, N - 1), bit_(name_bit(std::string_view(text, N - 1))) {}
        constexpr std::string_view text() const noexcept { return text_; }
        constexpr std::size_t bit() const noexcept { return bit_; }

      private:
        std::string_view text_;
        std::size_t bit_;
    };

    GatewayEnvironment() = default;
    GatewayEnvironment(const GatewayEnvironment& other);
    GatewayEnvironment& operator=(const GatewayEnvironment& other);
    GatewayEnvironment(GatewayEnvironment&& other) noexcept { take(other); }
    GatewayEnvironment& operator=(GatewayEnvironment&& other) noexcept {
        if (this != &other)
            take(other);
        return *this;
    }
    ~GatewayEnvironment() { release(); }

    void set(std::string_view name, std::string_view value);
    // The same for a name of static storage: only the value is copied. Always inline, as the
    // stage's dozen or more fixed names are set for every request (a call costs about as much
    // as the rest of it).
    [[gnu::always_inline]] void set_static_name(StaticText name, std::string_view value) {
        forget(name.text(), name.bit());
        char* at = room(value.size());
        copy_bytes(at, value.data(), value.size());
        push(name.text(), std::string_view(at, value.size()));
    }
    // The same for a value of static storage too: nothing is copied.
    [[gnu::always_inline]] void set_static(StaticText name, StaticText value) {
        forget(name.text(), name.bit());
        push(name.text(), value.text());
    }
    // Sets `name` to a value the caller writes: `write` is given room for `max_size` bytes and
    // answers the end of what it wrote there.
    template <typename Write>
    void set_written(StaticText name, std::size_t max_size, Write&& write) {
        forget(name.text(), name.bit());
        char* value = room(max_size);
        char* end = write(value);
        const auto size = static_cast<std::size_t>(end - value);
        // The room was taken last, from the end of the block being filled.
        block_used_ -= max_size - size;
        push(name.text(), std::string_view(value, size));
    }
    // Adds the variable whose name `write_name` writes into room of `name_size` bytes (false
    // from it: there is no variable), or, when a variable of that name is present, appends
    // `value` to its value after the separator `separator(name)` answers.
    template <typename WriteName, typename Separator>
    void set_or_append_written(std::size_t name_size, std::string_view value,
                               WriteName&& write_name, Separator&& separator) {
        char* at = room(name_size + value.size());
        if (!write_name(at)) {
            block_used_ -= name_size + value.size();
            return;
        }
        const std::string_view name(at, name_size);
        const std::size_t bit = name_bit(name);
        if (maybe_present(bit)) {
            if (Entry* entry = find_entry(name)) {
                block_used_ -= name_size + value.size();
                append_to(*entry, separator(name), value);
                return;
            }
        }
        mark(bit);
        copy_bytes(at + name_size, value.data(), value.size());
        push(name, std::string_view(at + name_size, value.size()));
    }
    // Appends `separator` and `value` to the value of a present name, in place; false when the
    // name is not there.
    bool append_to(std::string_view name, std::string_view separator, std::string_view value);
    const std::string_view* find(std::string_view name) const noexcept;
    bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
    std::span<const Entry> entries() const noexcept { return {entries_, count_}; }
    std::size_t size() const noexcept { return count_; }
    // The bytes of all names and values together, kept as they change: a writer sizes its
    // encoding by it without a pass over the entries.
    std::size_t text_size() const noexcept { return text_size_; }
    // Whether REQUEST_URI was set by the stage step.
    bool request_uri_set = false;

  private:
    // Appends an entry; inline, without the checks and the call of a vector's, as every
    // variable of every request comes by here.
    void push(std::string_view name, std::string_view value) {
        if (count_ == entry_room_) [[unlikely]]
            grow_entries();
        std::construct_at(entries_ + count_, name, value);
        ++count_;
        text_size_ += name.size() + value.size();
    }
    void grow_entries();
    void take(GatewayEnvironment& other) noexcept;
    // Takes the first room: the thread's kept one, or a new one.
    void take_first_room();
    // Gives back what the environment holds, and leaves it empty.
    void release() noexcept;
    Entry* find_entry(std::string_view name) noexcept;
    void append_to(Entry& entry, std::string_view separator, std::string_view value);
    // Takes a present variable of the name out of the order and marks the name present.
    void forget(std::string_view name, std::size_t bit) {
        if (maybe_present(bit))
            erase_entry(name);
        mark(bit);
    }
    void erase_entry(std::string_view name) noexcept;
    void mark(std::size_t bit) noexcept { names_[bit / 64] |= std::uint64_t{1} << (bit % 64); }
    // Room for `size` bytes that stays where it is.
    char* room(std::size_t size) {
        if (block_capacity_ - block_used_ < size)
            return room_in_new_block(size);
        char* at = block_ + block_used_;
        block_used_ += size;
        return at;
    }
    char* room_in_new_block(std::size_t size);
    // A filter over the names present: a name whose bit is clear is not there, so setting a
    // new name (the rule) needs no scan.
    static constexpr std::size_t name_bit(std::string_view name) noexcept {
        if (name.empty())
            return 0;
        const auto at = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
        return (name.size() * 131 + at(name.size() - 1) * 31 + at(name.size() / 2) * 7 + at(0)) &
               (filter_bits - 1);
    }
    bool maybe_present(std::size_t bit) const noexcept {
        return (names_[bit / 64] >> (bit % 64)) & 1;
    }
    static constexpr std::size_t filter_bits = 256;
    // The usual variable set of a request fits the first block.
    static constexpr std::size_t block_size = 2048;
    // The usual variable table fits the first room for entries.
    static constexpr std::size_t first_entry_room = 48;
    struct FreeEntries {
        void operator()(Entry* entries) const noexcept { ::operator delete(entries); }
    };
    // The first room holds the first entries and the first block of texts: one allocation,
    // which a thread keeps for its next requests' environments.
    static constexpr std::size_t first_room_size = first_entry_room * sizeof(Entry) + block_size;
    char* first_room_ = nullptr;
    // Room for entry_room_ entries, the first count_ of them made: in the first room, or in
    // grown_entries_ once they outgrow it.
    Entry* entries_ = nullptr;
    std::unique_ptr<Entry, FreeEntries> grown_entries_;
    std::size_t count_ = 0;
    std::size_t entry_room_ = 0;
    std::size_t text_size_ = 0;
    std::uint64_t names_[filter_bits / 64] = {};
    char* block_ = nullptr;  // the block being filled: the first room's, or the last of blocks_
    std::size_t block_used_ = 0;
    std::size_t block_capacity_ = 0;
    std::vector<std::unique_ptr<char[]>> blocks_;  // those beyond the first room's
};

// The configured `environment` pairs, values already evaluated.
using ConfiguredEnvironment = std::vector<std::pair<std::string, std::string>>;

// Texts rather than path objects: a path keeps a parsed copy of every component, which costs
// more to make and copy than the variables built from it.
struct GatewayPaths {
    std::string script;
    std::string root;
    // Without the leading "/" (none when not usable).
    std::optional<std::string> path_info;
};

// The same paths as views of texts that outlive the variables' building (a script path that is
// usable as it is needs no copy).
struct GatewayPathViews {
    std::string_view script;
    std::string_view root;
    std::optional<std::string_view> path_info;
    GatewayPathViews(std::string_view s, std::string_view r, std::optional<std::string_view> info)
        : script(s), root(r), path_info(info) {}
    GatewayPathViews(const GatewayPaths& paths)  // NOLINT: views of the texts it holds
        : script(paths.script), root(paths.root) {
        if (paths.path_info)
            path_info = std::string_view(*paths.path_info);
    }
};

// Removes every Proxy header and writes the request's trace headers.
void prepare_gateway_request(http::HttpContext& context, http::HttpRequest& request);

// Canonical script and root paths (on the blocking pool when they need the file system).
boost::asio::awaitable<GatewayPaths> normalize_gateway_paths(
    const std::filesystem::path& script, const std::filesystem::path& root,
    const std::optional<std::string>& path_info);
// Whether the paths are usable as they are (absolute, no "." or ".." component): then the
// synchronous form below touches no file system, and a caller may take it without a coroutine.
bool gateway_paths_plain(const std::filesystem::path& script, const std::filesystem::path& root);
// The paths as views of the caller's texts when they are usable as they are (what
// normalize_gateway_paths would give then); none when they need the file system.
std::optional<GatewayPathViews> plain_gateway_paths(const std::filesystem::path& script,
                                                    const std::filesystem::path& root,
                                                    const std::optional<std::string>& path_info);
// The same, synchronous (the blocking part of the above).
GatewayPaths normalize_gateway_paths_now(const std::filesystem::path& script,
                                         const std::filesystem::path& root,
                                         const std::optional<std::string>& path_info);

// The server-side variables; `paths` is none for the gateways that name no script.
void add_stage_variables(GatewayEnvironment& environment, const http::HttpContext& context,
                         const http::HttpRequest& request, const GatewayPathViews* paths,
                         const ConfiguredEnvironment& configured);
void add_stage_variables(GatewayEnvironment& environment, const http::HttpContext& context,
                         const http::HttpRequest& request, const GatewayPaths* paths,
                         const ConfiguredEnvironment& configured);
inline void add_stage_variables(GatewayEnvironment& environment, const http::HttpContext& context,
                                const http::HttpRequest& request, std::nullptr_t,
                                const ConfiguredEnvironment& configured) {
    add_stage_variables(environment, context, request,
                        static_cast<const GatewayPathViews*>(nullptr), configured);
}

// The request's method, query, protocol, content and header variables.
void add_request_variables(GatewayEnvironment& environment, const http::HttpRequest& request);

// The HTTP_ name of a header, or none when the name holds a character other than a letter, a
// digit or "-" (such a name could otherwise be merged into the variable of a proxy-set header).
std::optional<std::string> http_variable_name(std::string_view header);

// "a.b.c.d" for IPv4 and IPv4-mapped IPv6 addresses, the plain IPv6 text otherwise.
std::string address_text(const boost::asio::ip::address& address);

// Unicode white space trimmed from both ends of valid UTF-8 text (ASCII and the common
// multi-byte spaces).
std::string_view trim_unicode_space(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tarvex::http_cgi
