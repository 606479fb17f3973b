/*
 * Gets certificates for names first seen in TLS handshakes. OnDemandResolver serves from the name
 * map and, on a miss, queues a request without waiting; acme_on_demand_task receives it, matches
 * it against the templates, seeks approval, records the name in the cache folder and adds a
 * configuration to the list that the provisioning cycle works through. PendingOnDemand gathers the
 * map, channel and templates that resolvers and task must share, and hands them over as one
 * generation. At the next start preload_on_demand_names turns the recorded names back into
 * configurations without asking again.
 */
#include "modules/tls-acme/on_demand.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "http-client/client.hpp"
#include "modules/tls-acme/acme_log.hpp"
#include "modules/tls-acme/cache.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_acme {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A name list larger than this is not a list this server wrote.
constexpr std::size_t kMaxNameListBytes = 8 * 1024 * 1024;
// The longest host name DNS allows in text form.
constexpr std::size_t kMaxNameLength = 253;

void count_on_demand_request() {
    acme_count("tarvex.acme.on_demand_requests_total", "Total on-demand certificate requests",
               "{request}", {});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Name map

std::size_t OnDemandNameMap::shard_of(std::string_view name) const {
    // find and insert must agree on the shard, so both go through here.
    return std::hash<std::string_view>{}(name) % kShards;
}

// Takes no mutex: it works on an immutable shard, which the local shared_ptr keeps alive even if
// insert replaces it meanwhile. The comparison is exact, so callers fold the letter case first.
std::shared_ptr<CertificateSlot> OnDemandNameMap::find(std::string_view name) const {
    const auto shard = std::atomic_load(&shards_[shard_of(name)]);
    if (!shard) {
        return nullptr;
    }
    auto it = shard->find(std::string(name));
    return it == shard->end() ? nullptr : it->second;
}

// Copies the shard, changes the copy and publishes it, so readers see either the old map or the
// new one. The mutex is needed all the same: two writers copying the same old shard would lose one
// of the names. A name already present gets the new slot.
void OnDemandNameMap::insert(const std::string& name, std::shared_ptr<CertificateSlot> slot) {
    std::lock_guard lock(write_mutex_);
    auto& target = shards_[shard_of(name)];
    const auto old = std::atomic_load(&target);
    auto next = old ? std::make_shared<Shard>(*old) : std::make_shared<Shard>();
    (*next)[name] = std::move(slot);
    std::atomic_store(&target, std::shared_ptr<const Shard>(std::move(next)));
}

// Reads the shards one after another, so with inserts going on the sum need not match any single
// moment.
std::size_t OnDemandNameMap::size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
        if (const auto shard = std::atomic_load(&s)) {
            n += shard->size();
        }
    }
    return n;
}

namespace {

// A host name of dot-separated labels of letters, digits, '-' and '_': no certificate can name
// anything else, and other bytes (blanks, quotes, '$', ';', control bytes) would otherwise travel
// on to the logs, the certificate order and any DNS command as they are.
bool plausible_host_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) {
        return false;
    }
    // Length of the current label. It is reset at each dot, so a dot at length 0 means a leading
    // dot or two in a row.
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        // The count rises only for allowed characters, and the 64th in one label is refused. '*'
        // is not allowed, so a handshake cannot ask for a wildcard.
        if (!allowed || ++label > 63) {
            return false;
        }
    }
    // Refuses a trailing dot: \"example.com.\" ends with a label of length 0.
    return label != 0;
}

}  // namespace

tls::SharedCertifiedKey OnDemandResolver::resolve(const tls::ClientHello& hello) const {
    std::string_view name = hello.server_name.value_or(std::string_view{});
    // Server names are case-insensitive: one name in other letter case is the same name, served
    // the same certificate, and must not become an approval request and an order of its own.
    std::string folded;
    // The copy is made only when there is an upper-case letter. `name` then points into `folded`,
    // which is why that string is declared outside this block.
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        folded.assign(name);
        for (char& c : folded) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        name = folded;
    }
    // A slot can exist before it has a certificate. The request is then queued again, and the task
    // drops it as a known pair.
    if (const auto slot = names_->find(name)) {
        if (auto key = slot->serving()) {
            return key;
        }
    }
    if (hello.server_name && plausible_host_name(name) && channel_) {
        // Never waits: a full queue or a closed channel drops the request, and this handshake
        // fails as it would have anyway.
        (void)channel_->try_send(boost::system::error_code{},
                                 OnDemandRequest{std::string(name), port_});
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Generation hand-over

namespace {
// The channel's own executor never runs anything: handshakes only try_send, and the task that
// receives resumes on its own executor. The system executor would do as well, but merely asking
// it for its context starts a pool of two threads per processor that would idle for the life
// of the process, ACME or not.
asio::any_io_executor inert_channel_executor() {
    // Since it is never destroyed, channels released late during process exit still refer to a
    // valid context.
    static auto* context = new asio::io_context(1);  // never run, never destroyed
    return context->get_executor();
}
}  // namespace

// The caller must hold mutex_. It is called by join, add and take alike, so whichever comes first
// opens the generation.
void PendingOnDemand::ensure_locked() {
    if (!current_) {
        current_.emplace();
        current_->channel =
            std::make_shared<OnDemandChannel>(inert_channel_executor(), kOnDemandQueueCapacity);
    }
}

// Everyone who joins before the next take gets the same map and channel that take hands over. That
// is how a request queued by a resolver reaches the task, and how a slot added by the task is
// found by the resolver.
std::pair<std::shared_ptr<OnDemandNameMap>, std::shared_ptr<OnDemandChannel>>
PendingOnDemand::join() {
    std::lock_guard lock(mutex_);
    ensure_locked();
    return {current_->names, current_->channel};
}

void PendingOnDemand::add(std::shared_ptr<const AcmeOnDemandConfig> on_demand_template) {
    std::lock_guard lock(mutex_);
    ensure_locked();
    current_->templates.push_back(std::move(on_demand_template));
}

// The channel is set in the result even if nobody joined or added before.
OnDemandGeneration PendingOnDemand::take() {
    std::lock_guard lock(mutex_);
    ensure_locked();
    OnDemandGeneration out = std::move(*current_);
    // A moved-from optional still holds a value, so without the reset the next join would get the
    // emptied generation.
    current_.reset();
    return out;
}

PendingOnDemand& pending_on_demand() {
    static PendingOnDemand pending;
    return pending;
}

void ConfigurationList::add(std::shared_ptr<AcmeConfig> config) {
    std::lock_guard lock(mutex_);
    configs_.push_back(std::move(config));
}

// Copies the pointers, not the configurations: the caller can loop without the lock while others
// add, and still works on the shared objects.
std::vector<std::shared_ptr<AcmeConfig>> ConfigurationList::snapshot() const {
    std::lock_guard lock(mutex_);
    return configs_;
}

// ---------------------------------------------------------------------------------------------
// Reading the template, matching names

AcmeOnDemandConfig read_on_demand_config(const core::ServerConfigurationBlock& block,
                                         AcmeConfig settings, std::string host_pattern,
                                         std::uint16_t port) {
    AcmeOnDemandConfig out;
    out.port = port;
    out.host_pattern = std::move(host_pattern);
    // Copied here because `settings` is moved away at the end.
    out.cache_folder = settings.cache_folder;
    out.ask_url = tls::directive_string_value(block, "on_demand_ask");
    out.ask_authorization = tls::directive_string_value(block, "on_demand_ask_auth");
    out.ask_no_verification = switch_value(block, "on_demand_ask_no_verification");
    // Certificates issued on demand are never written to files.
    settings.save_paths.reset();
    // What remains is a blank that build_on_demand_config copies for each name. Names and slot are
    // filled in there, so no two names share a slot.
    settings.domain_names.clear();
    settings.slot.reset();
    settings.port = port;
    out.settings = std::move(settings);
    return out;
}

bool on_demand_pattern_matches(std::string_view pattern, std::string_view name) {
    if (pattern == name) {
        return true;
    }
    if (pattern.size() < 2 || !pattern.starts_with("*.")) {
        return false;
    }
    // Everything after the first dot must equal the pattern without its \"*.\". For
    // \"a.b.example.com\" that leaves \"b.example.com\", which differs from \"example.com\". An
    // empty first label is no match.
    const std::size_t dot = name.find('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == pattern.substr(2);
}

// Keeps the characters that URLs leave unreserved and writes every other byte as '%' and two hex
// digits, so \"a b\" becomes \"a%20b\".
std::string percent_encode_name(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        // As a signed char, a byte from 0x80 up would be negative and index outside the digit
        // table.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

Result<std::string> append_domain_query(std::string_view url, std::string_view name) {
    // This grammar has no fragment, so a URL with '#' is an error here and the query can be put at
    // the very end.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        return tl::unexpected(Error("Error while formatting the URL for on-demand TLS request: " +
                                    parsed.error().message()));
    }
    // A URI such as a mail address has a scheme but no authority, and parses without error.
    if (!parsed->has_authority()) {
        return tl::unexpected(
            Error("Error while formatting the URL for on-demand TLS request: the URL has no host"));
    }
    const std::string encoded = percent_encode_name(name);
    // The parts are taken in encoded form and put back as written; decoding them could change what
    // the operator configured.
    std::string path(parsed->encoded_path());
    if (path.empty()) {
        path = "/";
    }
    std::string query;
    if (parsed->has_query()) {
        query = std::string(parsed->encoded_query()) + "&domain=" + encoded;
    } else {
        query = "domain=" + encoded;
    }
    return fmt::format("{}://{}{}?{}", std::string_view(parsed->scheme()),
                       std::string_view(parsed->encoded_authority()), path, query);
}

// ---------------------------------------------------------------------------------------------
// The name list

std::string hostname_cache_key(std::uint16_t port, std::optional<std::string_view> host_name) {
    // Port 443 with pattern \"*.example.com\" hashes the text \"443;*.example.com\". Recording and
    // pre-loading both derive the key here, so a change to this text makes lists already on disk
    // unfindable.
    std::string text = std::to_string(port);
    if (host_name) {
        text += ';';
        text += *host_name;
    }
    return "hostname_" + cache_key_hash(text);
}

Result<std::vector<std::string>> parse_name_list(std::string_view bytes) {
    // Checked before parsing, so that an oversized file costs no memory for a JSON tree.
    if (bytes.size() > kMaxNameListBytes) {
        return tl::unexpected(Error("the on-demand name list is too large"));
    }
    boost::system::error_code ec;
    json::value v = json::parse(bytes, ec);
    if (ec || !v.is_array()) {
        return tl::unexpected(Error("the on-demand name list is not a JSON array"));
    }
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const json::value& item : v.as_array()) {
        // One element of another type rejects the whole list. Pre-loading then skips the template,
        // and recording starts from an empty list.
        if (!item.is_string()) {
            return tl::unexpected(Error("the on-demand name list holds a value that is no text"));
        }
        out.emplace_back(item.as_string());
    }
    return out;
}

std::string write_name_list(const std::vector<std::string>& names) {
    json::array array;
    array.reserve(names.size());
    for (const std::string& name : names) {
        array.emplace_back(name);
    }
    return json::serialize(array);
}

namespace {

// The lock file that serialises writers of one name list across processes sharing the cache
// folder. Created exclusively; a holder that is gone leaves it behind, and a writer that cannot
// get it within its budget goes on without it (the list is replaced whole by a rename, so the
// worst case is one lost name, never a torn file).
class NameListLock {
  public:
    // Waits for the lock by sleeping, so it belongs on a thread that may block. An empty result
    // means the caller has no lock, either because the budget ran out or because the file could
    // not be created or written.
    static std::optional<NameListLock> acquire(const std::filesystem::path& folder,
                                               const std::string& key, std::string_view label,
                                               std::chrono::steady_clock::duration budget) {
        std::error_code ec;
        // The error is not looked at here: if the folder is missing, the open below fails with
        // something other than EEXIST and ends the attempt.
        std::filesystem::create_directories(folder, ec);
        const std::filesystem::path path = folder / key;
        const char* host = std::getenv("HOSTNAME");
        json::object header;
        // Host, process id, label and time together form the text by which release recognises its
        // own file.
        header["owner"] = fmt::format("{}:{}", host != nullptr ? host : "", ::getpid());
        header["label"] = std::string(label);
        header["directory"] = "";
        header["acquired_unix"] = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        const std::string content = json::serialize(header);
        const auto deadline = std::chrono::steady_clock::now() + budget;
        std::mt19937 random(std::random_device{}());
        auto wait = std::chrono::milliseconds(20);
        for (;;) {
            // O_EXCL makes creating the file the test as well: of several processes trying at
            // once, only one succeeds.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                const bool written = ::write(fd, content.data(), content.size()) ==
                                     static_cast<ssize_t>(content.size());
                ::close(fd);
                // A partly written file would never equal content_, so release would leave it in
                // place. It is removed right away instead.
                if (!written) {
                    ::unlink(path.c_str());
                    return std::nullopt;
                }
                return NameListLock(path, content);
            }
            // Only EEXIST means that another writer holds the lock; waiting would not cure other
            // errors. The file is tried at least once, even with a budget of zero.
            if (errno != EEXIST || std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            // The base wait goes 20, 40, 80, 160, then stays at 250 ms. Up to 19 random ms are
            // added so that waiting writers do not retry in step.
            std::this_thread::sleep_for(wait + std::chrono::milliseconds(random() % 20));
            wait = std::min(wait * 2, std::chrono::milliseconds(250));
        }
    }

    // Removes the file only while it is still ours.
    void release() {
        // An empty path marks a lock already released, so a second call does nothing. The class
        // has no destructor that would do this, so the holder must call it.
        if (path_.empty()) {
            return;
        }
        if (auto current = read_file(path_); current && *current == content_) {
            ::unlink(path_.c_str());
        }
        path_.clear();
    }

  private:
    NameListLock(std::filesystem::path path, std::string content)
        : path_(std::move(path)), content_(std::move(content)) {}
    static std::optional<std::string> read_file(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        std::string out;
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read error ends the loop like the end of the file. Reading also stops past 64 KiB;
            // a lock file this long is not ours, and the comparison in release fails anyway.
            if (n <= 0 || out.size() > 65536) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    // Emptied by release.
    std::filesystem::path path_;
    // The exact text written to the file, compared byte for byte before removal.
    std::string content_;
};

// Blocking: runs on the blocking pool.
void record_name_blocking(const std::filesystem::path& folder, const std::string& key,
                          const std::string& name) {
    // Taken before the list is read: two writers starting from the same old list would each write
    // back only their own addition. The lock is a file of its own because the list file is
    // replaced by each write.
    auto lock = NameListLock::acquire(folder, "lock_" + key, name, kNameListLockBudget);
    std::vector<std::string> names;
    if (auto bytes = cache_read_file(folder, key)) {
        if (auto parsed = parse_name_list(*bytes)) {
            names = std::move(*parsed);
        }
    }
    // A name already listed causes no write, so the list keeps each name once.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
        (void)cache_write_file(folder, key, write_name_list(names));
    }
    // Released only after the write; earlier, the next writer could still read the old list.
    if (lock) {
        lock->release();
    }
}

}  // namespace

asio::awaitable<void> record_on_demand_name(const AcmeOnDemandConfig& on_demand_template,
                                            std::string name) {
    // Without a cache folder nothing is remembered, and the name is asked for again in the next
    // generation.
    if (!on_demand_template.cache_folder) {
        co_return;
    }
    const std::filesystem::path folder = *on_demand_template.cache_folder;
    const std::string key =
        hostname_cache_key(on_demand_template.port, on_demand_template.host_pattern);
    // Captures copies, so the job on the pool depends neither on this coroutine's locals nor on
    // the template.
    auto job = [folder, key, name] {
        record_name_blocking(folder, key, name);
        return true;
    };
    (void)co_await core::blocking_pool().run(std::move(job));
}

// ---------------------------------------------------------------------------------------------
// Configurations for accepted names

std::shared_ptr<AcmeConfig> build_on_demand_config(std::string name,
                                                   const AcmeOnDemandConfig& on_demand_template,
                                                   OnDemandNameMap& names) {
    // Works on a copy of the settings; the template stays as it is for the next name.
    auto config = std::make_shared<AcmeConfig>(on_demand_template.settings);
    if (on_demand_template.cache_folder) {
        // Accounts are shared with the block; each (port, name) keeps its certificate apart.
        config->account_cache_folder = *on_demand_template.cache_folder;
        config->cache_folder = *on_demand_template.cache_folder /
                               cache_key_hash(fmt::format("{}-{}", on_demand_template.port, name));
    }
    config->slot = std::make_shared<CertificateSlot>();
    config->domain_names = {name};
    config->save_paths.reset();
    config->port = on_demand_template.port;
    // The map and the configuration share one slot, registered while it is still empty. Once it
    // holds a certificate the resolver finds it without another insert.
    names.insert(name, config->slot);
    return config;
}

// ---------------------------------------------------------------------------------------------
// Approval

asio::awaitable<Result<Approval>> approve_on_demand_name(
    const AcmeOnDemandConfig& on_demand_template, std::string name) {
    // Without an endpoint, matching the host pattern is the only condition.
    if (!on_demand_template.ask_url) {
        co_return Approval::Approved;
    }
    auto url = append_domain_query(*on_demand_template.ask_url, name);
    // An error means that no answer was obtained, which the task logs differently from a denial.
    if (!url) {
        co_return tl::unexpected(url.error());
    }
    http_client::FetchRequest request;
    request.url = std::move(*url);
    if (on_demand_template.ask_authorization) {
        for (const char ch : *on_demand_template.ask_authorization) {
            const auto c = static_cast<unsigned char>(ch);
            // A tab is permitted in a header value. A line feed (0x0a) or carriage return is not:
            // it would end the header line early.
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                co_return tl::unexpected(
                    Error("the on_demand_ask_auth value holds a control character"));
            }
        }
        request.headers.append("authorization", *on_demand_template.ask_authorization);
    }
    request.tls.no_verification = on_demand_template.ask_no_verification;
    // Over TLS the endpoint may choose HTTP/2 or HTTP/1.1; over plain TCP it is HTTP/1.1.
    request.tls.http2 = request.url.starts_with("https://");
    request.timeout = kApprovalTimeout;
    request.connect_timeout = kApprovalTimeout;
    // Only the status matters here, so the limit just bounds the memory an answer can take.
    request.max_response_body = 64 * 1024;
    request.reuse = false;
    auto response = co_await http_client::fetch(std::move(request));
    if (!response) {
        co_return tl::unexpected(Error(response.error().message()));
    }
    // Any 2xx status approves, 204 as much as 200; an answer such as 404 denies.
    co_return response->status >= 200 && response->status <= 299 ? Approval::Approved
                                                                 : Approval::Denied;
}

// ---------------------------------------------------------------------------------------------
// Known pairs, pre-loading, the task

KnownPairs::Insert KnownPairs::insert(std::string_view name, std::uint16_t port) {
    std::string key = fmt::format("{}:{}", port, name);
    if (pairs_.contains(key)) {
        return Insert::Known;
    }
    // At the limit all refused pairs are forgotten at once to make room, and may be asked about
    // again later. Accepted pairs are never dropped, so Full is returned only when there is
    // nothing refused to give up.
    if (pairs_.size() >= kMaxKnownPairs) {
        if (refused_.empty()) {
            return Insert::Full;
        }
        for (const std::string& refused : refused_) {
            pairs_.erase(refused);
        }
        refused_.clear();
    }
    pairs_.insert(std::move(key));
    return Insert::Added;
}

// The pair stays known, so repeats are still ignored; it is only marked as one that insert may
// drop. Unknown pairs are skipped, which keeps refused_ a subset of pairs_.
void KnownPairs::refuse(std::string_view name, std::uint16_t port) {
    std::string key = fmt::format("{}:{}", port, name);
    if (pairs_.contains(key)) {
        refused_.insert(std::move(key));
    }
}

asio::awaitable<void> preload_on_demand_names(
    const std::vector<std::shared_ptr<const AcmeOnDemandConfig>>& templates, OnDemandNameMap& names,
    ConfigurationList& configs) {
    for (const auto& t : templates) {
        if (!t->cache_folder) {
            continue;
        }
        // The key contains the port and the pattern, so a template whose pattern was changed does
        // not pick up the names of the old one.
        auto bytes =
            co_await cache_get(*t->cache_folder, hostname_cache_key(t->port, t->host_pattern));
        if (!bytes) {
            continue;
        }
        auto list = parse_name_list(*bytes);
        // A missing or unreadable list is no error; its names come back through new handshakes.
        if (!list) {
            continue;
        }
        for (std::string& name : *list) {
            acme_log(core::LogLevel::Info, "On-demand certificate pre-loaded",
                     fmt::format("On-demand certificate pre-loaded for SNI {}:{}", name, t->port),
                     {{"tls.sni", name}, {"tls.port", static_cast<std::int64_t>(t->port)}});
            count_on_demand_request();
            // Moves the name away, so the log call that uses it has to come first. The approval
            // given when the name was recorded still counts.
            configs.add(build_on_demand_config(std::move(name), *t, names));
        }
    }
}

asio::awaitable<void> acme_on_demand_task(
    std::vector<std::shared_ptr<const AcmeOnDemandConfig>> templates,
    std::shared_ptr<OnDemandChannel> channel, std::shared_ptr<ConfigurationList> configs,
    KnownPairs known, std::shared_ptr<OnDemandNameMap> names, std::function<bool()> stopped) {
    // Empty until the first warning, so that one is never held back.
    std::optional<std::chrono::steady_clock::time_point> last_full_warning;
    for (;;) {
        if (stopped()) {
            co_return;
        }
        auto [ec, request] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        // Checked again after the wait, which can be long. A closed channel may still deliver
        // requests queued before it was closed, and the generation test stops those.
        if (ec || stopped()) {
            co_return;
        }
        const std::string& name = request.server_name;
        acme_log(core::LogLevel::Info, "On-demand certificate requested",
                 fmt::format("On-demand certificate requested for SNI {}:{}", name, request.port),
                 {{"tls.sni", name}, {"tls.port", static_cast<std::int64_t>(request.port)}});
        count_on_demand_request();
        // A name no host block covers has nothing to be asked or ordered for, so it is not
        // remembered either: made-up names would otherwise use up the room for real ones.
        const bool covered = std::any_of(templates.begin(), templates.end(), [&](const auto& t) {
            return t->port == request.port && on_demand_pattern_matches(t->host_pattern, name);
        });
        if (!covered) {
            continue;
        }
        // The pair is entered before the approval is sought, so repeats already in the queue are
        // dropped. `continue` goes on to the next request, while `break` leaves only the switch.
        switch (known.insert(name, request.port)) {
            case KnownPairs::Insert::Known:
                continue;
            case KnownPairs::Insert::Full: {
                const auto now = std::chrono::steady_clock::now();
                // At most one warning a minute, since every further new name would otherwise log
                // one.
                if (!last_full_warning || now - *last_full_warning >= std::chrono::minutes(1)) {
                    last_full_warning = now;
                    acme_log(core::LogLevel::Warn, "On-demand issuance refuses new names",
                             fmt::format("On-demand issuance refuses new names: {} names are "
                                         "known in this configuration generation",
                                         kMaxKnownPairs),
                             {{"tls.sni", name}});
                }
                continue;
            }
            case KnownPairs::Insert::Added:
                break;
        }
        bool approved = false;
        // Several templates can cover one name, say an exact host and a wildcard. They are tried
        // in order: an error or denial moves on to the next, and the first approval ends the
        // search.
        for (const auto& t : templates) {
            if (t->port != request.port || !on_demand_pattern_matches(t->host_pattern, name)) {
                continue;
            }
            auto approval = co_await approve_on_demand_name(*t, name);
            if (!approval) {
                acme_log(core::LogLevel::Error, "Ask endpoint error",
                         fmt::format("Ask endpoint error: Error while determining if the TLS "
                                     "certificate can be issued for \"{}\" hostname: {}",
                                     name, approval.error().message()),
                         {{"tls.sni", name}, {"error.message", approval.error().message()}});
                continue;
            }
            if (*approval == Approval::Denied) {
                acme_log(core::LogLevel::Error, "Certificate issuance denied",
                         fmt::format("Certificate issuance denied: The TLS certificate cannot be "
                                     "issued for \"{}\" hostname",
                                     name),
                         {{"tls.sni", name}});
                continue;
            }
            // Recorded before the configuration is added, so the approval outlasts a restart even
            // if no certificate has been issued by then.
            co_await record_on_demand_name(*t, name);
            // Recording can wait on the lock file, and the generation may have ended meanwhile;
            // its cycle would no longer pick up an addition.
            if (stopped()) {
                co_return;
            }
            // The cycle sees the new configuration at its next snapshot.
            configs->add(build_on_demand_config(name, *t, *names));
            approved = true;
            break;
        }
        if (!approved) {
            // Reached after endpoint errors as well as denials. The name is not asked about again
            // in this generation unless insert drops the pair to make room.
            known.refuse(name, request.port);
        }
    }
}

}  // namespace tarvex::tls_acme
