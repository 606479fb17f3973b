/*
 * Turns the `proxy` directive of a request's configuration into ProxySettings, and keeps what that
 * costs so that later requests need not pay it again. build_proxy_settings walks the directive's
 * arguments and block through the parse functions, which stop at the first error text. Upstream
 * TLS files come through one process-wide cache behind a mutex, while finished settings sit in a
 * table that each thread owns, so finding them takes no lock. When find_shared_proxy_settings
 * returns null, a build is needed, and share_proxy_settings then freezes its result for later
 * requests unless it depends on the request. clear_ca_bundle_cache makes both stores start afresh.
 */
#include "modules/http-proxy/proxy_settings.hpp"

#include "http-client/http1_client.hpp"
#include "modules/http-proxy/selection/backend.hpp"

#include <atomic>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::http_proxy {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Files read for upstream TLS, by path, with what they were read as: the file is read and its
// PEM decoded once per configuration generation, so a request finds the same shared lists (and
// the pool the same connections) as the one before. Bounded: the least recently used goes.
struct CachedFile {
    std::string contents;
    http_client::SharedCertificateList certificates;  // once read as certificates
    // Kept like a success, so a file with bad PEM is decoded once and then gives the same error on
    // each use until it leaves the cache.
    std::optional<std::string> certificate_error;
    std::optional<http_client::PemPrivateKey> key;  // once read as a key
    std::optional<std::string> key_error;
};

// One mutex guards all three containers. `files` and `recency` hold the same paths: each map value
// carries the iterator of its own list node, so an entry must be added to or removed from both
// together.
struct FileCache {
    std::mutex mutex;
    std::unordered_map<std::string,
                       std::pair<std::shared_ptr<CachedFile>, std::list<std::string>::iterator>>
        files;
    std::list<std::string> recency;
    // Client identities by key and certificate path.
    std::map<std::pair<std::string, std::string>, http_client::SharedClientIdentity> identities;
};
// Allocated once and not destroyed, so a thread that still runs while the process exits can use
// the cache.
FileCache& file_cache() {
    static auto* c = new FileCache();
    return *c;
}
constexpr std::size_t file_cache_limit = 256;

// The files a build on this thread found missing from the cache, when it defers reading them
// (see build_proxy_settings_deferred); null when a build reads them itself.
thread_local std::vector<std::string>* deferred_reads = nullptr;
// Stands in the error channel for a file that a deferring build has not read. The leading control
// byte keeps it distinct from the text of a real read error.
constexpr std::string_view deferred_marker = "\x01file not read yet";

// Reads in binary mode so that the bytes arrive unchanged. An empty file gives an empty string,
// not an error; only a failed open is reported, with errno taken right after it.
tl::expected<std::string, std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return tl::unexpected(std::string(std::strerror(errno)) + " (os error " +
                              std::to_string(errno) + ")");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Under the cache's lock.
tl::expected<std::shared_ptr<CachedFile>, std::string> read_cached_file(FileCache& c,
                                                                        const std::string& path) {
    if (auto it = c.files.find(path); it != c.files.end()) {
        // splice moves the node without invalidating iterators, so the one stored in the map still
        // points at this path after it becomes the most recent.
        c.recency.splice(c.recency.begin(), c.recency, it->second.second);
        return it->second.first;
    }
    // In a deferring build a miss only notes the path, so the thread does no file access here. The
    // error makes the parse functions return at once, so one such build notes at most one path.
    if (deferred_reads) {
        deferred_reads->push_back(path);
        return tl::unexpected(std::string(deferred_marker));
    }
    // Reached only when the build reads files itself. The cache's lock is held meanwhile, so other
    // users of the cache wait for the read.
    auto contents = read_whole_file(path);
    if (!contents)
        return tl::unexpected(contents.error());
    auto file = std::make_shared<CachedFile>();
    file->contents = std::move(*contents);
    c.recency.push_front(path);
    c.files.emplace(path, std::pair{file, c.recency.begin()});
    // The new path was put at the front, so eviction from the back cannot hit it. With 256 files
    // held, adding one makes 257 and a single turn of the loop drops the oldest. Lists already
    // handed out live on through their shared pointers.
    while (c.files.size() > file_cache_limit) {
        c.files.erase(c.recency.back());
        c.recency.pop_back();
    }
    return file;
}

// Gives each caller the same shared list for a path while the file stays cached. `prefix` names
// the use in the error text and is added on the way out, because the stored error may serve
// callers with other prefixes.
tl::expected<http_client::SharedCertificateList, std::string> cached_certificates(
    const std::string& path, std::string_view prefix) {
    FileCache& c = file_cache();
    std::lock_guard lock(c.mutex);
    auto file = read_cached_file(c, path);
    if (!file)
        return tl::unexpected(file.error() == deferred_marker ? file.error()
                                                              : std::string(prefix) + file.error());
    CachedFile& f = **file;
    // Decodes on first use only: afterwards exactly one of the two fields is set. The same file
    // can also be read as a key, which fills its own pair of fields.
    if (!f.certificates && !f.certificate_error) {
        auto read = http_client::read_pem_certificates(f.contents);
        if (read)
            f.certificates = std::make_shared<const http_client::CertificateList>(std::move(*read));
        else
            f.certificate_error = read.error();
    }
    if (f.certificate_error)
        return tl::unexpected(std::string(prefix) + *f.certificate_error);
    return f.certificates;
}

// Works as cached_certificates does, but returns a copy of the decoded key, since the cached one
// must stay for later callers.
tl::expected<http_client::PemPrivateKey, std::string> cached_key(const std::string& path) {
    constexpr std::string_view prefix = "Can't read mTLS private key for reverse proxy: ";
    FileCache& c = file_cache();
    std::lock_guard lock(c.mutex);
    auto file = read_cached_file(c, path);
    if (!file)
        return tl::unexpected(file.error() == deferred_marker ? file.error()
                                                              : std::string(prefix) + file.error());
    CachedFile& f = **file;
    if (!f.key && !f.key_error) {
        auto read = http_client::read_pem_private_key(f.contents);
        if (read)
            f.key = std::move(*read);
        else
            f.key_error = read.error();
    }
    if (f.key_error)
        return tl::unexpected(std::string(prefix) + *f.key_error);
    return *f.key;
}

// The first call for a pair of paths builds the identity; later calls return that object and leave
// their `key` and `chain` unused. The pair therefore keeps one identity until
// clear_ca_bundle_cache, even if one of its files has left the file cache since. `chain` must not
// be null, as it is dereferenced when the identity is built.
http_client::SharedClientIdentity cached_identity(const std::string& key_path,
                                                  const std::string& cert_path,
                                                  http_client::PemPrivateKey key,
                                                  const http_client::SharedCertificateList& chain) {
    FileCache& c = file_cache();
    std::lock_guard lock(c.mutex);
    auto& slot = c.identities[{key_path, cert_path}];
    if (!slot)
        slot = std::make_shared<const http_client::UpstreamClientIdentity>(
            http_client::UpstreamClientIdentity{*chain, std::move(key)});
    return slot;
}

// Looks at the first entry of the directive alone, so a repeated directive counts once. Null
// stands for both an absent directive and one without arguments. The pointer leads into the block
// and is valid only as long as the block is.
const ServerConfigurationValue* first_arg(const ServerConfigurationBlock& block,
                                          std::string_view name) {
    const auto* entries = block.find(name);
    if (!entries || entries->empty() || entries->front().args.empty())
        return nullptr;
    return &entries->front().args.front();
}

// An absent directive keeps `current`, a bare one means true, and a boolean argument is taken as
// it is. An argument of another type also counts as true. So `keepalive` gives true, `keepalive
// false` gives false, and no `keepalive` leaves the default.
bool flag_value(const ServerConfigurationBlock& block, std::string_view name, bool current) {
    const auto* entries = block.find(name);
    if (!entries || entries->empty())
        return current;
    if (entries->front().args.empty())
        return true;
    if (const bool* b = std::get_if<bool>(&entries->front().args.front().value))
        return *b;
    return true;
}

// Booleans are turned away before the conversion is tried. Callers treat an empty result as no
// value given and keep their default, so an unreadable duration is not reported as an error.
std::optional<Duration> duration_value(const ServerConfigurationValue& v) {
    if (v.is_boolean())
        return std::nullopt;
    auto d = core::value_as_duration(v);
    if (!d)
        return std::nullopt;
    return *d;
}

// Set by a build that interpolated a value against its request.
thread_local bool interpolated_value = false;

// Every value that may name request data must be read through this function: it is what raises
// interpolated_value, and settings built without that mark are shared with other requests. The
// mark is set even when the interpolation then yields nothing.
std::optional<std::string> text(const ServerConfigurationValue& v,
                                const http::HttpContext& context) {
    if (v.as_interpolated())
        interpolated_value = true;
    return http::interpolate_request_value(v, context);
}

// Bumped by every configuration load: a thread's table of shared settings empties when it
// sees a new value.
std::atomic<std::uint64_t> settings_generation{0};

// The shared settings of one thread, found by the blocks a request's configuration is made of:
// two layer lists of the same blocks and bounds (the resolver makes a list again when its own
// cache lost it) read the same directives, so they share one build.
struct SharedSettingsTable {
    struct Entry {
        // Held so that the blocks (and what the settings point at in them) outlive the entry:
        // their addresses can then name no other configuration.
        std::shared_ptr<const core::ConfigurationLayers> layers;
        // Both bounds are part of the key: the same blocks with other bounds count as another
        // scope.
        std::size_t inner_bound = 0;
        std::size_t outer_count = 0;
        // Kept so that share_proxy_settings can find this entry's node in the index when it
        // replaces the entry.
        std::size_t hash = 0;
        std::shared_ptr<const ProxySettings> settings;
    };
    // The settings_generation value the entries were built under; shared_settings_table compares
    // it on each use.
    std::uint64_t generation = 0;
    std::vector<Entry> entries;
    // Hash of the blocks and bounds -> position in entries.
    std::unordered_multimap<std::size_t, std::size_t> index;
    std::size_t next = 0;  // the entry replaced next once the table is full
    // The entry found last: a worker often serves one host request after request.
    std::size_t last = 0;
};
// Enough for a thread to keep the settings of every host of a large configuration: a table that
// holds fewer than the scopes its requests rotate over builds settings again on every request.
constexpr std::size_t shared_settings_limit = 8192;

// Hashes the addresses of the blocks, not their contents, so two lists of the same blocks agree
// while a reloaded configuration differs. Multiplying after each xor makes the order of the blocks
// count. Equal hashes prove nothing by themselves; same_scope decides.
std::size_t scope_hash(const core::LayeredConfiguration& configuration) {
    std::uint64_t h =
        0xcbf29ce484222325ull ^ (configuration.inner_bound() << 8) ^ configuration.outer_count();
    for (const auto& block : configuration.layers())
        h = (h ^ reinterpret_cast<std::uintptr_t>(block.get())) * 0x100000001b3ull;
    // Folds high bits into the low ones, which the multiplications mix least.
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Compares by address, cheapest test first. This is sound because the entry keeps its blocks
// alive, so no new block can sit at one of their addresses.
bool same_scope(const SharedSettingsTable::Entry& e,
                const core::LayeredConfiguration& configuration) {
    if (e.inner_bound != configuration.inner_bound() ||
        e.outer_count != configuration.outer_count())
        return false;
    const core::ConfigurationLayers& layers = configuration.layers();
    if (e.layers.get() == &layers)
        return true;
    // Must come before the loop, which indexes both lists with the same position.
    if (e.layers->size() != layers.size())
        return false;
    for (std::size_t i = 0; i < layers.size(); ++i)
        if ((*e.layers)[i].get() != layers[i].get())
            return false;
    return true;
}

// Each access goes through here so that a thread drops settings of an older configuration before
// it can return one. The emptying is lazy: a thread that serves no request after a load keeps its
// old entries until it next asks.
SharedSettingsTable& shared_settings_table() {
    thread_local SharedSettingsTable table;
    const std::uint64_t now = settings_generation.load(std::memory_order_acquire);
    if (table.generation != now) {
        // Entries, index and positions are reset together, because the index and `last` are only
        // meaningful as positions in `entries`.
        table.entries.clear();
        table.index.clear();
        table.next = 0;
        table.last = 0;
        table.generation = now;
    }
    return table;
}

// Accepts a null pointer, so it can take first_arg's result directly. Zero, negative and
// non-numeric values all give nothing, which leaves the caller's default: `max_fails 0` does not
// set max_fails to 0.
std::optional<std::uint64_t> positive_count(const ServerConfigurationValue* v) {
    if (!v)
        return std::nullopt;
    if (const auto* n = v->as_number(); n && *n > 0)
        return static_cast<std::uint64_t>(*n);
    return std::nullopt;
}

// Returns the error text, or nothing on success. Values of the wrong type are skipped and keep the
// default, while a bad method or status is an error. No value here is read through text(), so an
// active check does not make the settings depend on the request.
std::optional<std::string> parse_active_check_block(const ServerConfigurationBlock& block,
                                                    ActiveCheckSettings& check) {
    if (const auto* v = first_arg(block, "uri"))
        if (const std::string* t = v->as_string())
            check.uri = *t;
    if (const auto* v = first_arg(block, "method")) {
        if (const std::string* t = v->as_string()) {
            std::string upper = *t;
            for (char& c : upper)
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 'a' + 'A');
            // The method matches in any letter case and is stored in upper case: `head` becomes
            // `HEAD`. The error shows it as it was written.
            if (upper != "GET" && upper != "HEAD")
                return "Invalid health_check_method: " + *t + ", must be GET or HEAD";
            check.method = upper;
        }
    }
    if (const auto* v = first_arg(block, "expect_status")) {
        if (const std::string* t = v->as_string()) {
            auto parsed = parse_expect_status(*t);
            if (!parsed)
                return parsed.error();
            check.expect_status = *parsed;
        }
    }
    if (const auto* v = first_arg(block, "interval"))
        if (auto d = duration_value(*v))
            check.interval = *d;
    if (const auto* v = first_arg(block, "timeout"))
        if (auto d = duration_value(*v))
            check.timeout = *d;
    if (const auto* v = first_arg(block, "response_time_threshold"))
        if (auto d = duration_value(*v))
            check.response_time_threshold = *d;
    if (const auto* v = first_arg(block, "body_match"))
        if (const std::string* t = v->as_string())
            check.body_match = *t;
    if (auto n = positive_count(first_arg(block, "consecutive_fails")))
        check.consecutive_fails = *n;
    if (auto n = positive_count(first_arg(block, "consecutive_passes")))
        check.consecutive_passes = *n;
    check.no_verification = flag_value(block, "no_verification", false);
    return std::nullopt;
}

// A bare directive enables the breaker with its defaults. With `false` the function returns before
// the children, so a block written beside it has no effect.
void parse_circuit_breaker(const ServerConfigurationDirectiveEntry& entry,
                           CircuitBreakerSettings& cb) {
    if (!entry.args.empty())
        if (const bool* b = entry.args.front().as_boolean()) {
            cb.enabled = *b;
            if (!*b)
                return;
        }
    cb.enabled = true;
    if (!entry.children)
        return;
    const ServerConfigurationBlock& block = *entry.children;
    auto duration = [&](std::string_view name, Duration& into) {
        if (const auto* v = first_arg(block, name))
            if (auto d = duration_value(*v))
                into = *d;
    };
    duration("window", cb.window);
    duration("open_duration", cb.open_duration);
    duration("flapping_window", cb.flapping_window);
    duration("slow_start", cb.slow_start);
    if (const auto* v = first_arg(block, "latency_threshold"))
        if (auto d = duration_value(*v))
            cb.latency_threshold = *d;
    if (auto n = positive_count(first_arg(block, "max_fails")))
        cb.max_fails = *n;
    if (auto n = positive_count(first_arg(block, "consecutive_passes")))
        cb.consecutive_passes = *n;
    if (auto n = positive_count(first_arg(block, "flapping_transitions")))
        cb.flapping_transitions = *n;
    cb.record_5xx = flag_value(block, "record_5xx", cb.record_5xx);
}

// The budget is filled locally and assigned at the end, so s.retry_budget is set only when the
// directive applies. `retry_budget false` leaves it untouched, and a bare directive gives the
// default budget.
void parse_retry_budget(const ServerConfigurationDirectiveEntry& entry, ProxySettings& s) {
    if (!entry.args.empty())
        if (const bool* b = entry.args.front().as_boolean(); b && !*b)
            return;
    RetryBudgetSettings budget;
    if (entry.children) {
        const ServerConfigurationBlock& block = *entry.children;
        if (const auto* v = first_arg(block, "max_retry_rate")) {
            // A double is a fraction and an integer is a percentage: `0.2` is taken as 0.2, and
            // `20` becomes 20 / 100.0 = 0.2. Hence `1.0` means 1.0 but `1` means 0.01. The double
            // is tested first to keep the two apart, and a double above 1 or an integer above 100
            // keeps the default.
            if (const auto* f = std::get_if<double>(&v->value); f && *f >= 0.0 && *f <= 1.0)
                budget.max_retry_rate = *f;
            else if (const auto* n = v->as_number(); n && *n >= 0 && *n <= 100)
                budget.max_retry_rate = static_cast<double>(*n) / 100.0;
        }
        if (auto n = positive_count(first_arg(block, "max_tokens")))
            budget.max_tokens = *n;
        if (const auto* v = first_arg(block, "refill_rate")) {
            if (const auto* f = std::get_if<double>(&v->value); f && *f >= 0.0)
                budget.refill_rate = *f;
            else if (const auto* n = v->as_number(); n && *n >= 0)
                budget.refill_rate = static_cast<double>(*n);
        }
    }
    s.retry_budget = budget;
}

// Serves both `upstream` and `srv` entries; `url_kind` is true for the former. The file paths may
// name request data, so they go through text(). On an error `up` may be half filled, and the
// callers drop it.
std::optional<std::string> parse_upstream_block(const ServerConfigurationBlock& block,
                                                UpstreamDefinition& up,
                                                const http::HttpContext& context, bool url_kind) {
    // Key and certificate are gathered apart, as they may stand in any order and only the pair
    // makes an identity.
    http_client::SharedCertificateList cert;
    std::optional<http_client::PemPrivateKey> key;
    std::string key_path;
    std::string cert_path;
    if (const auto* v = first_arg(block, "key")) {
        if (auto path = text(*v, context)) {
            auto k = cached_key(*path);
            if (!k)
                return k.error();
            key = std::move(*k);
            key_path = std::move(*path);
        }
    }
    if (const auto* v = first_arg(block, "cert")) {
        if (auto path = text(*v, context)) {
            auto c = cached_certificates(*path, "Can't read mTLS certificate for reverse proxy: ");
            if (!c)
                return c.error();
            cert = std::move(*c);
            cert_path = std::move(*path);
        }
    }
    // With only one of the two given, its file is still read and its errors reported, but the
    // upstream gets no client identity.
    if (cert && key)
        up.client_identity = cached_identity(key_path, cert_path, std::move(*key), cert);
    // A Unix socket path and `logical_dns` apply only to upstreams given by URL; in an `srv` block
    // they are ignored.
    if (url_kind) {
        if (const auto* v = first_arg(block, "unix"))
            if (auto path = text(*v, context))
                up.unix_path = std::move(*path);
        up.logical_dns = flag_value(block, "logical_dns", false);
    }
    if (auto n = positive_count(first_arg(block, "limit")))
        up.limit = *n;
    if (const auto* v = first_arg(block, "dns_servers")) {
        if (const std::string* list = v->as_string()) {
            std::string_view rest = *list;
            // Cuts the list at commas and trims blanks, so "a, b" gives "a" and "b". Without a
            // further comma the rest becomes empty, which ends the loop after the last piece.
            while (!rest.empty()) {
                std::size_t comma = rest.find(',');
                std::string_view piece = rest.substr(0, comma);
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
                    piece.remove_prefix(1);
                while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
                    piece.remove_suffix(1);
                // The error-code overload reports a bad address without throwing; such a piece is
                // left out and the others are kept.
                boost::system::error_code ec;
                auto address = boost::asio::ip::make_address(std::string(piece), ec);
                if (!ec)
                    up.dns_servers.push_back(address);
            }
        }
    }
    // Naming the directive is enough to enable the check. With `active_check false` the block is
    // not parsed, so mistakes inside it raise no error.
    if (const auto* entries = block.find("active_check"); entries && !entries->empty()) {
        const auto& entry = entries->front();
        up.active_check.enabled = true;
        if (!entry.args.empty())
            if (const bool* b = entry.args.front().as_boolean())
                up.active_check.enabled = *b;
        if (up.active_check.enabled && entry.children)
            if (auto e = parse_active_check_block(*entry.children, up.active_check))
                return e;
    }
    if (const auto* v = first_arg(block, "weight"))
        if (const auto* n = v->as_number(); n && *n > 0)
            up.weight = static_cast<std::uint32_t>(*n);
    if (const auto* v = first_arg(block, "priority"))
        if (const auto* n = v->as_number())
            up.priority = static_cast<std::uint16_t>(*n);
    if (const auto* v = first_arg(block, "idle_timeout"))
        if (auto d = duration_value(*v))
            up.idle_timeout = *d;
    if (const auto* v = first_arg(block, "connection_timeout")) {
        // `false` removes the timeout, while `true` leaves the default in place. Booleans must be
        // handled here because duration_value rejects them.
        if (const bool* b = std::get_if<bool>(&v->value)) {
            if (!*b)
                up.connection_timeout.reset();
        } else if (auto d = duration_value(*v)) {
            up.connection_timeout = *d;
        }
    }
    return std::nullopt;
}

// The first character of the name picks the operation: `-Name` removes, `+Name value` adds and
// `Name value` sets. Both signs are also legal in header names, but a leading one is always read
// as the operation. Names are stored in lower case; `-X-Old` puts "x-old" in the remove list. Only
// values are interpolated.
std::optional<std::string> parse_request_headers(
    const std::vector<ServerConfigurationDirectiveEntry>& entries, ProxySettings& s,
    const http::HttpContext& context) {
    for (const auto& entry : entries) {
        if (entry.args.empty())
            return std::string("request_header requires at least one argument");
        const std::string* first = entry.args.front().as_string();
        if (!first)
            return std::string("request_header name must be a string");
        auto lower = [](std::string n) {
            for (char& c : n)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            return n;
        };
        auto check = [&](const std::string& name) -> std::optional<std::string> {
            if (!is_header_name(name))
                return "Invalid header name '" + name + "': invalid HTTP header name";
            return std::nullopt;
        };
        if (!first->empty() && first->front() == '-') {
            std::string name = first->substr(1);
            if (auto e = check(name))
                return e;
            s.request_header_remove.push_back(lower(name));
            continue;
        }
        const bool add = !first->empty() && first->front() == '+';
        std::string name = add ? first->substr(1) : *first;
        std::optional<std::string> value;
        if (entry.args.size() > 1)
            value = text(entry.args[1], context);
        // A value that interpolates to nothing is treated like a missing one. This test runs
        // before the name check, so an entry with both mistakes reports the value.
        if (!value)
            return add ? std::string("request_header +Name requires a value")
                       : std::string("request_header Name requires a value");
        if (auto e = check(name))
            return e;
        (add ? s.request_header_add : s.request_header_set)
            .emplace_back(lower(name), std::move(*value));
    }
    return std::nullopt;
}

// Fills `s` in place and returns the error text, or nothing. Every `upstream` and `srv` entry adds
// an upstream, the former all ahead of the latter whatever their order in the block.
// `request_header` uses all its entries too; the remaining directives use their first.
std::optional<std::string> parse_proxy_block(const ServerConfigurationBlock& block,
                                             ProxySettings& s, const http::HttpContext& context) {
    if (const auto* entries = block.find("upstream")) {
        for (const auto& entry : *entries) {
            // Whether this upstream's own values name request data, beside the settings'.
            const bool before = std::exchange(interpolated_value, false);
            std::optional<std::string> url;
            if (!entry.args.empty())
                url = text(entry.args.front(), context);
            if (!url)
                return std::string("upstream requires a URL argument");
            UpstreamDefinition up;
            up.url = std::move(*url);
            if (entry.children)
                if (auto e = parse_upstream_block(*entry.children, up, context, true))
                    return e;
            up.from_request = interpolated_value;
            // Joins the saved mark back in. If an earlier upstream used request data and this one
            // does not, from_request is false here while the settings as a whole remain
            // request-dependent.
            interpolated_value = interpolated_value || before;
            s.upstreams.push_back(std::move(up));
        }
    }
    if (const auto* entries = block.find("srv")) {
        for (const auto& entry : *entries) {
            std::optional<std::string> name;
            // An interpolated record name raises interpolated_value as well, so such settings are
            // not shared.
            if (!entry.args.empty())
                name = text(entry.args.front(), context);
            if (!name)
                return std::string("srv requires an SRV record name argument");
            UpstreamDefinition up;
            up.srv_name = std::move(*name);
            if (entry.children)
                if (auto e = parse_upstream_block(*entry.children, up, context, false))
                    return e;
            s.upstreams.push_back(std::move(up));
        }
    }
    // The bundle comes from the file cache, so in a deferring build this can end the parse like a
    // missing key or certificate does.
    if (const auto* v = first_arg(block, "ca")) {
        if (auto path = text(*v, context)) {
            auto loaded = load_ca_certificates(*path);
            if (!loaded)
                return loaded.error();
            s.ca = std::move(*loaded);
        }
    }
    // Names are compared exactly as written, and one that is not in the table is an error instead
    // of a fallback to the default.
    if (const auto* v = first_arg(block, "algorithm")) {
        if (const std::string* name = v->as_string()) {
            bool found = false;
            for (const auto& [n, a] : load_balancing_algorithms)
                if (*name == n) {
                    s.algorithm = a;
                    found = true;
                }
            if (!found)
                return "Unsupported load balancing algorithm: " + *name;
        }
    }
    // Each flag passes its present value as the default, so a directive that is absent changes
    // nothing.
    s.keepalive = flag_value(block, "keepalive", s.keepalive);
    s.http2 = flag_value(block, "http2", s.http2);
    s.http2_only = flag_value(block, "http2_only", s.http2_only);
    s.retry_connection = flag_value(block, "retry_connection", s.retry_connection);
    s.intercept_errors = flag_value(block, "intercept_errors", s.intercept_errors);
    s.no_verification = flag_value(block, "no_verification", s.no_verification);
    s.metrics_resolved_ip = flag_value(block, "metrics_resolved_ip", s.metrics_resolved_ip);
    if (const auto* v = first_arg(block, "proxy_header")) {
        if (const std::string* version = v->as_string()) {
            if (*version == "v1")
                s.proxy_header = http_client::ProxyHeaderVersion::V1;
            else if (*version == "v2")
                s.proxy_header = http_client::ProxyHeaderVersion::V2;
            else
                return "Invalid PROXY header version: " + *version;
        }
    }
    // Zero is accepted here, unlike in positive_count, so retries on the same upstream can be set
    // to none.
    if (const auto* v = first_arg(block, "max_retries_per_upstream"))
        if (const auto* n = v->as_number(); n && *n >= 0)
            s.max_retries_per_upstream = static_cast<std::uint32_t>(*n);
    if (const auto* v = first_arg(block, "retry_interval"))
        if (auto d = duration_value(*v))
            s.retry_interval = *d;
    if (const auto* v = first_arg(block, "proxy_concurrent_conns"))
        if (const auto* n = v->as_number())
            s.proxy_concurrent_conns = static_cast<std::uint64_t>(*n);
    if (const auto* entries = block.find("request_header"))
        if (auto e = parse_request_headers(*entries, s, context))
            return e;
    if (const auto* entries = block.find("affinity"); entries && !entries->empty())
        if (auto e = parse_affinity(entries->front(), s))
            return e;
    if (const auto* entries = block.find("circuit_breaker"); entries && !entries->empty())
        parse_circuit_breaker(entries->front(), s.circuit_breaker);
    if (const auto* entries = block.find("retry_budget"); entries && !entries->empty())
        parse_retry_budget(entries->front(), s);
    return std::nullopt;
}

// Accepts decimal digits with an optional leading `+`, up to 65535. It does not judge whether the
// number is an HTTP status; the range form in parse_expect_status adds its own bounds. A lone `+`
// has no digits and is an error.
tl::expected<std::uint16_t, std::string> parse_status_number(std::string_view text) {
    if (text.empty())
        return tl::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return tl::unexpected(std::string("invalid digit found in string"));
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return tl::unexpected(std::string("invalid digit found in string"));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so `value` cannot wrap: before a step it is at most 65535, and
        // 65535 * 10 + 9 = 655359 fits 32 bits.
        if (value > 65535)
            return tl::unexpected(std::string("number too large to fit in target type"));
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Replaces s.affinity only after the whole entry has been accepted. An entry without arguments, or
// whose type is not a string, leaves the affinity as it was and is not an error.
std::optional<std::string> parse_affinity(const ServerConfigurationDirectiveEntry& entry,
                                          ProxySettings& s) {
    if (entry.args.empty())
        return std::nullopt;
    const std::string* type = entry.args.front().as_string();
    if (!type)
        return std::nullopt;
    const ServerConfigurationBlock* block = entry.children ? &*entry.children : nullptr;
    if (*type == "ip") {
        s.affinity = IpAffinity{};
    } else if (*type == "hash") {
        const auto* v = block ? first_arg(*block, "variable") : nullptr;
        if (!v || !v->as_string())
            return std::string("hash affinity requires a 'variable' subdirective");
        // Only the variable's name is stored. There is no request context here, so the settings
        // can still be shared while the value differs between requests.
        s.affinity = HashAffinity{*v->as_string()};
    } else if (*type == "header") {
        const auto* v = block ? first_arg(*block, "name") : nullptr;
        if (!v || !v->as_string())
            return std::string("header affinity requires a 'name' subdirective");
        if (!is_header_name(*v->as_string()))
            return "Invalid header name '" + *v->as_string() + "': invalid HTTP header name";
        s.affinity = HeaderAffinity{*v->as_string()};
    } else if (*type == "cookie") {
        // All cookie subdirectives are optional; what is absent or of the wrong type keeps the
        // default of CookieAffinity.
        CookieAffinity cookie;
        if (block) {
            if (const auto* v = first_arg(*block, "name"); v && v->as_string())
                cookie.name = *v->as_string();
            if (const auto* v = first_arg(*block, "path"); v && v->as_string())
                cookie.path = *v->as_string();
            if (const auto* v = first_arg(*block, "domain"); v && v->as_string())
                cookie.domain = *v->as_string();
            if (const auto* v = first_arg(*block, "ttl"))
                if (auto d = duration_value(*v))
                    cookie.ttl = *d;
            cookie.secure = flag_value(*block, "secure", cookie.secure);
            cookie.httponly = flag_value(*block, "httponly", cookie.httponly);
            if (const auto* v = first_arg(*block, "samesite"); v && v->as_string()) {
                // Works on a lower-case copy, so `Lax` and `lax` are equal, while the error quotes
                // the configured spelling.
                std::string mode = *v->as_string();
                for (char& c : mode)
                    if (c >= 'A' && c <= 'Z')
                        c = static_cast<char>(c - 'A' + 'a');
                if (mode == "strict")
                    cookie.samesite = CookieAffinity::SameSite::Strict;
                else if (mode == "lax")
                    cookie.samesite = CookieAffinity::SameSite::Lax;
                else if (mode == "none")
                    cookie.samesite = CookieAffinity::SameSite::None;
                else
                    return "Invalid samesite mode: " + *v->as_string() +
                           ", must be strict, lax, or none";
            }
        }
        s.affinity = std::move(cookie);
    } else {
        return "Invalid affinity type: " + *type + ", must be cookie, header, ip, or hash";
    }
    return std::nullopt;
}

// Builds without reading files. Look at `missing_files` before the outcome: if it is not empty,
// NotProxied only means that the build could not finish. It must be empty on entry, since any path
// in it forces that result. Read the paths with read_files, hand them to store_read_files and
// build again; each round finds at most one path, so a key, a certificate and a CA bundle can take
// three.
SettingsOutcome build_proxy_settings_deferred(const http::HttpContext& context,
                                              std::vector<std::string>& missing_files) {
    deferred_reads = &missing_files;
    SettingsOutcome outcome = build_proxy_settings(context);
    // Must be cleared before the return, or a later direct build on this thread would defer its
    // reads into a vector that may be gone.
    deferred_reads = nullptr;
    // The outcome then holds the marker as its error text, which must not be shown as a
    // configuration error.
    if (!missing_files.empty())
        return NotProxied{};
    return outcome;
}

// Puts files read outside the lock into the cache. A deferring build would list a path whose read
// failed again; only a build that reads files itself turns the failure into an error text.
void store_read_files(
    std::vector<std::pair<std::string, tl::expected<std::string, std::string>>> files) {
    FileCache& c = file_cache();
    std::lock_guard lock(c.mutex);
    for (auto& [path, contents] : files) {
        // A path that is already cached keeps its entry, so lists decoded from it remain the ones
        // that other requests hold.
        if (!contents || c.files.count(path))
            continue;  // a failed read is not kept: the next build reads it again and reports it
        auto file = std::make_shared<CachedFile>();
        file->contents = std::move(*contents);
        c.recency.push_front(path);
        c.files.emplace(path, std::pair{file, c.recency.begin()});
        while (c.files.size() > file_cache_limit) {
            c.files.erase(c.recency.back());
            c.recency.pop_back();
        }
    }
}

// Touches neither the cache nor its lock, so slow reads hold up no other build. The result has one
// pair per path in the given order, with failures included as errors.
std::vector<std::pair<std::string, tl::expected<std::string, std::string>>> read_files(
    const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, tl::expected<std::string, std::string>>> out;
    for (const std::string& path : paths)
        out.emplace_back(path, read_whole_file(path));
    return out;
}

// Understands a class ("2xx"), both classes together, a range, a list and a single number, tried
// in that order. "200-204" gives Range {200, 204}, "200, 204" gives List {200, 204} and "200"
// gives Exact {200}.
tl::expected<ExpectedStatus, std::string> parse_expect_status(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    using K = ExpectedStatus::Kind;
    if (text == "2xx")
        return ExpectedStatus{K::Any2xx, {}};
    // Must be tested before the comma branch, which would take "2xx" for a number and fail.
    if (text == "2xx,3xx" || text == "3xx,2xx")
        return ExpectedStatus{K::Any2xxOr3xx, {}};
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto low = parse_status_number(text.substr(0, dash));
        auto high = parse_status_number(text.substr(dash + 1));
        // Both ends must lie in 100 to 599 and be in order. Otherwise the text falls through to
        // the number parsers, where the dash makes it an error: "204-200" ends as an invalid
        // digit.
        if (low && high && *low >= 100 && *high <= 599 && *high >= *low)
            return ExpectedStatus{K::Range, {*low, *high}};
    }
    if (text.find(',') != std::string_view::npos) {
        ExpectedStatus list{K::List, {}};
        std::string_view rest = text;
        for (;;) {
            std::size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            while (!piece.empty() && piece.front() == ' ')
                piece.remove_prefix(1);
            while (!piece.empty() && piece.back() == ' ')
                piece.remove_suffix(1);
            // One bad piece rejects the whole list. A trailing comma leaves an empty last piece,
            // so "200," is an error too.
            auto n = parse_status_number(piece);
            if (!n)
                return tl::unexpected(n.error());
            list.statuses.push_back(*n);
            if (comma == std::string_view::npos)
                break;
            rest = rest.substr(comma + 1);
        }
        return list;
    }
    auto n = parse_status_number(text);
    if (!n)
        return tl::unexpected(n.error());
    return ExpectedStatus{K::Exact, {*n}};
}

// Checks for the token characters HTTP allows in a field name. The ranges are spelled out so that
// the result does not depend on the locale, and bytes outside ASCII are rejected. An empty name is
// invalid.
bool is_header_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!token)
            return false;
    }
    return true;
}

// Returns the settings this thread has already built for the request's scope, or null when they
// must be built. Null also comes back when the configuration has no shared layer list, since
// nothing could then key the entry.
std::shared_ptr<const ProxySettings> find_shared_proxy_settings(const http::HttpContext& context) {
    const auto& configuration = context.configuration;
    if (!configuration.shared_layers())
        return nullptr;
    SharedSettingsTable& table = shared_settings_table();
    // Guards the access to entries[table.last] below, as `last` is 0 even while the table is
    // empty.
    if (table.entries.empty())
        return nullptr;
    // Fast path: the same list object and bounds as the last hit need no hashing. A miss here is
    // not final, because an equal list may have been made again at another address.
    if (const auto& e = table.entries[table.last]; e.layers == configuration.shared_layers() &&
                                                   e.inner_bound == configuration.inner_bound() &&
                                                   e.outer_count == configuration.outer_count())
        return e.settings;
    // Different scopes may share a hash, so each candidate is compared in full.
    auto [at, end] = table.index.equal_range(scope_hash(configuration));
    for (; at != end; ++at)
        if (const auto& e = table.entries[at->second]; same_scope(e, configuration)) {
            table.last = at->second;
            return e.settings;
        }
    return nullptr;
}

// Freezes `settings` into the calling thread's table. On success `settings` has been moved from
// and only the returned pointer may be used; on null it is untouched and the caller goes on with
// its own copy. It does not look for an equal entry, so call find_shared_proxy_settings first to
// avoid duplicates.
std::shared_ptr<const ProxySettings> share_proxy_settings(const http::HttpContext& context,
                                                          ProxySettings& settings) {
    const auto& configuration = context.configuration;
    // Settings that hold values of one request must not reach another, so they are never stored.
    if (settings.request_dependent || !configuration.shared_layers())
        return nullptr;
    // Has to happen before the move below, after which the settings are const. Upstreams of the
    // static kinds get their backend once here, for all requests that share the settings.
    for (UpstreamDefinition& d : settings.upstreams)
        if (const selection::UpstreamKind kind = selection::upstream_kind(d);
            kind == selection::UpstreamKind::Static || kind == selection::UpstreamKind::StaticUnix)
            d.fixed_backend = selection::static_backend(d);
    auto shared = std::make_shared<const ProxySettings>(std::move(settings));
    SharedSettingsTable& table = shared_settings_table();
    const std::size_t hash = scope_hash(configuration);
    SharedSettingsTable::Entry entry{configuration.shared_layers(), configuration.inner_bound(),
                                     configuration.outer_count(), hash, shared};
    std::size_t position = table.entries.size();
    if (position < shared_settings_limit) {
        table.entries.push_back(std::move(entry));
    } else {
        // The oldest entry makes room.
        position = table.next;
        table.next = (table.next + 1) % shared_settings_limit;
        // Uses the hash of the entry being replaced, so it must run before the entry is
        // overwritten. Without it the index would keep a stale node that leads to the new entry
        // under the old hash.
        auto [at, end] = table.index.equal_range(table.entries[position].hash);
        for (; at != end; ++at)
            if (at->second == position) {
                // Erasing invalidates `at`, so the loop must end here; a position has only one
                // node in the index.
                table.index.erase(at);
                break;
            }
        table.entries[position] = std::move(entry);
    }
    table.index.emplace(hash, position);
    return shared;
}

// Forgets more than CA bundles: certificates, keys, client identities and, through the generation,
// the shared settings of all threads. Objects already handed out stay alive with their holders.
void clear_ca_bundle_cache() {
    // Other threads' tables cannot be touched from here. Raising the number makes each thread
    // empty its own at its next access.
    settings_generation.fetch_add(1, std::memory_order_acq_rel);
    FileCache& c = file_cache();
    std::lock_guard lock(c.mutex);
    c.files.clear();
    c.recency.clear();
    c.identities.clear();
}

tl::expected<http_client::SharedCertificateList, std::string> load_ca_certificates(
    const std::string& path) {
    return cached_certificates(path, "Can't read CA bundle for reverse proxy: ");
}

// Gives NotProxied, an error text or the settings. Upstreams are collected from the directive's
// arguments first and then from its block, and that order is kept in the list. Files are read on
// this thread unless the call comes through build_proxy_settings_deferred.
SettingsOutcome build_proxy_settings(const http::HttpContext& context) {
    auto entries = core::collect_directive_entries(context.configuration, "proxy");
    if (entries.empty())
        return NotProxied{};
    const ServerConfigurationDirectiveEntry& entry = *entries.front();
    ProxySettings settings;
    // Points into the configuration, so it is valid only while the configuration lives; for shared
    // settings the table entry holds the layers that contain it.
    settings.configuration_identity = &entry;
    // The mark is thread-local and may still be set from an earlier build on this thread.
    interpolated_value = false;
    for (const auto& arg : entry.args) {
        const bool before = std::exchange(interpolated_value, false);
        // An argument that yields no text is skipped, whereas an `upstream` entry without a URL is
        // an error.
        if (auto url = text(arg, context)) {
            UpstreamDefinition up;
            up.url = std::move(*url);
            up.from_request = interpolated_value;
            settings.upstreams.push_back(std::move(up));
        }
        interpolated_value = interpolated_value || before;
    }
    if (entry.children)
        if (auto error = parse_proxy_block(*entry.children, settings, context))
            return std::move(*error);
    // Tested after the block, which may be the only source of upstreams. A mistake in a block
    // without upstreams is therefore still reported as an error.
    if (settings.upstreams.empty())
        return NotProxied{};
    // Read after the block so that a `proxy_concurrent_conns` directive outside it wins over one
    // inside. If its argument is not a number, the block's value stays.
    auto limits = core::collect_directive_entries(context.configuration, "proxy_concurrent_conns");
    if (!limits.empty() && !limits.front()->args.empty())
        if (const auto* n = limits.front()->args.front().as_number())
            settings.proxy_concurrent_conns = static_cast<std::uint64_t>(*n);
    settings.idle_timeout = http_client::host_read_idle_timeout(context.configuration);
    // Must follow all parsing, since any text() call up to here can raise the mark that
    // share_proxy_settings relies on.
    settings.request_dependent = interpolated_value;
    return settings;
}

}  // namespace tarvex::http_proxy
