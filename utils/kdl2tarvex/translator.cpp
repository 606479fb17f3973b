/*
 * Turns parsed KDL configuration nodes into Tarvex configuration statements. load_kdl_nodes walks
 * the top level, following includes, storing snippets and expanding uses, and passes the children
 * of each remaining block to a BlockTranslator, which picks a handler per directive name. Handlers
 * write a statement straight away, or collect options in named sections and logging blocks that
 * run() appends at the end. One ConversionContext is shared by all levels: it holds the snippets,
 * the stacks of open files and active snippets, and the messages. A snippet must therefore be
 * defined before the node that uses it, and the first error ends the conversion.
 */
#include "utils/kdl2tarvex/translator.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "tarvexconf/document_printer.hpp"
#include "utils/kdl2tarvex/glob.hpp"

namespace tarvex::kdl2tarvex {

using tarvexconf::Block;
using tarvexconf::Directive;
using tarvexconf::MatchBlock;
using tarvexconf::MatchCondition;
using tarvexconf::MatchOperand;
using tarvexconf::MatchOperator;
using tarvexconf::Statement;
using tarvexconf::StringPart;
using tarvexconf::Value;

namespace {

// These two addresses stand in for the boolean form of the directory setting: on_tls_directory
// writes the first for true and the second for false.
constexpr std::string_view kAcmeProduction = "https://acme-v02.api.letsencrypt.org/directory";
constexpr std::string_view kAcmeStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";
// Snippets used inside snippets may nest this deep, which bounds the recursion (and the
// stack) however many distinct snippets a file chains together.
constexpr std::size_t kMaxSnippetNesting = 100;
// The upstream written for a Unix socket: the connection goes through the socket, so the
// host is only a name.
constexpr std::string_view kUnixUpstream = "http://unix-socket";

// This and the next three helpers fix which kind of value is stored. The argument is converted to
// the exact parameter type first, so a literal such as 301 given to integer() is kept as a 64-bit
// integer and not as a boolean or a double.
Value str(std::string_view text) {
    return Value{std::string(text)};
}
Value integer(std::int64_t n) {
    return Value{n};
}
Value boolean(bool b) {
    return Value{b};
}
Value floating(double d) {
    return Value{d};
}

// Leaves children unset, which is different from an empty block: with_block(directive("cgi"),
// Block{}) has a block with nothing in it, while a plain directive has none.
Directive directive(std::string_view name, std::vector<Value> values = {}) {
    Directive d;
    d.name = std::string(name);
    d.values = std::move(values);
    return d;
}

// Takes the directive by value and hands it back, so calls can be nested into one expression that
// builds a whole tree from the inside out.
Directive with_block(Directive d, Block block) {
    d.children = std::move(block);
    return d;
}

void add(Block& block, Directive d) {
    block.statements.push_back(Statement{std::move(d)});
}

// The list is taken by value, so its directives can be moved on into the block in the order given.
Block block_of(std::vector<Directive> directives) {
    Block block;
    for (auto& d : directives) {
        add(block, std::move(d));
    }
    return block;
}

// The index counts arguments and named properties together, in the order of the entries. In
// `status 301 url="/a"` index 0 is the code and index 1 is the value of url. Past the end the
// result is null, which the typed readers below rely on.
const KdlValue* value_at(const KdlNode& node, std::size_t index) {
    return index < node.entries.size() ? &node.entries[index].value : nullptr;
}

// Null stands for both a missing entry and one of another kind, so callers need a single test. The
// pointer leads into the node and is good only while that node lives unchanged.
const std::string* text_at(const KdlNode& node, std::size_t index) {
    const KdlValue* v = value_at(node, index);
    return v != nullptr && v->is_string() ? &v->string() : nullptr;
}

// Takes only values stored as integers: a number written as text, such as "80", gives nullopt.
std::optional<std::int64_t> int_at(const KdlNode& node, std::size_t index) {
    const KdlValue* v = value_at(node, index);
    if (v != nullptr && v->is_integer()) {
        return v->integer();
    }
    return std::nullopt;
}

// A switch is on unless its first value is the boolean false. So `etag`, `etag #true` and even
// `etag "x"` all count as on, and no handler that uses this has to deal with a missing value.
bool flag(const KdlNode& node) {
    const KdlValue* v = value_at(node, 0);
    return !(v != nullptr && v->is_bool() && !v->boolean());
}

// Keeps the order of the entries and drops those that are not strings without a message. A caller
// that must report dropped entries compares the sizes, as on_address_list does.
std::vector<Value> string_values(const KdlNode& node) {
    std::vector<Value> out;
    for (const auto& entry : node.entries) {
        if (entry.value.is_string()) {
            out.push_back(str(entry.value.string()));
        }
    }
    return out;
}

// Looks through the named entries only, wherever they stand in the node. Null means the property
// was not given, which callers take as its default.
const KdlValue* property(const KdlNode& node, std::string_view name) {
    for (const auto& entry : node.entries) {
        if (entry.name && *entry.name == name) {
            return &entry.value;
        }
    }
    return nullptr;
}

// A string gives a String, a boolean its Boolean, anything else true.
std::optional<Value> loose_value(const KdlNode& node) {
    // Only a node with no entry at all gives nullopt. A first value such as 5 still counts as
    // switching the option on, so it becomes true.
    const KdlValue* v = value_at(node, 0);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_string()) {
        return str(v->string());
    }
    if (v->is_bool()) {
        return boolean(v->boolean());
    }
    return boolean(true);
}

// Text is passed on as written. An integer is read as milliseconds and written in seconds, so
// 30000 becomes "30s". A missing value, or one of any other kind, gives nullopt, which on_timeout
// turns into an error.
std::optional<std::string> duration_text(const KdlValue* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_string()) {
        return v->string();
    }
    if (v->is_integer()) {
        return std::to_string(v->integer() / 1000) + "s";
    }
    return std::nullopt;
}

// "/api//" becomes "/api", and "/" becomes the empty string. on_location counts on the latter: its
// pattern then begins with nothing but the anchor and covers the whole site.
std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Splits at each dot and keeps empty pieces, so the result has one more element than the text has
// dots: "remote.ip" gives two labels and an empty text gives one empty label.
std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        // When no dot is left, `dot - start` is a huge number, which substr cuts to the end of the
        // text. The last piece thus needs no case of its own.
        parts.emplace_back(text.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// Labels are the parts of a dotted name, so {"remote", "ip"} stands for the variable remote.ip.
// string_operand below makes the other kind of operand, plain text to compare with.
MatchOperand identifier(std::vector<std::string> labels) {
    return MatchOperand{MatchOperand::Identifier{std::move(labels)}};
}
MatchOperand string_operand(std::string text) {
    return MatchOperand{std::move(text)};
}

// Gives the dotted variable for the name between the braces of a placeholder, or nullopt when it
// is unknown, in which case translate_placeholders keeps the original text. The canonical address
// names share a variable with the plain ones.
std::optional<std::string> placeholder_variable(std::string_view name) {
    static const std::unordered_map<std::string_view, std::string_view> kMap = {
        {"path", "request.uri.path"},      {"method", "request.method"},
        {"scheme", "request.scheme"},      {"version", "request.version"},
        {"client_ip", "remote.ip"},        {"client_ip_canonical", "remote.ip"},
        {"server_ip", "server.ip"},        {"server_ip_canonical", "server.ip"},
        {"client_port", "remote.port"},    {"server_port", "server.port"},
        {"path_and_query", "request.uri"},
    };
    // Header names are lowered and their dashes turned into underscores, so "header:User-Agent"
    // becomes "request.header.user_agent". Only A to Z are changed, independent of the locale. A
    // dot in the name would be read as a label boundary later, in split_dots.
    if (name.starts_with("header:")) {
        std::string header(name.substr(7));
        for (char& c : header) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            } else if (c == '-') {
                c = '_';
            }
        }
        return "request.header." + header;
    }
    const auto it = kMap.find(name);
    if (it == kMap.end()) {
        return std::nullopt;
    }
    return std::string(it->second);
}

// The counterpart of placeholder_variable for access log patterns, which have their own field
// syntax. Its names are not the same set: auth_user, status_code, content_length and timestamp
// exist only here.
std::optional<std::string> access_field(std::string_view name,
                                        const std::optional<std::string>& date_format) {
    static const std::unordered_map<std::string_view, std::string_view> kMap = {
        {"path", "%path"},
        {"method", "%method"},
        {"scheme", "%scheme"},
        {"version", "%version"},
        {"client_ip", "%client_ip"},
        {"server_ip", "%server_ip"},
        {"auth_user", "%auth_user"},
        {"client_port", "%client_port"},
        {"server_port", "%server_port"},
        {"status_code", "%status"},
        {"path_and_query", "%path_and_query"},
        {"content_length", "%content_length"},
        {"client_ip_canonical", "%client_ip_canonical"},
        {"server_ip_canonical", "%server_ip_canonical"},
    };
    // The time field depends on the date format known so far. With "%Y" it becomes "%{%Y}t".
    // Without one it is the bare "%t", which on_log_date_format looks for if the format is set
    // later.
    if (name == "timestamp") {
        return date_format ? "%{" + *date_format + "}t" : std::string("%t");
    }
    if (name.starts_with("header:")) {
        // The header name goes in as written, so "header:User-Agent" gives "%{User-Agent}i". The
        // lowering and underscores of placeholder_variable are not applied.
        return "%{" + std::string(name.substr(7)) + "}i";
    }
    const auto it = kMap.find(name);
    if (it == kMap.end()) {
        return std::nullopt;
    }
    return std::string(it->second);
}

// Built anew rather than edited in place: each replacement in place moves the whole rest of
// the text, so a text of many occurrences took time in the square of its length.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // `from` must not be empty: the search would find it at the same place again and again. With
    // no match at all the text is left as it is and nothing is allocated.
    std::size_t at = text.find(from);
    if (at == std::string::npos) {
        return;
    }
    std::string out;
    // Room for the growth of one replacement. More occurrences only make the string grow by
    // itself, so the number is a hint and not a limit.
    out.reserve(text.size() + (to.size() > from.size() ? to.size() - from.size() : 0));
    std::size_t start = 0;
    for (; at != std::string::npos; at = text.find(from, start)) {
        // Copies the stretch between the end of the last match and the start of this one, then the
        // replacement. The search goes on in the old text, so what was put in is not searched
        // again, even if `to` contains `from`.
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// Tells whether a log block has a place to send its records. run() leaves out a block without one,
// so a log_format with no log directive beside it produces no observability block.
bool has_provider(const Block& block) {
    return std::any_of(block.statements.begin(), block.statements.end(), [](const Statement& s) {
        const auto* d = std::get_if<Directive>(&s.node);
        return d != nullptr && d->name == "provider";
    });
}

// The fallback for matcher_name when the context supplies no generator of its own.
std::uint64_t os_random() {
    std::random_device device;
    // Each draw is 32 bits wide, so two are joined into 64. The cast must come before the shift,
    // because shifting a 32-bit value by 32 places is undefined.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Keeps a name on the stack of snippets being expanded for as long as it lives.
class SnippetGuard {
  public:
    // The stack is held by reference, so it must outlive the guard, and guards must end in the
    // reverse order of their creation. Local variables give both.
    SnippetGuard(std::vector<std::string>& stack, std::string name) : stack_(stack) {
        stack_.push_back(std::move(name));
    }
    // Removes the name on every way out of the scope, the early returns on errors included. A name
    // left behind would make a later, valid use of the same snippet look like a cycle.
    ~SnippetGuard() { stack_.pop_back(); }
    // A copy would pop a second time and take away a name that belongs to an outer snippet.
    SnippetGuard(const SnippetGuard&) = delete;
    SnippetGuard& operator=(const SnippetGuard&) = delete;

  private:
    std::vector<std::string>& stack_;
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Translates the directives of one block. Each nested block gets an object of its own, so
// sections, log blocks and the date format are not shared between levels, while snippets and
// messages are shared through the context.
class BlockTranslator {
  public:
    explicit BlockTranslator(ConversionContext& context) : context_(context) {}

    // Handles the nodes in order and stops at the first error, dropping what was built. The
    // collected parts are moved out at the end, so an object is meant for one run.
    Converted<Block> run(const std::vector<KdlNode>& nodes) {
        for (const KdlNode& node : nodes) {
            if (auto r = handle(node); !r) {
                return tl::unexpected(r.error());
            }
        }
        // The output has a fixed shape: direct statements in source order, then the sections, then
        // the logging blocks. Sections have to wait until here because a directive anywhere in the
        // block may still add to them.
        Block result;
        result.statements = std::move(statements_);
        for (auto& [name, section] : sections_) {
            result.statements.push_back(Statement{with_block(directive(name), std::move(section))});
        }
        // Access log, error log and OTLP each become an observability block of their own, since
        // each names its own provider. A block can therefore end with up to three of them.
        for (Block* observability : {&access_log_, &error_log_, &otlp_}) {
            if (has_provider(*observability)) {
                result.statements.push_back(
                    Statement{with_block(directive("observability"), std::move(*observability))});
            }
        }
        return result;
    }

  private:
    using Status = tl::expected<void, std::string>;

    // Held by reference and shared with the nested translators, so messages from all depths end up
    // in one place and the snippet stack covers the whole path from the top level down.
    ConversionContext& context_;
    // Statements that stand alone. Unlike sections, two directives of the same kind stay two
    // statements here.
    std::vector<Statement> statements_;
    std::vector<std::pair<std::string, Block>> sections_;  // in the order of first use
    // Log options may come before or after the directive that names the target, so they are
    // gathered in these three blocks and judged by has_provider only when all nodes are read.
    Block access_log_;
    Block error_log_;
    Block otlp_;
    // The last log_date_format seen in this block. It is empty until then, and
    // translate_access_pattern writes "%t" in the meantime.
    std::optional<std::string> date_format_;

    ConversionMessages& messages() { return context_.messages; }
    // Notes and warnings are separate lists in the context. Some findings go to one, some to both,
    // as in report().
    void note(std::string text) { messages().notes.push_back(std::move(text)); }
    void warn(std::string text) { messages().warnings.push_back(std::move(text)); }
    void direct(Directive d) { statements_.push_back(Statement{std::move(d)}); }

    // A directive left out without a word would convert a file whose meaning has changed
    // (a rewrite, a header removal or a client-certificate check gone) as if nothing had.
    Status ignored(const KdlNode& node) {
        // Returns success on purpose: a bad value costs this one directive and leaves a warning,
        // while the rest of the block is still converted. Handlers that cannot go on without the
        // value return error() instead.
        warn("Directive '" + node.name +
             "' was ignored because a value it needs is missing or of the wrong kind.");
        return {};
    }

    // Finds the collected block of that name or opens an empty one, so directives far apart in the
    // source, such as timeout and protocols, land in one http block. Opening it is enough to have
    // it written, even with nothing in it.
    Block& section(std::string_view name) {
        for (auto& [existing, block] : sections_) {
            if (existing == name) {
                return block;
            }
        }
        // Adding to the vector may move all sections, so a reference from an earlier call is good
        // only until a section with a new name is opened. Handlers that keep one do not ask for
        // another in between.
        sections_.emplace_back(std::string(name), Block{});
        return sections_.back().second;
    }

    // Builds the name that ties a generated match block to its if block. The random number keeps
    // two generated names apart, and a context with its own generator gives names that can be
    // foreseen.
    std::string matcher_name(std::string_view prefix) {
        const std::uint64_t n = context_.random ? context_.random() : os_random();
        return std::string(prefix) + std::to_string(n);
    }

    static Status error(std::string text) { return tl::unexpected(std::move(text)); }

    // Every nested body goes through here, with a fresh translator on the same context. Its
    // sections are closed within the body and come back as finished statements.
    Converted<Block> nested(const std::vector<KdlNode>& nodes) {
        return BlockTranslator(context_).run(nodes);
    }

    // Looks the handler up by directive name. Several names share a handler, which then reads
    // node.name to tell them apart, so a new table entry may also need a case inside the handler.
    Status handle(const KdlNode& node) {
        using Handler = Status (BlockTranslator::*)(const KdlNode&);
        // Built once, on first use. The keys are literals, so the views in the map stay valid for
        // the whole run of the program.
        static const std::unordered_map<std::string_view, Handler> kHandlers = {
            {"if", &BlockTranslator::on_if},
            {"if_not", &BlockTranslator::on_if},
            {"error_config", &BlockTranslator::on_error_config},
            {"use", &BlockTranslator::on_use},
            {"condition", &BlockTranslator::on_condition},
            {"location", &BlockTranslator::on_location},
            {"wwwredirect", &BlockTranslator::on_wwwredirect},
            // server, protocol and TLS settings
            {"default_http_port", &BlockTranslator::on_default_port},
            {"default_https_port", &BlockTranslator::on_default_port},
            {"protocols", &BlockTranslator::on_protocols},
            {"timeout", &BlockTranslator::on_timeout},
            {"h2_initial_window_size", &BlockTranslator::on_h2_integer},
            {"h2_max_frame_size", &BlockTranslator::on_h2_integer},
            {"h2_max_concurrent_streams", &BlockTranslator::on_h2_integer},
            {"h2_max_header_list_size", &BlockTranslator::on_h2_integer},
            {"h2_enable_connect_protocol", &BlockTranslator::on_http_flag},
            {"protocol_proxy", &BlockTranslator::on_http_flag},
            {"buffer_request", &BlockTranslator::on_buffer},
            {"buffer_response", &BlockTranslator::on_buffer},
            {"listen_ip", &BlockTranslator::on_listen_ip},
            {"tcp_send_buffer", &BlockTranslator::on_tcp_buffer},
            {"tcp_recv_buffer", &BlockTranslator::on_tcp_buffer},
            {"io_uring", &BlockTranslator::on_io_uring},
            {"tls", &BlockTranslator::on_tls},
            {"auto_tls", &BlockTranslator::on_auto_tls},
            {"auto_tls_contact", &BlockTranslator::on_tls_text},
            {"auto_tls_cache", &BlockTranslator::on_tls_text},
            {"auto_tls_challenge", &BlockTranslator::on_tls_text},
            {"auto_tls_post_obtain_command", &BlockTranslator::on_tls_text},
            {"tls_min_version", &BlockTranslator::on_tls_text},
            {"tls_max_version", &BlockTranslator::on_tls_text},
            {"tls_cipher_suite", &BlockTranslator::on_tls_text},
            {"tls_ecdh_curve", &BlockTranslator::on_tls_text},
            {"auto_tls_directory", &BlockTranslator::on_tls_directory},
            {"auto_tls_letsencrypt_production", &BlockTranslator::on_tls_directory},
            {"auto_tls_eab", &BlockTranslator::on_tls_pair},
            {"auto_tls_save_data", &BlockTranslator::on_tls_pair},
            {"auto_tls_profile", &BlockTranslator::on_tls_loose},
            {"auto_tls_on_demand", &BlockTranslator::on_tls_loose},
            {"auto_tls_on_demand_ask", &BlockTranslator::on_tls_loose},
            {"auto_tls_on_demand_ask_no_verification", &BlockTranslator::on_tls_loose},
            {"auto_tls_no_verification", &BlockTranslator::on_tls_loose},
            {"tls_client_certificate", &BlockTranslator::on_tls_client_certificate},
            {"ocsp_stapling", &BlockTranslator::on_ocsp_stapling},
            {"session_tickets", &BlockTranslator::on_session_tickets},
            // static files, caching, compression and replacement
            {"root", &BlockTranslator::on_root},
            {"index", &BlockTranslator::on_direct_strings},
            {"replace_filter_types", &BlockTranslator::on_direct_strings},
            {"etag", &BlockTranslator::on_direct_flag},
            {"compressed", &BlockTranslator::on_direct_flag},
            {"precompressed", &BlockTranslator::on_direct_flag},
            {"directory_listing", &BlockTranslator::on_direct_flag},
            {"dynamic_compressed", &BlockTranslator::on_direct_flag},
            {"replace_last_modified", &BlockTranslator::on_direct_flag},
            {"rewrite_log", &BlockTranslator::on_direct_flag},
            {"allow_double_slashes", &BlockTranslator::on_direct_flag},
            {"abort", &BlockTranslator::on_direct_flag},
            {"mime_type", &BlockTranslator::on_mime_type},
            {"file_cache_control", &BlockTranslator::on_direct_text},
            {"cache", &BlockTranslator::on_cache},
            {"cache_max_entries", &BlockTranslator::on_cache_integer},
            {"cache_max_response_size", &BlockTranslator::on_cache_integer},
            {"cache_vary", &BlockTranslator::on_cache_strings},
            {"cache_ignore", &BlockTranslator::on_cache_strings},
            {"replace", &BlockTranslator::on_replace},
            // headers, URL handling, status and access control
            {"header", &BlockTranslator::on_header},
            {"header_replace", &BlockTranslator::on_header},
            {"header_remove", &BlockTranslator::on_header_remove},
            {"rewrite", &BlockTranslator::on_rewrite},
            {"no_redirect_to_https", &BlockTranslator::on_inverted_flag},
            {"no_trailing_redirect", &BlockTranslator::on_inverted_flag},
            {"disable_url_sanitizer", &BlockTranslator::on_inverted_flag},
            {"status", &BlockTranslator::on_status},
            {"error_page", &BlockTranslator::on_error_page},
            {"server_administrator_email", &BlockTranslator::on_admin_email},
            {"trust_x_forwarded_for", &BlockTranslator::on_trust_x_forwarded_for},
            {"user", &BlockTranslator::on_user},
            {"block", &BlockTranslator::on_address_list},
            {"allow", &BlockTranslator::on_address_list},
            {"limit", &BlockTranslator::on_limit},
            // reverse proxy, load balancing, forward proxy, forwarded authentication
            {"proxy", &BlockTranslator::on_proxy},
            {"lb_health_check", &BlockTranslator::on_proxy_flag},
            {"lb_retry_connection", &BlockTranslator::on_proxy_flag},
            {"proxy_keepalive", &BlockTranslator::on_proxy_flag},
            {"proxy_no_verification", &BlockTranslator::on_proxy_flag},
            {"proxy_http2", &BlockTranslator::on_proxy_flag},
            {"proxy_http2_only", &BlockTranslator::on_proxy_flag},
            {"proxy_intercept_errors", &BlockTranslator::on_proxy_flag},
            {"lb_health_check_max_fails", &BlockTranslator::on_circuit_breaker_option},
            {"lb_health_check_window", &BlockTranslator::on_circuit_breaker_option},
            {"lb_algorithm", &BlockTranslator::on_proxy_text},
            {"proxy_proxy_header", &BlockTranslator::on_proxy_text},
            {"proxy_request_header", &BlockTranslator::on_proxy_request_header},
            {"proxy_request_header_replace", &BlockTranslator::on_proxy_request_header},
            {"proxy_request_header_remove", &BlockTranslator::on_proxy_request_header_remove},
            {"proxy_srv", &BlockTranslator::on_proxy_srv},
            {"proxy_concurrent_conns", &BlockTranslator::on_direct_integer},
            {"auth_to_concurrent_conns", &BlockTranslator::on_direct_integer},
            {"forward_proxy", &BlockTranslator::on_forward_proxy},
            {"forward_proxy_auth", &BlockTranslator::on_forward_proxy_auth},
            {"auth_to", &BlockTranslator::on_direct_text},
            {"auth_to_no_verification", &BlockTranslator::on_auth_to_no_verification},
            {"auth_to_copy", &BlockTranslator::on_auth_to_copy},
            // logging and OTLP
            {"log", &BlockTranslator::on_log},
            {"error_log", &BlockTranslator::on_log},
            {"log_rotate_size", &BlockTranslator::on_log_integer},
            {"log_rotate_keep", &BlockTranslator::on_log_integer},
            {"error_log_rotate_size", &BlockTranslator::on_log_integer},
            {"error_log_rotate_keep", &BlockTranslator::on_log_integer},
            {"log_format", &BlockTranslator::on_log_format},
            {"log_date_format", &BlockTranslator::on_log_date_format},
            {"log_json", &BlockTranslator::on_log_json},
            {"otlp_logs", &BlockTranslator::on_otlp_signal},
            {"otlp_metrics", &BlockTranslator::on_otlp_signal},
            {"otlp_traces", &BlockTranslator::on_otlp_signal},
            {"otlp_service_name", &BlockTranslator::on_otlp_option},
            {"otlp_no_verification", &BlockTranslator::on_otlp_option},
            // CGI, FastCGI and SCGI
            {"cgi", &BlockTranslator::on_cgi},
            {"cgi_extension", &BlockTranslator::on_gateway_extension},
            {"fcgi_extension", &BlockTranslator::on_gateway_extension},
            {"cgi_interpreter", &BlockTranslator::on_cgi_interpreter},
            {"cgi_environment", &BlockTranslator::on_gateway_environment},
            {"scgi_environment", &BlockTranslator::on_gateway_environment},
            {"fcgi_environment", &BlockTranslator::on_gateway_environment},
            {"scgi", &BlockTranslator::on_direct_text},
            {"fcgi_php", &BlockTranslator::on_direct_text},
            {"fcgi", &BlockTranslator::on_fcgi},
        };
        const auto it = kHandlers.find(node.name);
        if (it == kHandlers.end()) {
            // An unknown directive does not fail the conversion. It is recorded in both lists, and
            // its children are not looked at.
            note("Unsupported directive: " + node.name);
            warn("Directive '" + node.name + "' is not supported and was ignored.");
            return {};
        }
        return (this->*(it->second))(node);
    }

    // Block directives.

    Status on_if(const KdlNode& node) {
        const std::string* name = text_at(node, 0);
        if (name == nullptr) {
            return error(node.name + " condition must be a string name");
        }
        if (!node.children) {
            return error(node.name + " block must have children");
        }
        auto body = nested(*node.children);
        if (!body) {
            return tl::unexpected(body.error());
        }
        // The body is added only once it is fully translated, so a failure inside it leaves no
        // half-built statement behind.
        direct(with_block(directive(node.name, {str(*name)}), std::move(*body)));
        return {};
    }

    // The code is optional: `error_config 404 { ... }` gives handle_error with the value 404, and
    // without an integer the directive carries no value.
    Status on_error_config(const KdlNode& node) {
        if (!node.children) {
            return error("error_config block must have children");
        }
        auto body = nested(*node.children);
        if (!body) {
            return tl::unexpected(body.error());
        }
        std::vector<Value> values;
        if (auto code = int_at(node, 0)) {
            values.push_back(integer(*code));
        }
        direct(with_block(directive("handle_error", std::move(values)), std::move(*body)));
        return {};
    }

    // Expands a snippet in place inside a block. The checks run in this order: the snippet must
    // exist, must not be on the active stack already, and the stack must have room for one more.
    Status on_use(const KdlNode& node) {
        const std::string* name = text_at(node, 0);
        if (name == nullptr) {
            return error("snippet node must have a value");
        }
        const auto it = context_.snippets.find(*name);
        if (it == context_.snippets.end()) {
            return error("snippet not found: " + *name);
        }
        // Only snippets being expanded right now count. Using the same snippet twice, one after
        // the other, is allowed, because the guard has taken the name off again by then.
        if (contains(context_.active_snippets, *name)) {
            return error("snippet cycle: " + *name);
        }
        if (context_.active_snippets.size() >= kMaxSnippetNesting) {
            return error("snippets nest too deep: " + *name);
        }
        const std::vector<KdlNode> body = it->second;  // a later definition may replace it
        // Must be in place before nested() runs, so that a use inside the body sees this name.
        // Without it a snippet that uses itself would be expanded until the nesting limit.
        SnippetGuard guard(context_.active_snippets, *name);
        auto inserted = nested(body);
        if (!inserted) {
            return tl::unexpected(inserted.error());
        }
        // The body was translated on its own, so a section it opened, say proxy, arrives as a
        // complete statement among the direct ones and is not merged with a proxy section of this
        // block.
        for (auto& statement : inserted->statements) {
            statements_.push_back(std::move(statement));
        }
        return {};
    }

    // Conditions and locations.

    struct Queued {
        KdlNode node;
        std::shared_ptr<const std::vector<std::string>> chain;  // snippets it came through
    };

    // Builds one match block from the children. Snippets are opened through a queue and not by
    // recursion, so their depth costs no stack. Their conditions go to the end: with the children
    // `use "a"` and is_equal, the is_equal comes first and the conditions of a follow.
    Status on_condition(const KdlNode& node) {
        const std::string* name = text_at(node, 0);
        if (name == nullptr) {
            return error("condition must be a string name");
        }
        MatchBlock match;
        match.name = *name;
        std::deque<Queued> queue;
        // Direct children came through no snippet, so they share one empty chain.
        const auto root = std::make_shared<const std::vector<std::string>>();
        if (node.children) {
            for (const auto& child : *node.children) {
                queue.push_back({child, root});
            }
        }
        while (!queue.empty()) {
            // Moved out before the pop, because the front element is destroyed by it and `child`
            // below refers to the node.
            Queued item = std::move(queue.front());
            queue.pop_front();
            const KdlNode& child = item.node;
            if (child.name == "use") {
                const std::string* snippet = text_at(child, 0);
                if (snippet == nullptr) {
                    return error("use directive must have a snippet name");
                }
                const auto it = context_.snippets.find(*snippet);
                if (it == context_.snippets.end()) {
                    return error("snippet not found: " + *snippet);
                }
                // The chain catches cycles among the snippets opened here, and the context catches
                // those already being expanded around this condition. A finite set of snippets and
                // no repeats along a chain mean that the queue runs empty.
                if (contains(*item.chain, *snippet) ||
                    contains(context_.active_snippets, *snippet)) {
                    return error("snippet cycle: " + *snippet);
                }
                // Each use gets a copy extended by its own name, and the nodes of that snippet
                // share it. A single list for the whole queue would reject two sibling uses of the
                // same snippet as a cycle.
                auto chain = std::make_shared<std::vector<std::string>>(*item.chain);
                chain->push_back(*snippet);
                for (const auto& snippet_node : it->second) {
                    queue.push_back({snippet_node, chain});
                }
                continue;
            }
            if (auto r = condition_child(child, match); !r) {
                return r;
            }
        }
        direct_match(std::move(match));
        return {};
    }

    void direct_match(MatchBlock match) { statements_.push_back(Statement{std::move(match)}); }

    // "{path}" alone becomes the variable request.uri.path, while "/a" stays text. Unknown
    // placeholders are noted on the way.
    MatchOperand operand(const std::string& text) {
        return placeholder_operand(translate_placeholders(text, messages()));
    }

    static std::string address_pattern(const KdlNode& node) {
        std::string pattern = "\\b(?:";
        bool first = true;
        for (const auto& entry : node.entries) {
            if (!entry.value.is_string()) {
                continue;
            }
            // The bar goes in front of each address but the first. An index test would not do,
            // because skipped entries also count as positions.
            if (!first) {
                pattern += "|";
            }
            first = false;
            pattern += regex_escape(entry.value.string());
        }
        return pattern + ")\\b";
    }

    // The address conditions become one regular expression of the listed addresses, which
    // cannot stand for a range and which, listing nothing, matches every address: both change
    // what the condition selects, so they are reported rather than converted silently.
    void check_address_list(const KdlNode& child) {
        // Only looks and reports; address_pattern then goes through the same entries again.
        // Strings that hold a slash still count as listed addresses.
        bool any = false;
        for (const auto& entry : child.entries) {
            if (!entry.value.is_string()) {
                report("Condition '" + child.name +
                       "' has a value that is not a string, which was ignored.");
                continue;
            }
            any = true;
            if (entry.value.string().find('/') != std::string::npos) {
                report("Condition '" + child.name + "' holds the address range '" +
                       entry.value.string() +
                       "', which is matched as literal text, not as a range. Please verify "
                       "manual conversion.");
            }
        }
        if (!any) {
            report("Condition '" + child.name +
                   "' lists no address, so it is converted to a pattern that every address "
                   "matches. Please verify manual conversion.");
        }
    }

    void report(std::string text) {
        // The note takes a copy and the warning takes the original, so this order matters: after
        // the move the text must not be read.
        note(text);
        warn(std::move(text));
    }

    // Adds one condition to the match block, or a message where there is no counterpart. Errors
    // are kept for operands that are missing or not strings, where no sensible condition could be
    // built.
    Status condition_child(const KdlNode& child, MatchBlock& match) {
        const std::string& name = child.name;
        const auto add_condition = [&](MatchOperand left, MatchOperator op, MatchOperand right) {
            match.conditions.push_back(MatchCondition{std::move(left), op, std::move(right)});
        };
        if (name == "is_equal" || name == "is_not_equal") {
            const std::string* a = text_at(child, 0);
            const std::string* b = text_at(child, 1);
            if (name == "is_not_equal" && child.entries.size() < 2) {
                return error("left operand is not a string");
            }
            if (a == nullptr) {
                return error("left operand is not a string");
            }
            if (b == nullptr) {
                return error("right operand is not a string");
            }
            // Both sides may hold placeholders, so `is_equal "{method}" "GET"` compares the
            // variable request.method with the text GET.
            add_condition(operand(*a),
                          name == "is_equal" ? MatchOperator::Eq : MatchOperator::NotEq,
                          operand(*b));
            return {};
        }
        if (name == "is_regex" || name == "is_not_regex") {
            const std::string* a = text_at(child, 0);
            const std::string* p = text_at(child, 1);
            if (a == nullptr) {
                return error("left operand is not a string");
            }
            if (p == nullptr) {
                return error("right operand is not a string");
            }
            const KdlValue* ci = property(child, "case_insensitive");
            // Only an explicit boolean true turns case folding on, which is then written as the
            // "(?i)" prefix, so "^/a" becomes "(?i)^/a".
            const bool insensitive = ci != nullptr && ci->is_bool() && ci->boolean();
            std::string pattern = insensitive ? "(?i)" + *p : *p;
            // Has to be asked before the pattern is moved into the condition below. The "(?i)"
            // prefix is not one of the sequences searched for, so it does not change the answer.
            const bool backtracking = uses_backtracking_syntax(pattern);
            const bool positive = name == "is_regex";
            // Only the left side is read for placeholders. In the pattern, braces are regex
            // syntax, and a quantifier such as {2} would be taken for an unknown placeholder and
            // noted.
            add_condition(operand(*a), positive ? MatchOperator::Regex : MatchOperator::NotRegex,
                          string_operand(std::move(pattern)));
            if (backtracking) {
                note(std::string("Condition '") + (positive ? "if_regex" : "if_not_regex") +
                     "' may not work correctly, as it uses backtracking regex syntax.");
            }
            return {};
        }
        if (name == "is_remote_ip" || name == "is_not_remote_ip") {
            check_address_list(child);
            add_condition(identifier({"remote", "ip"}),
                          name == "is_remote_ip" ? MatchOperator::Regex : MatchOperator::NotRegex,
                          string_operand(address_pattern(child)));
            return {};
        }
        if (name == "is_forwarded_for" || name == "is_not_forwarded_for") {
            check_address_list(child);
            // The header variable is spelled the way placeholder_variable would spell it, lowered
            // and with underscores.
            add_condition(
                identifier({"request", "header", "x_forwarded_for"}),
                name == "is_forwarded_for" ? MatchOperator::Regex : MatchOperator::NotRegex,
                string_operand(address_pattern(child)));
            return {};
        }
        if (name == "is_language") {
            const std::string* lang = text_at(child, 0);
            if (lang == nullptr) {
                return error("right operand is not a string");
            }
            // The order is turned round here: the language is the left operand and the header the
            // right one, since the test is whether the header holds the language.
            add_condition(string_operand(*lang), MatchOperator::In,
                          identifier({"request", "header", "accept_language"}));
            return {};
        }
        if (name == "is_rego" || name == "set_constant") {
            note("Directive '" + name + "' was ignored as it is a no-op in Tarvex 3.");
            return {};
        }
        // A condition left out makes the match block select more requests than it did.
        note("Unsupported condition: " + name);
        warn("Condition '" + name + "' is not supported and was ignored.");
        return {};
    }

    // With remove_base true the block maps to a location block. Otherwise it becomes a match block
    // on the path plus an if block that refers to it by a generated name.
    Status on_location(const KdlNode& node) {
        const std::string* path = text_at(node, 0);
        if (path == nullptr) {
            return error("location condition must be a string name");
        }
        const KdlValue* remove_base = property(node, "remove_base");
        if (remove_base != nullptr && remove_base->is_bool() && remove_base->boolean()) {
            if (!node.children) {
                return error("location block must have children");
            }
            auto body = nested(*node.children);
            if (!body) {
                return tl::unexpected(body.error());
            }
            direct(with_block(directive("location", {str(*path)}), std::move(*body)));
            return {};
        }
        note("'location " + *path +
             "' (with remove_base: false) is simulated using 'if' and 'match' blocks in Tarvex 3.");
        // Fetched once and kept, because each call gives a different name and the match and the if
        // must agree.
        const std::string name = matcher_name("tarvex2__location_");
        MatchBlock match;
        match.name = name;
        // Trailing slashes go first, then the path is escaped: "/api/" gives ^/api(?:$|/), which
        // matches /api and /api/x but not /apiv2. The path "/" gives ^(?:$|/), which matches every
        // path that starts with a slash.
        match.conditions.push_back(MatchCondition{
            identifier({"request", "uri", "path"}), MatchOperator::Regex,
            string_operand("^" + regex_escape(strip_trailing_slashes(*path)) + "(?:$|/)")});
        direct_match(std::move(match));
        if (!node.children) {
            return error("location block must have children");
        }
        auto body = nested(*node.children);
        if (!body) {
            return tl::unexpected(body.error());
        }
        direct(with_block(directive("if", {str(name)}), std::move(*body)));
        return {};
    }

    Status on_wwwredirect(const KdlNode& node) {
        if (!flag(node)) {
            return {};
        }
        note("'wwwredirect' is simulated using 'if' and 'status 301' blocks in Tarvex 3.");
        const std::string name = matcher_name("tarvex2__wwwredirect_");
        MatchBlock match;
        match.name = name;
        match.conditions.push_back(MatchCondition{
            identifier({"request", "host"}), MatchOperator::NotRegex, string_operand("^www\\.")});
        direct_match(std::move(match));
        Value location{std::vector<StringPart>{
            StringPart::variable({"request", "scheme"}), StringPart::literal("://www."),
            StringPart::variable({"request", "host"}), StringPart::variable({"request", "uri"})}};
        Block status = block_of({directive("location", {std::move(location)})});
        Block body = block_of({with_block(directive("status", {integer(301)}), std::move(status))});
        direct(with_block(directive("if", {str(name)}), std::move(body)));
        return {};
    }

    // Server, protocol and TLS settings.

    Status on_default_port(const KdlNode& node) {
        // Any first value that is not an integer, or none at all, is written as false, so the
        // directive is not lost and the port is stated as off.
        const auto port = int_at(node, 0);
        direct(directive(node.name, {port ? integer(*port) : boolean(false)}));
        return {};
    }

    Status on_protocols(const KdlNode& node) {
        // Non-string entries are dropped; the directive is written even if no string is left.
        add(section("http"), directive("protocols", string_values(node)));
        return {};
    }

    // A missing duration is an error here and not a warning, so a false or null value stops the
    // conversion too.
    Status on_timeout(const KdlNode& node) {
        const auto text = duration_text(value_at(node, 0));
        if (!text) {
            return error("timeout directive must have timeout duration");
        }
        add(section("http"), directive("timeout", {str(*text)}));
        return {};
    }

    Status on_h2_integer(const KdlNode& node) {
        // An integer keeps its type and text is passed on unread, so a size given as a string
        // survives as that string.
        if (const auto n = int_at(node, 0)) {
            add(section("http"), directive(node.name, {integer(*n)}));
        } else if (const std::string* text = text_at(node, 0)) {
            add(section("http"), directive(node.name, {str(*text)}));
        } else {
            return error("HTTP/2 integer directive must have integer value");
        }
        return {};
    }

    Status on_http_flag(const KdlNode& node) {
        add(section("http"), directive(node.name, {boolean(flag(node))}));
        return {};
    }

    Status on_buffer(const KdlNode& node) {
        const auto n = int_at(node, 0);
        if (!n) {
            return error("Invalid value for buffer size");
        }
        add(section("http"), directive(node.name, {integer(*n)}));
        return {};
    }

    // Goes to the tcp section together with the socket buffer sizes, which is shared by the whole
    // block.
    Status on_listen_ip(const KdlNode& node) {
        const std::string* text = text_at(node, 0);
        if (text == nullptr) {
            return error("listen_ip directive must have a string value");
        }
        add(section("tcp"), directive("listen_ip", {str(*text)}));
        return {};
    }

    Status on_tcp_buffer(const KdlNode& node) {
        const auto n = int_at(node, 0);
        if (!n) {
            return error(node.name + " directive must have a buffer size");
        }
        // The direction is in the directive name, and the new names are shorter: tcp_send_buffer
        // becomes send_buf and the other one recv_buf.
        add(section("tcp"),
            directive(node.name == "tcp_send_buffer" ? "send_buf" : "recv_buf", {integer(*n)}));
        return {};
    }

    Status on_io_uring(const KdlNode& node) {
        add(section("runtime"), directive("io_uring", {boolean(flag(node))}));
        return {};
    }

    // Written as a statement of its own, apart from the tls section that the other TLS directives
    // fill. The provider, certificate and key are given only if both paths are strings; otherwise
    // the block is empty.
    Status on_tls(const KdlNode& node) {
        const std::string* cert = text_at(node, 0);
        const std::string* key = text_at(node, 1);
        Block block;
        if (cert != nullptr && key != nullptr) {
            block = block_of({directive("provider", {str("manual")}),
                              directive("cert", {str(*cert)}), directive("key", {str(*key)})});
        }
        direct(with_block(directive("tls"), std::move(block)));
        return {};
    }

    // Only names the provider. The other auto_tls directives add to the same section by
    // themselves, before or after this one.
    Status on_auto_tls(const KdlNode& node) {
        if (flag(node)) {
            add(section("tls"), directive("provider", {str("acme")}));
        }
        return {};
    }

    // Takes off the prefix, since the tls section already says it: "auto_tls_contact" becomes
    // "contact" and "tls_min_version" becomes "min_version". The two prefixes start differently,
    // so no name fits both.
    static std::string tls_option_name(const std::string& old_name) {
        if (old_name.starts_with("auto_tls_")) {
            return old_name.substr(9);
        }
        if (old_name.starts_with("tls_")) {
            return old_name.substr(4);
        }
        return old_name;
    }

    Status on_tls_text(const KdlNode& node) {
        if (const std::string* text = text_at(node, 0)) {
            add(section("tls"), directive(tls_option_name(node.name), {str(*text)}));
            return {};
        }
        return ignored(node);
    }

    // Two old directives meet here. A string is taken as the directory address itself, and a
    // boolean picks one of the two constants: true the production one, false the staging one.
    Status on_tls_directory(const KdlNode& node) {
        const KdlValue* v = value_at(node, 0);
        if (v == nullptr) {
            return ignored(node);
        }
        if (v->is_string()) {
            add(section("tls"), directive("directory", {str(v->string())}));
        } else if (v->is_bool()) {
            add(section("tls"),
                directive("directory", {str(v->boolean() ? kAcmeProduction : kAcmeStaging)}));
        } else {
            return ignored(node);
        }
        return {};
    }

    Status on_tls_pair(const KdlNode& node) {
        const std::string* a = text_at(node, 0);
        const std::string* b = text_at(node, 1);
        if (a != nullptr && b != nullptr) {
            // Both parts are needed, so one alone is reported as ignored and not half written.
            add(section("tls"),
                directive(node.name == "auto_tls_eab" ? "eab" : "save", {str(*a), str(*b)}));
            return {};
        }
        return ignored(node);
    }

    Status on_tls_loose(const KdlNode& node) {
        // loose_value fails only for a node with no entries, so that is the one case in which a
        // warning is given.
        if (auto v = loose_value(node)) {
            add(section("tls"), directive(tls_option_name(node.name), {std::move(*v)}));
            return {};
        }
        return ignored(node);
    }

    // The kind of the value decides what is written: a boolean sets client_auth, while a string is
    // put in client_auth_ca and leaves client_auth unwritten.
    Status on_tls_client_certificate(const KdlNode& node) {
        const KdlValue* v = value_at(node, 0);
        if (v != nullptr && v->is_bool()) {
            add(section("tls"), directive("client_auth", {boolean(v->boolean())}));
        } else if (v != nullptr && v->is_string()) {
            add(section("tls"), directive("client_auth_ca", {str(v->string())}));
        } else {
            return ignored(node);
        }
        return {};
    }

    // Unlike the switches that write nothing when off, this one states the value both ways,
    // because the option sits in a block as `enabled`.
    Status on_ocsp_stapling(const KdlNode& node) {
        add(section("tls"),
            with_block(directive("ocsp"), block_of({directive("enabled", {boolean(flag(node))})})));
        return {};
    }

    // The empty block is the whole setting; an off switch adds nothing and does not open the tls
    // section either.
    Status on_session_tickets(const KdlNode& node) {
        if (flag(node)) {
            add(section("tls"), with_block(directive("ticket_keys"), Block{}));
        }
        return {};
    }

    // Static files, caching, compression and replacement.

    Status on_root(const KdlNode& node) {
        if (const std::string* path = text_at(node, 0)) {
            direct(directive("root", {str(*path)}));
        } else {
            warn("Directive 'root' was ignored because it is missing a path.");
        }
        return {};
    }

    // For directives whose name and list of strings carry over unchanged. The statement is written
    // even when the list is empty.
    Status on_direct_strings(const KdlNode& node) {
        direct(directive(node.name, string_values(node)));
        return {};
    }

    // For switches that keep their name. Both states are written out, so `etag #false` stays
    // visible in the result as false.
    Status on_direct_flag(const KdlNode& node) {
        direct(directive(node.name, {boolean(flag(node))}));
        return {};
    }

    // For directives with one text value and an unchanged name. Further entries of the node are
    // not read.
    Status on_direct_text(const KdlNode& node) {
        if (const std::string* text = text_at(node, 0)) {
            direct(directive(node.name, {str(*text)}));
            return {};
        }
        return ignored(node);
    }

    Status on_mime_type(const KdlNode& node) {
        const std::string* ext = text_at(node, 0);
        const std::string* type = text_at(node, 1);
        if (ext != nullptr && type != nullptr) {
            direct(directive("mime_type", {str(*ext), str(*type)}));
            return {};
        }
        return ignored(node);
    }

    // On opens the cache section, so that it is written even without any option. Off is a direct
    // statement with the value false, since a section alone could not say so.
    Status on_cache(const KdlNode& node) {
        if (flag(node)) {
            section("cache");
        } else {
            direct(directive("cache", {boolean(false)}));
        }
        return {};
    }

    Status on_cache_integer(const KdlNode& node) {
        if (const auto n = int_at(node, 0)) {
            // Cuts the six characters of "cache_", so "cache_max_entries" becomes "max_entries"
            // inside the cache section.
            add(section("cache"), directive(node.name.substr(6), {integer(*n)}));
            return {};
        }
        return ignored(node);
    }

    Status on_cache_strings(const KdlNode& node) {
        add(section("cache"), directive(node.name.substr(6), string_values(node)));
        return {};
    }

    // The first two entries are the text to find and the text to put in its place. They are not
    // read for placeholders.
    Status on_replace(const KdlNode& node) {
        const std::string* search = text_at(node, 0);
        const std::string* replacement = text_at(node, 1);
        if (search == nullptr || replacement == nullptr) {
            return ignored(node);
        }
        Directive d = directive("replace", {str(*search), str(*replacement)});
        const KdlValue* once = property(node, "once");
        // A child is added only for an explicit false. A missing or true `once` gives the
        // directive without a block.
        if (once != nullptr && once->is_bool() && !once->boolean()) {
            d.children = block_of({directive("once", {boolean(false)})});
        }
        direct(std::move(d));
        return {};
    }

    // Headers, URL handling, status and access control.

    Status on_header(const KdlNode& node) {
        const std::string* name = text_at(node, 0);
        const std::string* value = text_at(node, 1);
        if (name == nullptr || value == nullptr) {
            warn("Directive '" + node.name +
                 "' was ignored because it is missing a name or value.");
            return {};
        }
        direct(directive("header", {str(*name), translate_placeholders(*value, messages())}));
        return {};
    }

    Status on_header_remove(const KdlNode& node) {
        if (const std::string* name = text_at(node, 0)) {
            // Removal has no directive of its own: it is a header whose name starts with a minus,
            // so "Server" becomes "-Server".
            direct(directive("header", {str("-" + *name)}));
            return {};
        }
        return ignored(node);
    }

    Status on_rewrite(const KdlNode& node) {
        const std::string* regex = text_at(node, 0);
        const std::string* replacement = text_at(node, 1);
        if (regex == nullptr || replacement == nullptr) {
            return ignored(node);
        }
        // The pattern is kept either way; the note only asks for a look at it.
        if (uses_backtracking_syntax(*regex)) {
            note(
                "Directive 'rewrite' may not work correctly, as it uses backtracking regex "
                "syntax.");
        }
        Directive d = directive("rewrite", {str(*regex), str(*replacement)});
        Block options;
        // From the third entry on, each named boolean is copied under its own name, without a list
        // of known options. Named values of other kinds are skipped.
        for (std::size_t i = 2; i < node.entries.size(); ++i) {
            const KdlEntry& entry = node.entries[i];
            if (entry.name && entry.value.is_bool()) {
                add(options, directive(*entry.name, {boolean(entry.value.boolean())}));
            }
        }
        // The block is attached only if an option was found, so a plain rewrite stays on one line
        // without empty braces.
        if (!options.statements.empty()) {
            d.children = std::move(options);
        }
        direct(std::move(d));
        return {};
    }

    // The old names say what is switched off and the new ones what is switched on, so the value is
    // turned round: a bare no_redirect_to_https becomes `https_redirect` with false.
    Status on_inverted_flag(const KdlNode& node) {
        static const std::unordered_map<std::string_view, std::string_view> kNames = {
            {"no_redirect_to_https", "https_redirect"},
            {"no_trailing_redirect", "trailing_slash_redirect"},
            {"disable_url_sanitizer", "url_sanitize"},
        };
        // at() throws for a name outside this map, so a directive sent to this handler in
        // kHandlers must also have an entry here.
        direct(directive(kNames.at(node.name), {boolean(!flag(node))}));
        return {};
    }

    Status on_status(const KdlNode& node) {
        const auto code = int_at(node, 0);
        if (!code) {
            return error("status code must be an integer");
        }
        // A 401 asked for Basic authentication, which the status directive does not carry over.
        // Nothing is written for it, and both lists get a message so that the gap is seen.
        if (*code == 401) {
            note(
                "Manual review recommended for 'status 401' (Basic Auth). Tarvex 3 uses a "
                "different approach for authentication.");
            warn(
                "Directive 'status 401' was detected but automatic conversion is incomplete. "
                "Manual configuration is required.");
            return {};
        }
        Block block;
        // Entry 0 is the code, so the options start at 1. Unnamed entries, non-strings and names
        // not listed below are passed over.
        for (std::size_t i = 1; i < node.entries.size(); ++i) {
            const KdlEntry& entry = node.entries[i];
            if (!entry.name || !entry.value.is_string()) {
                continue;
            }
            const std::string& text = entry.value.string();
            if (*entry.name == "url" || *entry.name == "body") {
                add(block, directive(*entry.name, {str(text)}));
            } else if (*entry.name == "regex") {
                add(block, directive("regex", {str(text)}));
                if (uses_backtracking_syntax(text)) {
                    note(
                        "Directive 'status' may not work correctly, as it uses backtracking regex "
                        "syntax.");
                }
            } else if (*entry.name == "location") {
                // Of the four options only location is read for placeholders; url, body and regex
                // are written as they stand.
                add(block, directive("location", {translate_placeholders(text, messages())}));
            }
        }
        direct(with_block(directive("status", {integer(*code)}), std::move(block)));
        return {};
    }

    Status on_error_page(const KdlNode& node) {
        const auto code = int_at(node, 0);
        const std::string* path = text_at(node, 1);
        if (code && path != nullptr) {
            direct(directive("error_page", {integer(*code), str(*path)}));
            return {};
        }
        return ignored(node);
    }

    // Only the name changes, to admin_email; the address is passed on unread.
    Status on_admin_email(const KdlNode& node) {
        if (const std::string* text = text_at(node, 0)) {
            direct(directive("admin_email", {str(*text)}));
            return {};
        }
        return ignored(node);
    }

    Status on_trust_x_forwarded_for(const KdlNode& node) {
        if (flag(node)) {
            direct(with_block(directive("client_ip_from_header", {str("x-forwarded-for")}),
                              block_of({directive("trusted_proxy", {str("0.0.0.0/0")})})));
        }
        return {};
    }

    Status on_user(const KdlNode& node) {
        const std::string* name = text_at(node, 0);
        const std::string* hash = text_at(node, 1);
        if (name != nullptr && hash != nullptr) {
            // Each user directive adds a `users` block of its own with one entry, named after the
            // user and holding the hash. All of them sit in one basic_auth section.
            add(section("basic_auth"),
                with_block(directive("users"), block_of({directive(*name, {str(*hash)})})));
            return {};
        }
        return ignored(node);
    }

    Status on_address_list(const KdlNode& node) {
        // Taken as a list first, so that an empty result can be told from a short one: nothing
        // usable is reported as ignored, while a partly usable list is written with a warning.
        auto values = string_values(node);
        if (values.empty()) {
            return ignored(node);
        }
        if (values.size() != node.entries.size()) {
            warn("Directive '" + node.name +
                 "' has a value that is not a string, which was ignored.");
        }
        for (auto& value : values) {
            direct(directive(node.name, {std::move(value)}));
        }
        return {};
    }

    // Off is written as `rate_limit` with false. On gives a block with the numbers that were
    // found, which may be empty.
    Status on_limit(const KdlNode& node) {
        if (!flag(node)) {
            direct(directive("rate_limit", {boolean(false)}));
            return {};
        }
        Block block;
        for (std::string_view name : {"rate", "burst"}) {
            const KdlValue* v = property(node, name);
            if (v != nullptr && v->is_integer()) {
                // Whole numbers are turned into floating ones, so rate=10 and rate=10.0 give the
                // same result. The order is rate, then burst, whatever the order in the source.
                add(block, directive(name, {floating(static_cast<double>(v->integer()))}));
            } else if (v != nullptr && v->is_float()) {
                add(block, directive(name, {floating(v->floating())}));
            }
        }
        direct(with_block(directive("rate_limit"), std::move(block)));
        return {};
    }

    // Reverse proxy, load balancing, forward proxy and forwarded authentication.

    static std::string proxy_option_name(const std::string& old_name) {
        if (old_name.starts_with("proxy_")) {
            return old_name.substr(6);
        }
        if (old_name.starts_with("lb_")) {
            return old_name.substr(3);
        }
        return old_name;
    }

    Status on_proxy(const KdlNode& node) {
        // The reference stays good through this handler because no other section is opened in it.
        Block& proxy = section("proxy");
        if (const std::string* url = text_at(node, 0)) {
            add(proxy, directive("upstream", {str(*url)}));
        } else {
            warn("Directive 'proxy' was ignored because it is missing a target.");
        }
        for (std::size_t i = 1; i < node.entries.size(); ++i) {
            const KdlEntry& entry = node.entries[i];
            if (!entry.name) {
                continue;
            }
            if (*entry.name == "idle_timeout" && entry.value.is_integer()) {
                // The number is already in milliseconds and is written with that unit, so 60000
                // becomes "60000ms". This differs from duration_text, which writes seconds.
                add(proxy,
                    directive("idle_timeout", {str(std::to_string(entry.value.integer()) + "ms")}));
            } else if (*entry.name == "limit" && entry.value.is_integer()) {
                add(proxy, directive("limit", {integer(entry.value.integer())}));
            } else if (*entry.name == "unix" && entry.value.is_string()) {
                // The socket path becomes the child `unix` of an upstream of its own, whose
                // address is the fixed name kUnixUpstream.
                add(proxy, with_block(directive("upstream", {str(kUnixUpstream)}),
                                      block_of({directive("unix", {str(entry.value.string())})})));
            }
        }
        return {};
    }

    Status on_proxy_flag(const KdlNode& node) {
        // lb_health_check is the one name here that changes beyond its prefix. It must give
        // circuit_breaker, the name on_circuit_breaker_option searches for.
        const std::string name =
            node.name == "lb_health_check" ? "circuit_breaker" : proxy_option_name(node.name);
        add(section("proxy"), directive(name, {boolean(flag(node))}));
        return {};
    }

    // Puts the limits of the health check inside the circuit_breaker directive. The first one in
    // the proxy section is used, whether lb_health_check or an earlier limit made it, so max fails
    // 3 and window 5000 end in one block as max_fails 3 and window "5000ms".
    Status on_circuit_breaker_option(const KdlNode& node) {
        const auto n = int_at(node, 0);
        if (!n) {
            return ignored(node);
        }
        Block& proxy = section("proxy");
        Directive* target = nullptr;
        for (auto& statement : proxy.statements) {
            auto* d = std::get_if<Directive>(&statement.node);
            if (d != nullptr && d->name == "circuit_breaker") {
                target = d;
                break;
            }
        }
        if (target == nullptr) {
            add(proxy, directive("circuit_breaker"));
            // Taken only after the push, since adding a statement may move the others. From here
            // on nothing is added to proxy.statements, so the pointer stays good.
            target = &std::get<Directive>(proxy.statements.back().node);
        }
        // The directive may come from on_proxy_flag with just a boolean value. It keeps that value
        // and gains a block.
        if (!target->children) {
            target->children = Block{};
        }
        if (node.name == "lb_health_check_max_fails") {
            add(*target->children, directive("max_fails", {integer(*n)}));
        } else {
            add(*target->children, directive("window", {str(std::to_string(*n) + "ms")}));
        }
        return {};
    }

    Status on_proxy_text(const KdlNode& node) {
        if (const std::string* text = text_at(node, 0)) {
            add(section("proxy"), directive(proxy_option_name(node.name), {str(*text)}));
            return {};
        }
        return ignored(node);
    }

    Status on_proxy_request_header(const KdlNode& node) {
        const std::string* name = text_at(node, 0);
        const std::string* value = text_at(node, 1);
        if (name == nullptr || value == nullptr) {
            return ignored(node);
        }
        // The sign in front of the name tells the operations apart: "+X" for proxy_request_header,
        // the bare name for the replacing form, and "-X" in the removing handler below.
        const std::string header = node.name == "proxy_request_header" ? "+" + *name : *name;
        add(section("proxy"),
            directive("request_header", {str(header), translate_placeholders(*value, messages())}));
        return {};
    }

    Status on_proxy_request_header_remove(const KdlNode& node) {
        if (const std::string* name = text_at(node, 0)) {
            add(section("proxy"), directive("request_header", {str("-" + *name)}));
            return {};
        }
        return ignored(node);
    }

    Status on_proxy_srv(const KdlNode& node) {
        if (const std::string* text = text_at(node, 0)) {
            // Written as a proxy statement of its own and not into the proxy section, so it stands
            // apart from upstreams given by on_proxy.
            direct(with_block(directive("proxy"), block_of({directive("srv", {str(*text)})})));
            return {};
        }
        return ignored(node);
    }

    // For limits whose name stays the same at block level. An integer is needed; anything else is
    // reported and left out.
    Status on_direct_integer(const KdlNode& node) {
        if (const auto n = int_at(node, 0)) {
            direct(directive(node.name, {integer(*n)}));
            return {};
        }
        return ignored(node);
    }

    // Off is written as false. On always gives a block, which stays empty if the node has no
    // children.
    Status on_forward_proxy(const KdlNode& node) {
        if (!flag(node)) {
            direct(directive("forward_proxy", {boolean(false)}));
            return {};
        }
        Block block;
        if (node.children) {
            for (const KdlNode& child : *node.children) {
                // Children are read here directly and not through nested(), because these two
                // names mean something only inside forward_proxy and have no entry in kHandlers.
                if (child.name == "allow_domains") {
                    add(block, directive("allow_domains", string_values(child)));
                } else if (child.name == "allow_ports") {
                    std::vector<Value> ports;
                    for (const auto& entry : child.entries) {
                        // Ports must be integers; an entry of another kind is left out of the
                        // list.
                        if (entry.value.is_integer()) {
                            ports.push_back(integer(entry.value.integer()));
                        }
                    }
                    add(block, directive("allow_ports", std::move(ports)));
                }
            }
        }
        direct(with_block(directive("forward_proxy"), std::move(block)));
        return {};
    }

    Status on_forward_proxy_auth(const KdlNode& node) {
        Block block;
        // Copies the named strings after the first entry under their own names, without checking
        // them against a list.
        for (std::size_t i = 1; i < node.entries.size(); ++i) {
            const KdlEntry& entry = node.entries[i];
            if (entry.name && entry.value.is_string()) {
                add(block, directive(*entry.name, {str(entry.value.string())}));
            }
        }
        direct(with_block(directive("basic_auth"), std::move(block)));
        return {};
    }

    // Written as an auth_to block without a target, separate from the auth_to directive with the
    // address that on_direct_text writes. on_auth_to_copy does the same for the headers to copy.
    Status on_auth_to_no_verification(const KdlNode& node) {
        direct(with_block(directive("auth_to"),
                          block_of({directive("no_verification", {boolean(flag(node))})})));
        return {};
    }

    Status on_auth_to_copy(const KdlNode& node) {
        direct(
            with_block(directive("auth_to"), block_of({directive("copy", string_values(node))})));
        return {};
    }

    // Logging and OTLP.

    Status on_log(const KdlNode& node) {
        const std::string* path = text_at(node, 0);
        if (path == nullptr) {
            return ignored(node);
        }
        // The same steps serve both logs. The provider line is what makes run() write the block at
        // all, so a path is needed before any other log option has an effect.
        Block& target = node.name == "log" ? access_log_ : error_log_;
        add(target, directive("provider", {str("file")}));
        add(target, directive(node.name == "log" ? "access_log" : "error_log", {str(*path)}));
        return {};
    }

    Status on_log_integer(const KdlNode& node) {
        const auto n = int_at(node, 0);
        if (!n) {
            return ignored(node);
        }
        // The new names say which log they belong to. Error names already do and stay, while
        // "log_rotate_size" becomes "access_log_rotate_size".
        if (node.name.starts_with("error_")) {
            add(error_log_, directive(node.name, {integer(*n)}));
        } else {
            add(access_log_, directive("access_" + node.name, {integer(*n)}));
        }
        return {};
    }

    // The pattern goes to both the access log and OTLP, since either may turn out to have a
    // provider. The one without is dropped in run().
    Status on_log_format(const KdlNode& node) {
        const std::string* format = text_at(node, 0);
        if (format == nullptr) {
            return ignored(node);
        }
        // Uses the date format known at this point. If it is set only later, on_log_date_format
        // corrects the pattern.
        const std::string pattern = translate_access_pattern(*format, date_format_);
        add(access_log_, directive("access_pattern", {str(pattern)}));
        add(otlp_, directive("access_pattern", {str(pattern)}));
        return {};
    }

    // Works whichever of the two directives comes first. The format is kept for patterns still to
    // come, and patterns already stored are changed: with "%Y", "%client_ip %t" becomes
    // "%client_ip %{%Y}t".
    Status on_log_date_format(const KdlNode& node) {
        const std::string* format = text_at(node, 0);
        if (format == nullptr) {
            return ignored(node);
        }
        date_format_ = *format;
        const std::string field = "%{" + *format + "}t";
        for (Block* block : {&access_log_, &otlp_}) {
            for (auto& statement : block->statements) {
                auto* d = std::get_if<Directive>(&statement.node);
                // Only access patterns are touched; file paths and field values in the same blocks
                // may contain "%t" as plain text.
                if (d == nullptr || d->name != "access_pattern") {
                    continue;
                }
                for (auto& value : d->values) {
                    if (auto* text = std::get_if<std::string>(&value.value)) {
                        replace_all(*text, "%t", field);
                    }
                }
            }
        }
        return {};
    }

    // Named strings become extra fields, each with its name and value. As with the format, both
    // blocks get them because the provider may not be known yet.
    Status on_log_json(const KdlNode& node) {
        for (Block* block : {&access_log_, &otlp_}) {
            add(*block, directive("format", {str("json")}));
            for (const auto& entry : node.entries) {
                if (entry.name && entry.value.is_string()) {
                    add(*block, directive("field", {str(*entry.name), str(entry.value.string())}));
                }
            }
        }
        return {};
    }

    Status on_otlp_signal(const KdlNode& node) {
        const std::string* url = text_at(node, 0);
        if (url == nullptr) {
            return ignored(node);
        }
        // Logs, metrics and traces share one OTLP block, so the provider is named only by the
        // first signal with an address.
        if (!has_provider(otlp_)) {
            add(otlp_, directive("provider", {str("otlp")}));
        }
        Block options;
        for (std::string_view name : {"protocol", "authorization"}) {
            const KdlValue* v = property(node, name);
            if (v != nullptr && v->is_string()) {
                add(options, directive(name, {str(v->string())}));
            }
        }
        // Five characters are cut, so "otlp_logs" becomes "logs". The block of options is attached
        // even when neither protocol nor authorization is given.
        add(otlp_, with_block(directive(node.name.substr(5), {str(*url)}), std::move(options)));
        return {};
    }

    // Needs no signal to be set yet, but without one the OTLP block has no provider and the option
    // is not written.
    Status on_otlp_option(const KdlNode& node) {
        if (auto v = loose_value(node)) {
            add(otlp_, directive(node.name.substr(5), {std::move(*v)}));
            return {};
        }
        return ignored(node);
    }

    // CGI, FastCGI and SCGI.

    Status on_cgi(const KdlNode& node) {
        if (flag(node)) {
            direct(with_block(directive("cgi"), Block{}));
        }
        return {};
    }

    Status on_gateway_extension(const KdlNode& node) {
        // The part before the underscore is the section: "cgi_extension" goes to cgi and
        // "fcgi_extension" to fcgi. The section is opened even if no string follows.
        Block& target = section(node.name.substr(0, node.name.find('_')));
        // One directive per extension, so each stays a single value.
        for (auto& value : string_values(node)) {
            add(target, directive("extension", {std::move(value)}));
        }
        return {};
    }

    Status on_cgi_interpreter(const KdlNode& node) {
        std::vector<Value> values;
        for (const auto& entry : node.entries) {
            // A non-string entry becomes false and is not skipped, so each value keeps its
            // position after the extension.
            values.push_back(entry.value.is_string() ? str(entry.value.string()) : boolean(false));
        }
        add(section("cgi"), directive("interpreter", std::move(values)));
        return {};
    }

    Status on_gateway_environment(const KdlNode& node) {
        const std::string* name = text_at(node, 0);
        const std::string* value = text_at(node, 1);
        if (name == nullptr || value == nullptr) {
            warn("Directive '" + node.name +
                 "' was ignored because it is missing a name or value.");
            return {};
        }
        // Takes the 12 characters of "_environment" off the end, which leaves cgi, scgi or fcgi as
        // the section. Handlers for names with another ending cannot share this line.
        add(section(node.name.substr(0, node.name.size() - 12)),
            directive("environment", {str(*name), str(*value)}));
        return {};
    }

    Status on_fcgi(const KdlNode& node) {
        Block block;
        if (const std::string* url = text_at(node, 0)) {
            add(block, directive("backend", {str(*url)}));
        }
        const KdlValue* pass = property(node, "pass");
        // `pass` is written in every case, as true unless the property is a boolean that says
        // otherwise. The default is thus visible in the result.
        add(block, directive("pass", {boolean(pass != nullptr && pass->is_bool() ? pass->boolean()
                                                                                 : true)}));
        direct(with_block(directive("fcgi"), std::move(block)));
        return {};
    }
};

// Reads a decimal port from 0 to 65535 and leaves `port` alone if it fails. A single leading plus
// is accepted, so "+80" gives 80, while signs elsewhere, blanks and empty text are refused.
bool parse_port(std::string_view text, std::uint16_t& port) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // With at most five digits the number cannot pass 99999, so the sum below fits in 32 bits and
    // one range check at the end is enough.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(n);
    return true;
}

// Takes an address such as [::1] without its brackets. Three characters are the least that leave
// something between them, and a percent sign is refused because a zone is no part of a host
// pattern.
std::optional<boost::asio::ip::address_v6> bracketed_ipv6(std::string_view text) {
    if (text.size() < 3 || text.front() != '[' || text.back() != ']' ||
        text.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    // The overload with an error code is used because text that is no address is an ordinary case
    // here and not worth an exception.
    boost::system::error_code ec;
    auto address =
        boost::asio::ip::make_address_v6(std::string(text.substr(1, text.size() - 2)), ec);
    if (ec) {
        return std::nullopt;
    }
    return address;
}

}  // namespace

Value translate_placeholders(std::string_view text, ConversionMessages& messages) {
    std::vector<StringPart> parts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) {
            parts.push_back(StringPart::literal(std::string(text.substr(pos))));
            break;
        }
        const std::size_t close = text.find('}', open + 1);
        // An opening brace without a closing one is ordinary text, so everything from the current
        // position on is kept as it is.
        if (close == std::string_view::npos) {
            parts.push_back(StringPart::literal(std::string(text.substr(pos))));
            break;
        }
        // Skips the empty literal that would otherwise stand before a placeholder at the start or
        // right after another one.
        if (open > pos) {
            parts.push_back(StringPart::literal(std::string(text.substr(pos, open - pos))));
        }
        const std::string_view name = text.substr(open + 1, close - open - 1);
        if (auto variable = placeholder_variable(name)) {
            parts.push_back(StringPart::variable(split_dots(*variable)));
        } else {
            messages.notes.push_back(
                "Unknown placeholder {" + std::string(name) +
                "} was ignored or kept as-is. Please verify manual conversion.");
            // The braces are put back, so an unknown placeholder comes out exactly as it went in
            // and the note is the only trace.
            parts.push_back(StringPart::literal("{" + std::string(name) + "}"));
        }
        pos = close + 1;
    }
    // Only an empty text gets here without parts, because each round of the loop adds at least
    // one.
    if (parts.empty()) {
        return str("");
    }
    // Text without a known placeholder is a plain string, however many pieces it was read in;
    // as one, the printer can keep a "{{" in it from reading back as an interpolation.
    if (std::all_of(parts.begin(), parts.end(),
                    [](const StringPart& p) { return p.is_literal(); })) {
        std::string joined;
        for (const auto& part : parts) {
            joined += std::get<StringPart::Literal>(part.part).text;
        }
        return str(std::move(joined));
    }
    return Value{std::move(parts)};
}

// Expects a value made by translate_placeholders: a string or a list of parts. Any other kind
// makes std::get throw.
MatchOperand placeholder_operand(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value.value)) {
        return string_operand(*text);
    }
    const auto& parts = std::get<std::vector<StringPart>>(value.value);
    // A lone variable becomes an identifier, so that its value is compared. As a string operand it
    // would be just text.
    if (parts.size() == 1 && !parts.front().is_literal()) {
        return identifier(std::get<StringPart::Variable>(parts.front().part).labels);
    }
    std::string joined;
    for (const auto& part : parts) {
        // In a mixed value each part is written as text, variables in the printer's own
        // interpolation form, and the joined result is one string operand.
        joined += tarvexconf::interpolation_part_text(part);
    }
    return string_operand(std::move(joined));
}

// Rewrites the fields of a log pattern: "{client_ip} {status_code}" becomes "%client_ip %status".
// An unknown field is left out without a message, unlike in translate_placeholders, which keeps
// it.
std::string translate_access_pattern(std::string_view text,
                                     const std::optional<std::string>& date_format) {
    // One pass that appends: replacing the fields in place moved the rest of the text for each.
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find('{', pos);
        // Without an opening brace, `close` takes over npos, so the one test below covers both a
        // missing opening and a missing closing brace.
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, open - pos));
        if (auto field = access_field(text.substr(open + 1, close - open - 1), date_format)) {
            out.append(*field);
        }
        pos = close + 1;
    }
}

// A search for telltale sequences and not a parse of the pattern. It is broad: "(?<" is found in a
// named group as well as in a lookbehind. A hit only leads to a note, so the pattern itself is not
// affected.
bool uses_backtracking_syntax(std::string_view text) {
    if (text.find("(?=") != std::string_view::npos || text.find("(?<") != std::string_view::npos ||
        text.find("(?!") != std::string_view::npos) {
        return true;
    }
    // Looks for a backslash followed by a digit, as in "(a)\1". Writing the bound as i + 1 <
    // size() keeps it right for an empty text, where size() - 1 would wrap round to a huge number.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\\' && text[i + 1] >= '0' && text[i + 1] <= '9') {
            return true;
        }
    }
    return false;
}

// Puts a backslash before each character of the list, so that the text matches only itself:
// "a.b-c" becomes "a\.b\-c". The slash is not in the list, so paths stay readable.
std::string regex_escape(std::string_view text) {
    static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (kSpecial.find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// The way in for one block. The context must outlive the call and keeps the messages and snippet
// stack for the next one.
Converted<Block> translate_block(const std::vector<KdlNode>& nodes, ConversionContext& context) {
    return BlockTranslator(context).run(nodes);
}

// Splits a block name at its commas into host patterns: "example.com:8080,*" gives the name
// example.com on port 8080 and a pattern for any host. There is one pattern per piece, so an empty
// name still gives one, for any host.
std::vector<tarvexconf::HostPattern> host_patterns(std::string_view name) {
    std::vector<tarvexconf::HostPattern> patterns;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = name.find(',', start);
        std::string_view piece = name.substr(start, comma - start);
        tarvexconf::HostPattern pattern;
        const std::size_t colon = piece.rfind(':');
        std::uint16_t port = 0;
        // The port is taken off first, so the address checks see only the host. The last colon
        // counts, and only if a valid port follows: "[::1]:8080" gives port 8080, while in "[::1]"
        // the rest "1]" is no number and nothing is cut.
        if (colon != std::string_view::npos && parse_port(piece.substr(colon + 1), port)) {
            pattern.port = port;
            piece = piece.substr(0, colon);
        }
        boost::system::error_code ec;
        // An empty piece here can also come from ":80", which then means any host on port 80.
        if (piece.empty() || piece == "*") {
            pattern.target.target = tarvexconf::HostTarget::Any{};
        } else if (auto v4 = boost::asio::ip::make_address_v4(std::string(piece), ec); !ec) {
            pattern.target.target = boost::asio::ip::address(v4);
        } else if (auto v6 = boost::asio::ip::make_address_v6(std::string(piece), ec);
                   !ec && piece.find('%') == std::string_view::npos) {
            pattern.target.target = boost::asio::ip::address(v6);
        } else if (auto bracketed = bracketed_ipv6(piece)) {
            // [::1] as a name prints the same but is no valid host label to the server.
            pattern.target.target = boost::asio::ip::address(*bracketed);
        } else {
            // Dots at both ends are dropped, so "example.com." and ".example.com" both give the
            // labels example and com, with no empty label at either end.
            while (!piece.empty() && piece.front() == '.') {
                piece.remove_prefix(1);
            }
            while (!piece.empty() && piece.back() == '.') {
                piece.remove_suffix(1);
            }
            pattern.target.target = tarvexconf::HostTarget::Name{split_dots(piece)};
        }
        patterns.push_back(std::move(pattern));
        if (comma == std::string_view::npos) {
            return patterns;
        }
        start = comma + 1;
    }
}

// Goes through the top level in order and calls itself for included files and snippet bodies. With
// a sink each statement is handed over as soon as it is ready, so those delivered before a later
// error stay delivered. Without one they are collected and returned.
Converted<std::vector<Statement>> load_kdl_nodes(const std::vector<KdlNode>& nodes,
                                                 ConversionContext& context,
                                                 const StatementSink& sink) {
    std::vector<Statement> statements;
    // Adds what an inner call returned. With a sink that list is empty, since the inner call has
    // handed its statements over already.
    const auto append = [&](std::vector<Statement>& more) {
        for (auto& s : more) {
            statements.push_back(std::move(s));
        }
    };
    // The single place where a finished block leaves this function, so the choice between sink and
    // list is made once.
    const auto emit = [&](Statement statement) {
        if (sink) {
            sink(std::move(statement));
        } else {
            statements.push_back(std::move(statement));
        }
    };
    for (const KdlNode& node : nodes) {
        if (node.name == "include") {
            const std::string* pattern = text_at(node, 0);
            if (pattern == nullptr) {
                return tl::unexpected(std::string("include node must have a value"));
            }
            auto paths = expand_glob(*pattern);
            // A malformed pattern and a failure to read are told apart in the message; both stop
            // the load.
            if (!paths) {
                if (paths.error().kind == GlobError::Kind::Pattern) {
                    return tl::unexpected("can't parse glob pattern: " + paths.error().message);
                }
                return tl::unexpected("can't read file: " + paths.error().message);
            }
            for (const auto& path : *paths) {
                std::error_code ec;
                // The path is made absolute and its links resolved, so that one file reached by
                // two spellings is recognised as the same. If that fails, the path as given is
                // compared instead.
                auto identity =
                    std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
                if (ec) {
                    identity = path;
                }
                // Only files still open above this one count, so including a file twice in a row
                // is allowed and gives its statements twice.
                if (std::find(context.open_files.begin(), context.open_files.end(), identity) !=
                    context.open_files.end()) {
                    return tl::unexpected("include cycle: " + path.string());
                }
                auto included = read_kdl_file(path);
                if (!included) {
                    return tl::unexpected("can't parse kdl file: " + included.error());
                }
                // Pushed before the inner call, so that its includes see this file, and popped
                // before the result is looked at, so that the stack is right after a failure too.
                context.open_files.push_back(identity);
                // The same context goes along, so snippets defined in the included file can be
                // used by the nodes after the include.
                auto loaded = load_kdl_nodes(*included, context, sink);
                context.open_files.pop_back();
                if (!loaded) {
                    return loaded;
                }
                append(*loaded);
            }
            continue;
        }
        if (node.name == "snippet") {
            const std::string* name = text_at(node, 0);
            if (name == nullptr) {
                return tl::unexpected(std::string("snippet node must have a value"));
            }
            // Stores a copy of the children, and a second definition of the name replaces the
            // first. Without children nothing is stored, so a later use reports that the snippet
            // was not found.
            if (node.children) {
                context.snippets[*name] = *node.children;
            }
            continue;
        }
        // The top-level form of use: the body is read as whole blocks, includes and snippets and
        // not as directives. It follows the same checks as on_use and shares its stack, so a cycle
        // that runs through both levels is found.
        if (node.name == "use") {
            const std::string* name = text_at(node, 0);
            if (name == nullptr) {
                return tl::unexpected(std::string("snippet node must have a value"));
            }
            const auto it = context.snippets.find(*name);
            if (it == context.snippets.end()) {
                return tl::unexpected("snippet not found: " + *name);
            }
            if (contains(context.active_snippets, *name)) {
                return tl::unexpected("snippet cycle: " + *name);
            }
            if (context.active_snippets.size() >= kMaxSnippetNesting) {
                return tl::unexpected("snippets nest too deep: " + *name);
            }
            // Copied because the body may define a snippet with this very name, which would
            // replace the list while it is being walked.
            const std::vector<KdlNode> body = it->second;
            SnippetGuard guard(context.active_snippets, *name);
            auto loaded = load_kdl_nodes(body, context, sink);
            if (!loaded) {
                return loaded;
            }
            append(*loaded);
            continue;
        }
        // Whatever is left must be a block. A plain directive at the top level is an error here,
        // in contrast to an unknown directive inside a block, which is only reported.
        if (!node.children) {
            return tl::unexpected(std::string("block node must have children"));
        }
        auto block = translate_block(*node.children, context);
        if (!block) {
            return tl::unexpected(block.error());
        }
        // The name globals gives a bare block without hosts. Any other name is read as a list of
        // host patterns.
        if (node.name == "globals") {
            emit(Statement{std::move(*block)});
        } else {
            tarvexconf::HostBlock host;
            host.hosts = host_patterns(node.name);
            host.block = std::move(*block);
            emit(Statement{std::move(host)});
        }
    }
    return statements;
}

}  // namespace tarvex::kdl2tarvex
