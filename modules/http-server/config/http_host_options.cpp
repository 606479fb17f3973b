/*
 * Turns the `http` blocks of the global and the host configuration into typed connection and trace
 * options. parse_http_options lays the host's directives over the global ones by name and reads
 * every option from the result, while parse_trace_options looks up each setting separately, host
 * first. The small readers return no value or a default for an absent directive. Those for numbers
 * and protocols report wrong types and ranges as errors, which end the parse at the first one;
 * those for timeouts and flags never fail.
 */
#include "modules/http-server/config/http_host_options.hpp"

#include <cmath>
#include <limits>

#include "core/duration.hpp"

namespace tarvex::http_server {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// The child block of the first `http` entry, or none (an entry without a block counts as no
// `http` block at all; later entries are ignored).
const ServerConfigurationBlock* http_block_of(const ServerConfigurationBlock& block) {
    const auto* entries = block.find("http");
    if (entries == nullptr || entries->empty() || !(*entries)[0].children) {
        return nullptr;
    }
    // Points into `block`, so the result is valid only as long as the configuration it came from.
    return &*(*entries)[0].children;
}

// Null for a missing directive as well as for one without arguments. Where the two differ, as for
// flags, has_entries tells them apart.
const ServerConfigurationValue* first_argument(const ServerConfigurationBlock& block,
                                               std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || (*entries)[0].args.empty()) {
        return nullptr;
    }
    return &(*entries)[0].args[0];
}

bool has_entries(const ServerConfigurationBlock& block, std::string_view name) {
    const auto* entries = block.find(name);
    return entries != nullptr && !entries->empty();
}

// Absent or without entries: false. Otherwise true unless the first argument is a Boolean.
bool read_flag(const ServerConfigurationBlock& block, std::string_view name) {
    if (!has_entries(block, name)) {
        return false;
    }
    if (const auto* value = first_argument(block, name)) {
        if (const bool* b = value->as_boolean()) {
            return *b;
        }
    }
    return true;
}

// Both limits are inclusive.
struct Bounds {
    std::uint32_t low;
    std::uint32_t high;
};

// An empty optional means that the directive gave no value, which is a success; the caller then
// leaves the option unset.
Result<std::optional<std::uint32_t>> read_u32(const ServerConfigurationBlock& block,
                                              std::string_view name,
                                              std::optional<Bounds> bounds = std::nullopt) {
    const ServerConfigurationValue* value = first_argument(block, name);
    if (value == nullptr) {
        return std::optional<std::uint32_t>();
    }
    const std::int64_t* n = value->as_number();
    if (n == nullptr) {
        return make_error("http.{} must be a number", name);
    }
    // Checked on the 64-bit value, before the cast: 4294967296 would otherwise wrap to 0 and could
    // pass the bounds below.
    if (*n < 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return make_error("http.{} must be a non-negative integer", name);
    }
    const auto v = static_cast<std::uint32_t>(*n);
    if (bounds && (v < bounds->low || v > bounds->high)) {
        return make_error("http.{} must be between {} and {}", name, bounds->low, bounds->high);
    }
    return std::optional<std::uint32_t>(v);
}

Result<std::optional<std::uint64_t>> read_u64(const ServerConfigurationBlock& block,
                                              std::string_view name) {
    const ServerConfigurationValue* value = first_argument(block, name);
    if (value == nullptr) {
        return std::optional<std::uint64_t>();
    }
    const std::int64_t* n = value->as_number();
    if (n == nullptr) {
        return make_error("http.{} must be a number", name);
    }
    // There is no upper check because every non-negative int64 fits into a uint64.
    if (*n < 0) {
        return make_error("http.{} must be a non-negative integer", name);
    }
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*n));
}

// The result is empty only for a literal false. An absent or bare `timeout`, true and text that
// does not parse all give default_request_timeout, so a mistyped duration does not switch the
// limit off.
std::optional<std::chrono::nanoseconds> read_timeout(const ServerConfigurationBlock& block) {
    const ServerConfigurationValue* value = first_argument(block, "timeout");
    if (value == nullptr) {
        return default_request_timeout;
    }
    if (const bool* b = value->as_boolean()) {
        return *b ? std::optional(default_request_timeout) : std::nullopt;
    }
    if (const std::int64_t* n = value->as_number()) {
        // The count is unsigned; a count beyond what nanoseconds hold is clamped.
        const auto seconds = static_cast<std::uint64_t>(*n);
        // This is 9223372036 seconds, about 292 years. One second more would overflow when the
        // seconds are converted to 64-bit nanoseconds.
        constexpr std::uint64_t max_seconds =
            static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
        if (seconds > max_seconds) {
            return std::chrono::nanoseconds::max();
        }
        return std::chrono::seconds(static_cast<std::int64_t>(seconds));
    }
    if (const std::string* text = value->as_string()) {
        auto parsed = core::parse_duration(*text);
        return parsed ? std::optional(*parsed) : std::optional(default_request_timeout);
    }
    if (const double* f = value->as_float()) {
        // Validation refuses Floats; one that gets here anyway counts when it is usable.
        if (std::isfinite(*f) && *f >= 0 && *f < 9.2e9) {
            // The fraction is kept: 1.5 becomes 1500000000 ns. The limit of 9.2e9 tested above
            // keeps the product within an int64.
            return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(*f * 1e9)));
        }
        return default_request_timeout;
    }
    return default_request_timeout;
}

}  // namespace

Result<HttpProtocolSet> read_protocols(const ServerConfigurationBlock& http_block) {
    const auto* entries = http_block.find("protocols");
    if (entries == nullptr || entries->empty()) {
        return HttpProtocolSet{};
    }
    // Once the directive is present its list replaces the defaults instead of adding to them, so
    // every protocol starts switched off. Only the first `protocols` entry is read.
    HttpProtocolSet set{false, false, false, false};
    for (const ServerConfigurationValue& arg : (*entries)[0].args) {
        const std::string* text = arg.as_string();
        if (text == nullptr) {
            return make_error("http.protocols values must be strings");
        }
        if (*text == "h1") {
            set.h1 = true;
        } else if (*text == "h2") {
            set.h2 = true;
        } else if (*text == "h3") {
            set.h3 = true;
        } else if (*text == "h2c") {
            set.h2c = true;
        } else {
            return make_error("Unsupported HTTP protocol '{}'", *text);
        }
    }
    // A bare `protocols` without arguments ends here, since the loop had nothing to switch on.
    if (!set.h1 && !set.h2 && !set.h3 && !set.h2c) {
        return make_error("http.protocols must enable at least one supported protocol");
    }
    // Only this pair is refused; h2c may stand next to h2 or h3.
    if (set.h1 && set.h2c) {
        return make_error("Plaintext HTTP/1.x and HTTP/2 over cleartext are mutually exclusive");
    }
    return set;
}

// Yields the default options when neither side has an `http` block, and uses a block directly when
// only one side has it.
Result<HttpHostOptions> parse_http_options(const ServerConfigurationBlock& global,
                                           const ServerConfigurationBlock& host) {
    const ServerConfigurationBlock* global_http = http_block_of(global);
    const ServerConfigurationBlock* host_http = http_block_of(host);
    // Declared at function level because `effective` may point to it until the last option has
    // been read.
    ServerConfigurationBlock merged;
    const ServerConfigurationBlock* effective = nullptr;
    if (global_http != nullptr && host_http != nullptr) {
        merged.directives = global_http->directives;
        core::DirectiveMap& map = merged.directives_mut();
        for (const auto& [name, entries] : *host_http->directives) {
            // A host directive replaces all global entries of that name, and the others stay. With
            // a global `timeout 30` and `protocols h1 h2`, a host that sets `protocols h2` keeps
            // the 30 seconds and serves h2 only.
            map.insert_or_assign(name, entries);
        }
        effective = &merged;
    } else if (global_http != nullptr) {
        effective = global_http;
    } else if (host_http != nullptr) {
        effective = host_http;
    } else {
        return HttpHostOptions{};
    }
    const ServerConfigurationBlock& block = *effective;

    HttpHostOptions options;
    options.timeout = read_timeout(block);
    auto protocols = read_protocols(block);
    if (!protocols) {
        return tl::unexpected(protocols.error());
    }
    options.protocols = *protocols;
    options.h1_enable_early_hints = read_flag(block, "h1_enable_early_hints");

    // Each row ties a directive name to the member it fills, so one loop handles reading, range
    // check and error for all rows. A new option of this type needs a row here and a member in
    // HttpHostOptions.
    struct U32Field {
        std::string_view name;
        std::optional<std::uint32_t> HttpHostOptions::*field;
        std::optional<Bounds> bounds;
    };
    // The two ranges are those HTTP/2 itself sets: a window of at most 2^31 - 1, and frames from
    // 2^14 to 2^24 - 1 bytes. A frame size of 16383 is therefore an error and 16384 is accepted.
    const U32Field u32_fields[] = {
        {"h2_initial_window_size", &HttpHostOptions::h2_initial_window_size,
         Bounds{0, 2147483647u}},
        {"h2_max_frame_size", &HttpHostOptions::h2_max_frame_size, Bounds{16384u, 16777215u}},
        {"h2_max_concurrent_streams", &HttpHostOptions::h2_max_concurrent_streams, std::nullopt},
        {"h2_max_header_list_size", &HttpHostOptions::h2_max_header_list_size, std::nullopt},
    };
    for (const U32Field& f : u32_fields) {
        auto value = read_u32(block, f.name, f.bounds);
        if (!value) {
            return tl::unexpected(value.error());
        }
        options.*f.field = *value;
    }
    options.h2_enable_connect_protocol = read_flag(block, "h2_enable_connect_protocol");

    struct U64Field {
        std::string_view name;
        std::optional<std::uint64_t> HttpHostOptions::*field;
    };
    const U64Field u64_fields[] = {
        {"h3_qpack_max_table_capacity", &HttpHostOptions::h3_qpack_max_table_capacity},
        {"h3_qpack_blocked_streams", &HttpHostOptions::h3_qpack_blocked_streams},
        {"h3_max_field_section_size", &HttpHostOptions::h3_max_field_section_size},
    };
    for (const U64Field& f : u64_fields) {
        auto value = read_u64(block, f.name);
        if (!value) {
            return tl::unexpected(value.error());
        }
        options.*f.field = *value;
    }
    options.h3_enable_connect_protocol = read_flag(block, "h3_enable_connect_protocol");
    options.protocol_proxy = read_flag(block, "protocol_proxy");
    return options;
}

namespace {

// Accepts null so that the result of http_block_of can be passed on unchecked.
const ServerConfigurationBlock* trace_block_of(const ServerConfigurationBlock* http) {
    if (http == nullptr) {
        return nullptr;
    }
    const auto* entries = http->find("trace");
    if (entries == nullptr || entries->empty() || !(*entries)[0].children) {
        return nullptr;
    }
    return &*(*entries)[0].children;
}

// Decides flag by flag: the given block, then the global one, then `fallback`. If the global block
// has `generate false` and the host's has only `trust_request`, the result is generate false and
// trust_request true.
bool read_trace_flag(const ServerConfigurationBlock* trace,
                     const ServerConfigurationBlock* global_trace, std::string_view name,
                     bool fallback) {
    // The presence test has to come first because read_flag gives false for an absent directive,
    // which would hide both the global value and a fallback of true.
    if (trace != nullptr && has_entries(*trace, name)) {
        return read_flag(*trace, name);
    }
    if (global_trace != nullptr && has_entries(*global_trace, name)) {
        return read_flag(*global_trace, name);
    }
    return fallback;
}

const ServerConfigurationDirectiveEntry* first_entry(const ServerConfigurationBlock* block,
                                                     std::string_view name) {
    if (block == nullptr) {
        return nullptr;
    }
    const auto* entries = block->find(name);
    return entries == nullptr || entries->empty() ? nullptr : &(*entries)[0];
}

}  // namespace

// `host` may be null, in which case only the global configuration counts.
HttpTraceOptions parse_trace_options(const ServerConfigurationBlock& global,
                                     const ServerConfigurationBlock* host) {
    const ServerConfigurationBlock* global_http = http_block_of(global);
    const ServerConfigurationBlock* host_http = host != nullptr ? http_block_of(*host) : nullptr;
    const ServerConfigurationBlock* global_trace = trace_block_of(global_http);
    const ServerConfigurationBlock* trace = trace_block_of(host_http);
    // Without a host `trace` block both lookups below use the global block, and with neither block
    // each flag takes its fallback.
    if (trace == nullptr) {
        trace = global_trace;
    }
    HttpTraceOptions options;
    options.generate = read_trace_flag(trace, global_trace, "generate", true);
    options.trust_request = read_trace_flag(trace, global_trace, "trust_request", false);
    // Sampling is a directive of the `http` block itself, not of `trace`. A host entry replaces
    // the global one as a whole, and with no entry the sampler keeps its default.
    const ServerConfigurationDirectiveEntry* sampling = first_entry(host_http, "trace_sampling");
    if (sampling == nullptr) {
        sampling = first_entry(global_http, "trace_sampling");
    }
    if (sampling != nullptr) {
        options.sampler = observability::build_trace_sampler(*sampling);
    }
    return options;
}

std::string format_config_position(const std::optional<core::ServerConfigurationSpan>& span) {
    if (!span) {
        return {};
    }
    std::string out;
    if (span->file) {
        out = fmt::format("in file '{}' ", *span->file);
    }
    out += fmt::format("at line {}, column {}", span->line, span->column);
    return out;
}

// Puts the reason into the context of its host. The position is where the host block stands, not
// the directive that failed.
Error connection_options_error(const ServerConfigurationBlock& host, const Error& error) {
    return Error(fmt::format("Can't determine HTTP connection options ({}): {}",
                             format_config_position(host.span), error.full_message()));
}

}  // namespace tarvex::http_server
