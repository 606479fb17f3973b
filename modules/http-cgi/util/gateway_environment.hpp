#pragma once

// The CGI/1.1 variable set that the three gateways (CGI processes, FastCGI and SCGI back ends)
// hand to the program: built in two steps, the server-side variables while the stage still
// holds the context, then the request's own when the request is handed over.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "types/http/http_context.hpp"

namespace tarvex::http_cgi {

// Insertion-ordered variables; setting a present name replaces its value and moves it last.
// The texts live in blocks of the environment's own that never move, filled one after the
// other: a request's variables cost one or two allocations instead of one per long text, and
// the entries are views into them (valid while the environment lives, across moves).
class GatewayEnvironment {
  public:
    using Entry = std::pair<std::string_view, std::string_view>;

    // Room for the usual variable table, so that filling it does not move it again and again.
    GatewayEnvironment() { entries_.reserve(48); }
    GatewayEnvironment(const GatewayEnvironment& other);
    GatewayEnvironment& operator=(const GatewayEnvironment& other);
    GatewayEnvironment(GatewayEnvironment&&) noexcept = default;
    GatewayEnvironment& operator=(GatewayEnvironment&&) noexcept = default;
    ~GatewayEnvironment() = default;

    void set(std::string_view name, std::string_view value);
    // Appends `separator` and `value` to the value of a present name, in place; false when the
    // name is not there.
    bool append_to(std::string_view name, std::string_view separator, std::string_view value);
    const std::string_view* find(std::string_view name) const noexcept;
    bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    // Whether REQUEST_URI was set by the stage step.
    bool request_uri_set = false;

  private:
    Entry* find_entry(std::string_view name) noexcept;
    // Room for `size` bytes that stays where it is.
    char* room(std::size_t size) {
        if (block_capacity_ - block_used_ < size)
            return room_in_new_block(size);
        char* at = block_.get() + block_used_;
        block_used_ += size;
        return at;
    }
    char* room_in_new_block(std::size_t size);
    // A filter over the names present: a name whose bit is clear is not there, so setting a
    // new name (the rule) needs no scan.
    static std::size_t name_bit(std::string_view name) noexcept {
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
    std::vector<Entry> entries_;
    std::uint64_t names_[filter_bits / 64] = {};
    std::unique_ptr<char[]> block_;  // the block being filled
    std::size_t block_used_ = 0;
    std::size_t block_capacity_ = 0;
    std::vector<std::unique_ptr<char[]>> full_blocks_;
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
