/*
 * Supplies the documentation records of the directives that configure listeners, the runtime,
 * observability and strict host handling. The records sit in one constant table, and
 * global_directive_docs files them one by one into the caller's collection. A directive that opens
 * a block names a link in its last field, and the records of that block repeat the same text as
 * their parent: `runtime` opens "global_runtime", under which `io_uring` and `cpu_affinity` are
 * filed. Nothing checks that the two spellings agree, so both must be changed together.
 */
#include <array>
#include <optional>
#include <string_view>

#include "core/directive_doc.hpp"
#include "core/global_settings_loader.hpp"

namespace tarvex::core {
namespace {

// One row of the table: the group a record is filed under, and the record itself. The rows fill
// DirectiveDoc by position (name, usage, description, protocols, global-only flag, sub-block
// link), so a change to the order of its fields must be carried through every row. The array's
// size is written out as well: a row too many does not compile, but a row too few leaves an empty
// record that would be filed as a nameless top-level directive.
struct GlobalDoc {
    std::optional<std::string_view> parent;
    DirectiveDoc doc;
};

// Marks a row as a top-level directive, which the JSON form lists under "default". The
// std::nullopt inside a record means something else: in the protocols field, that the directive is
// not bound to a protocol, and in the last field, that it opens no documented block.
constexpr std::optional<std::string_view> kTop = std::nullopt;

// Filed in this order; `backlog` appears twice on purpose, once per kind of listener block.
const std::array<GlobalDoc, 26> kGlobalDocs{{
    {kTop,
     {"runtime", "runtime { ... }", "This directive specifies global runtime settings.",
      std::nullopt, true, "global_runtime"}},
    {"global_runtime",
     {"io_uring", "io_uring [bool]",
      "This directive specifies whether `io_uring` is enabled for the primary runtime when "
      "available. If initialization fails, Tarvex falls back to epoll and logs a warning. "
      "Default: disabled",
      std::nullopt, true, std::nullopt}},
    {"global_runtime",
     {"cpu_affinity", "cpu_affinity <core_id> [<core_id> ...]",
      "This directive specifies the CPU cores (0-indexed) to which primary (data plane) threads "
      "are pinned. Default: all available CPU cores",
      std::nullopt, true, std::nullopt}},
    {kTop,
     {"tcp", "tcp { ... }", "This directive specifies global TCP settings for listeners.",
      std::nullopt, true, "tcp"}},
    {"tcp",
     {"listen", "listen <address> ...",
      "This directive specifies the listener bind addresses for TCP listeners. Accepts either IP "
      "addresses or full socket addresses. Default: [::]:<http-port>",
      std::nullopt, true, std::nullopt}},
    {"tcp",
     {"send_buf", "send_buf <size>",
      "This directive specifies the TCP send buffer size. Must resolve to a non-negative integer "
      "at runtime. Default: OS default",
      std::nullopt, true, std::nullopt}},
    {"tcp",
     {"recv_buf", "recv_buf <size>",
      "This directive specifies the TCP receive buffer size. Must resolve to a non-negative "
      "integer at runtime. Default: OS default",
      std::nullopt, true, std::nullopt}},
    {"tcp",
     {"backlog", "backlog <size>",
      "This directive specifies the maximum number of pending connections allowed on the "
      "listener socket. Default: -1 (Windows, *BSD, macOS), 4096 (others)",
      std::nullopt, true, std::nullopt}},
    {"tcp",
     {"multipath", "multipath [bool]",
      "This directive specifies whether Multipath TCP (MPTCP) is enabled for the listener. MPTCP "
      "allows a single TCP connection to use multiple network interfaces simultaneously, "
      "improving throughput and resilience. When enabled, Tarvex attempts to create an MPTCP "
      "socket; if the kernel does not support MPTCP or it is disabled, a warning is logged and "
      "the listener falls back to standard TCP. Default: disabled",
      std::nullopt, true, std::nullopt}},
    {kTop,
     {"unix", "unix <unix_socket_addr>",
      "This directive specifies global Unix socket listener address.", std::nullopt, true, "unix"}},
    {"unix",
     {"backlog", "backlog <size>",
      "This directive specifies the maximum number of pending connections allowed on the Unix "
      "socket. Default: -1 (Windows, *BSD, macOS), 4096 (others)",
      std::nullopt, true, std::nullopt}},
    {"unix",
     {"mode", "mode <mode>",
      "This directive specifies the file mode for the Unix socket. Must be an octal string like "
      "\"0660\" or a number. Default: OS default (respecting umask)",
      std::nullopt, true, std::nullopt}},
    {"unix",
     {"owner", "owner <user>",
      "This directive specifies the owner for the Unix socket. Accepts a user name or numeric "
      "uid.",
      std::nullopt, true, std::nullopt}},
    {"unix",
     {"group", "group <group>",
      "This directive specifies the group for the Unix socket. Accepts a group name or numeric "
      "gid.",
      std::nullopt, true, std::nullopt}},
    {kTop,
     {"observability", "observability [bool] | observability { ... }",
      "This directive configures per-host event sinks for logging and metrics. Multiple "
      "observability directives for the same host accumulate event sinks.",
      std::nullopt, false, "observability"}},
    {kTop,
     {"log", "log <path> [bool] | log <path> { ... }",
      "This directive is shorthand for configuring access logging with the file provider. "
      "Automatically transformed into an equivalent observability block.",
      std::nullopt, false, "observability"}},
    {kTop,
     {"error_log", "error_log <path> [bool] | error_log <path> { ... }",
      "This directive is shorthand for configuring error logging with the file provider. "
      "Automatically transformed into an equivalent observability block.",
      std::nullopt, false, "observability"}},
    {kTop,
     {"console_log", "console_log [bool] | console_log { ... }",
      "This directive is shorthand for configuring console-based observability. Automatically "
      "transformed into an equivalent observability block.",
      std::nullopt, false, "observability"}},
    {kTop,
     {"control_plane", "control_plane { ... }",
      "This directive embeds contextual metadata and static OpenTelemetry span links from the "
      "server configuration into all observability signals (traces, logs, metrics, access "
      "logs).",
      std::nullopt, false, "control_plane"}},
    {"control_plane",
     {"metadata", "metadata { <key> <value> ... }",
      "This sub-block holds arbitrary key-value pairs injected as `tarvex.control_plane.*` "
      "attributes on all observability signals.",
      std::nullopt, false, std::nullopt}},
    {"control_plane",
     {"span_links", "span_links { trace_id ...; span_id ...; ... }",
      "This sub-block defines static OpenTelemetry span links attached to every `tarvex.request` "
      "span, creating causal connections to control plane traces.",
      std::nullopt, false, "control_plane_span_links"}},
    {"control_plane_span_links",
     {"trace_id", "trace_id <string>",
      "This directive specifies the 32-hex-character trace ID of the linked span.", std::nullopt,
      false, std::nullopt}},
    {"control_plane_span_links",
     {"span_id", "span_id <string>",
      "This directive specifies the 16-hex-character span ID of the linked span.", std::nullopt,
      false, std::nullopt}},
    {"control_plane_span_links",
     {"sampled", "sampled [bool]",
      "This directive specifies whether the linked span was sampled. Default: false", std::nullopt,
      false, std::nullopt}},
    {"control_plane_span_links",
     {"attributes", "attributes { <key> <value> ... }",
      "This sub-block holds key-value pairs describing the relationship of the span link.",
      std::nullopt, false, std::nullopt}},
    {kTop,
     {"strict_hosts", "strict_hosts [bool]",
      "This directive specifies whether a host defined by host blocks in more than one "
      "configuration file is rejected instead of merged. Use it when each site lives in its own "
      "file, so a second file claiming an existing host fails validation. Default: disabled",
      std::nullopt, true, std::nullopt}},
}};

}  // namespace

// Adds to whatever `docs` already holds: records filed earlier under the same parent stay in
// front, and nothing is cleared or compared. A second call on the same collection would therefore
// list each of these directives twice.
void global_directive_docs(DirectiveDocs& docs) {
    // Table order decides only the order inside a group, for example `backlog`, `mode`, `owner`,
    // `group` under "unix". The order of the groups comes from the map, so "control_plane"
    // precedes "tcp" although its rows stand later in the table. Each record is copied, which is
    // cheap because its texts are views of string literals that last as long as the program.
    for (const GlobalDoc& entry : kGlobalDocs)
        add_directive_doc(docs, entry.parent, entry.doc);
}

}  // namespace tarvex::core
