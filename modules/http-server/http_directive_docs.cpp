/*
 * Fills a documentation registry with the reference text for the HTTP server's configuration
 * directives. The text lives in one constant table in this translation unit, and a single function
 * walks it from top to bottom, turning each row into a core documentation record filed under its
 * parent block, or under no parent for host-level directives. Nothing is parsed or enforced here:
 * defaults, ranges and supported values are only prose, so a change to a directive's behaviour
 * needs a matching edit to its row. The table is read-only, and the sole output is the registry
 * the caller passes in.
 */
#include "modules/http-server/http_directive_docs.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace tarvex::http_server {
namespace {

using core::DirectiveDoc;
using core::kHttpProtocols;

// One table row. It stays an aggregate so rows can be written as plain braced lists, which makes
// member order part of the table's format: three adjacent members are string views, and swapping
// two of them would still compile while mixing up the text. The last two members have defaults, so
// most rows stop after the description.
struct HttpDoc {
    // Block the directive is written inside, or empty for one that sits at host level. The value
    // is the key the docs are filed under, which need not be a directive's own name: trusted_proxy
    // is filed under "client_ip", while the directive that opens its block is
    // client_ip_from_header.
    std::optional<std::string_view> parent;
    // Directive keyword as it is typed in the configuration. Like the other views in a row it
    // points at a string literal, which lives as long as the program, so the table owns no text
    // and frees none.
    std::string_view name;
    // Syntax line that starts with the name again. Alternative forms go in the same string
    // separated by a bar, as in the row for tls, which shows a boolean form, a cert and key form
    // and a block form.
    std::string_view usage;
    // Prose for the reader, built from adjacent literals that the compiler joins with nothing in
    // between. Each piece that ends in mid-sentence therefore needs its own trailing space: "no
    // port " followed by "is set" reads properly, but "no port" followed by "is set" gives "no
    // portis set".
    std::string_view description;
    // Name of the directive list to link to, empty when there is none. It is a separate name from
    // the parent key: the tls row links to "custom_tls", while the directives inside that block
    // are filed under "tls".
    std::optional<std::string_view> subblock = std::nullopt;
    // True for directives documented as global configuration only, such as default_http_port.
    // Because rows are filled by position, a row that sets this must also spell out the member
    // before it, which is why the port rows write std::nullopt and then true.
    bool global_only = false;
};

// Gives the empty parent a readable name in the rows. It is typed as the optional itself, so it
// copies straight into the first member, where a block name converts from its literal instead.
constexpr std::optional<std::string_view> kTop = std::nullopt;
// Blocks that take host-level directives link to the default list.
constexpr std::string_view kDefault = "default";

// Filed in this order; within one parent the order is the order users read them in.
const std::array<HttpDoc, 52> kDocs{{
    {kTop, "default_http_port", "default_http_port <port>",
     "This directive specifies the default HTTP port when no port is specified in a host block. "
     "Must be a positive integer <= 65535, or false to disable the default HTTP listener "
     "entirely. Default: 80",
     std::nullopt, true},
    {kTop, "default_https_port", "default_https_port <port>",
     "This directive specifies the default HTTPS port used for HTTP-to-HTTPS redirects and URL "
     "generation. Must be a positive integer <= 65535, or false to disable. Default: 443",
     std::nullopt, true},
    {kTop, "tls", "tls [bool] | tls <cert> <key> | tls { ... }",
     "This directive configures TLS for the host. Accepts a boolean to disable, cert and key "
     "paths as a shorthand for the manual provider, or a block with provider-specific "
     "configuration.",
     "custom_tls"},
    {kTop, "root", "root <path>",
     "This directive specifies the webroot directory for static file serving."},
    {kTop, "disable_symlinks", "disable_symlinks <false|true|if_not_owner>",
     "This directive specifies whether to disable following symlinks in static file serving."},
    {kTop, "admin_email", "admin_email <email>",
     "This directive specifies the server administrator's email address. Used in built-in error "
     "responses. Interpolation is supported."},
    {kTop, "index", "index <files>...",
     "This directive specifies the index file names for directory requests."},
    {kTop, "trailing_slash_redirect", "trailing_slash_redirect [bool]",
     "This directive specifies whether requests for directories without a trailing slash are "
     "redirected to include one."},
    {kTop, "https_redirect", "https_redirect [bool]",
     "This directive specifies whether automatic HTTP-to-HTTPS redirects are enabled. Uses 308 "
     "Permanent Redirect. Default: true (when TLS is enabled)"},
    {kTop, "client_ip_from_header", "client_ip_from_header <header> { trusted_proxy ... }",
     "This directive specifies the header to read the client IP from. Supported values: "
     "x-forwarded-for, forwarded.",
     "custom_client_ip"},
    {kTop, "if", "if <condition> { ... }",
     "This directive defines a conditional block that is evaluated when the given condition "
     "matches.",
     kDefault},
    {kTop, "if_not", "if_not <condition> { ... }",
     "This directive defines a conditional block that is evaluated when the given condition does "
     "not match.",
     kDefault},
    {kTop, "location", "location <path> { ... }",
     "This directive defines a location block that matches request path patterns.", kDefault},
    {kTop, "handle_error", "handle_error <codes>... { ... }",
     "This directive defines custom error page handling for specific HTTP status codes.", kDefault},
    {kTop, "http", "http { ... }",
     "This directive specifies per-host HTTP protocol settings in a nested block.", "custom_http"},

    {"http", "protocols", "protocols <name>...",
     "This directive specifies the enabled HTTP protocols. Supported values: h1 (HTTP/1.1), h2 "
     "(HTTP/2), h3 (HTTP/3). Default: h1 h2 h3"},
    {"http", "options_allowed_methods", "options_allowed_methods <methods>",
     "This directive specifies the HTTP methods advertised in the Allow header for OPTIONS * "
     "requests. Default: GET, HEAD, POST, OPTIONS"},
    {"http", "timeout", "timeout <duration>",
     "This directive specifies the pipeline execution timeout. Accepts a duration string (e.g. "
     "30m, 90s), a number in seconds, or false to disable. Default: 5m"},
    {"http", "url_sanitize", "url_sanitize [bool]",
     "This directive specifies whether URL path sanitization is enabled. When enabled, dangerous "
     "sequences such as path traversal attempts, null bytes, and invalid percent-encodings are "
     "removed or normalized. Default: enabled",
     "custom_http", true},
    {"http", "url_reject_backslash", "url_reject_backslash [bool]",
     "This directive specifies whether URLs containing backslashes are rejected. When enabled, "
     "requests with literal \\ or percent-encoded backslashes in the path are rejected with 400. "
     "Default: enabled",
     "custom_http", true},
    {"http", "h1_enable_early_hints", "h1_enable_early_hints [bool]",
     "This directive specifies whether HTTP/1.1 early hints (103 Early Hints) support is "
     "enabled. Default: disabled"},
    {"http", "early_hints", "early_hints { ... }",
     "This directive configures 103 Early Hints for HTTP/1.x.", "custom_http"},
    {"http", "h2_initial_window_size", "h2_initial_window_size <size>",
     "This directive specifies the HTTP/2 initial flow-control window size."},
    {"http", "h2_max_frame_size", "h2_max_frame_size <size>",
     "This directive specifies the HTTP/2 maximum frame size."},
    {"http", "h2_max_concurrent_streams", "h2_max_concurrent_streams <count>",
     "This directive specifies the HTTP/2 maximum concurrent streams."},
    {"http", "h2_max_header_list_size", "h2_max_header_list_size <size>",
     "This directive specifies the HTTP/2 maximum header list size."},
    {"http", "h2_enable_connect_protocol", "h2_enable_connect_protocol [bool]",
     "This directive specifies whether the HTTP/2 extended CONNECT protocol is enabled. Default: "
     "disabled"},
    {"http", "h3_qpack_max_table_capacity", "h3_qpack_max_table_capacity <size>",
     "This directive specifies the maximum QPACK table capacity for HTTP/3."},
    {"http", "h3_qpack_blocked_streams", "h3_qpack_blocked_streams <count>",
     "This directive specifies the number of blocked streams for HTTP/3."},
    {"http", "h3_max_field_section_size", "h3_max_field_section_size <size>",
     "This directive specifies the maximum field section size for HTTP/3."},
    {"http", "h3_enable_connect_protocol", "h3_enable_connect_protocol [bool]",
     "This directive specifies whether the HTTP/3 extended CONNECT protocol is enabled. Default: "
     "disabled"},
    {"http", "protocol_proxy", "protocol_proxy [bool]",
     "This directive specifies whether PROXY protocol v1/v2 parsing is enabled for incoming TCP "
     "connections. When enabled, Tarvex reads the PROXY protocol header before processing the "
     "HTTP request. Read from the global `http` block or from a host block without a hostname. "
     "Default: disabled"},
    {"client_ip", "trusted_proxy", "trusted_proxy <ip-or-cidr>...",
     "This directive specifies trusted reverse-proxy IPs or CIDR ranges allowed to supply "
     "forwarded client IP headers. Repeatable \u2014 each occurrence adds one entry."},
    {"http", "trace", "trace { generate ...; trust_request ... }",
     "This directive configures W3C Trace Context generation and trust settings.", "custom_trace"},
    {"http", "trace_sampling", "trace_sampling <trace_sampling_mode> { ... }",
     "This directive configures trace sampling behavior."},

    {"trace", "generate", "generate [bool]",
     "This directive specifies whether trace IDs are generated for requests that do not carry a "
     "W3C traceparent header. Default: enabled"},
    {"trace", "trust_request", "trust_request [bool]",
     "This directive specifies whether the incoming W3C traceparent header is trusted and "
     "propagated through the pipeline."},

    {"tls", "cert", "cert <path>",
     "This directive specifies the path to the TLS certificate file (PEM)."},
    {"tls", "key", "key <path>",
     "This directive specifies the path to the TLS private key file (PEM)."},
    {"tls", "client_auth", "client_auth [bool]",
     "This directive specifies whether client certificate authentication (mTLS) is enabled. "
     "Default: disabled"},
    {"tls", "client_auth_required", "client_auth_required [bool]",
     "This directive specifies whether clients must present a valid certificate if mTLS is "
     "enabled. Default: enabled"},
    {"tls", "client_auth_ca", "client_auth_ca <source>",
     "This directive specifies the source of trusted CA certificates for verifying client "
     "certificates. Supported values: a file path, `system` (OS native root store), or `webpki` "
     "(Mozilla root bundle). Default: webpki"},
    {"tls", "cipher_suite", "cipher_suite <name>",
     "This directive specifies a cipher suite to add to the allowed list. Repeatable \u2014 each "
     "occurrence adds one suite."},
    {"tls", "ecdh_curve", "ecdh_curve <name>",
     "This directive specifies an ECDH key exchange group to add to the allowed list, in "
     "priority order. Repeatable \u2014 each occurrence adds one curve."},
    {"tls", "min_version", "min_version <version>",
     "This directive specifies the minimum allowed TLS version. Supported values: TLSv1.2, "
     "TLSv1.3. Default: TLSv1.2"},
    {"tls", "max_version", "max_version <version>",
     "This directive specifies the maximum allowed TLS version. Supported values: TLSv1.2, "
     "TLSv1.3. Default: TLSv1.3"},
    {"tls", "ocsp", "ocsp { ... }", "This directive configures OCSP stapling for TLS handshakes.",
     "custom_ocsp"},
    {"tls", "ticket_keys", "ticket_keys { ... }",
     "This directive configures TLS session ticket keys for session resumption.",
     "custom_ticket_keys"},

    {"ticket_keys", "file", "file <path>",
     "This directive specifies the file path for persisting TLS session ticket keys across "
     "restarts."},
    {"ticket_keys", "auto_rotate", "auto_rotate [bool]",
     "This directive specifies whether TLS session ticket keys should rotate automatically at "
     "the configured rotation interval. Default: disabled"},
    {"ticket_keys", "rotation_interval", "rotation_interval <duration>",
     "This directive specifies the interval for automatic TLS session ticket key rotation. "
     "Default: 12h"},
    {"ticket_keys", "max_keys", "max_keys <count>",
     "This directive specifies the maximum number of TLS session ticket keys to keep. Default: 3"},
}};

}  // namespace

// Adds to the registry it is given without clearing it first, so docs filed earlier by other
// callers are left to stand. It keeps no state between calls, and a second call would hand over
// the same 52 rows again.
void http_directive_docs(core::DirectiveDocs& docs) {
    // Table order is filing order. Rows of one parent need not be adjacent, since each carries its
    // own parent: trusted_proxy sits between protocol_proxy and trace, yet those two still follow
    // each other among the "http" entries.
    for (const HttpDoc& doc : kDocs) {
        // The record takes its fields in a different order from the row: the protocol set comes
        // fourth, then the global flag, and the sub-block last. Every row gets the same HTTP
        // protocol set, so a directive limited to one HTTP version, such as h2_max_frame_size,
        // says so only in its name and description.
        core::add_directive_doc(docs, doc.parent,
                                DirectiveDoc{doc.name, doc.usage, doc.description, kHttpProtocols,
                                             doc.global_only, doc.subblock});
    }
}

}  // namespace tarvex::http_server
