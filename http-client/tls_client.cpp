#include "http-client/tls_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <tuple>
#include <unordered_map>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <xxhash.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/system_certificates.hpp"

namespace tarvex::http_client {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

int accept_any(int, X509_STORE_CTX*) {
    return 1;
}

using FlagKey = std::tuple<bool, bool, bool>;

struct ContentKey {
    FlagKey flags;
    XXH128_hash_t digest{};
    bool operator<(const ContentKey& o) const {
        return std::tie(flags, digest.high64, digest.low64) <
               std::tie(o.flags, o.digest.high64, o.digest.low64);
    }
};

// Configurations with a CA bundle or client identity, by their content: bounded, the least
// recently used goes first.
constexpr std::size_t content_cache_limit = 64;

struct Caches {
    std::shared_mutex mutex;
    std::map<FlagKey, SharedTlsConfig> by_flags;
    std::map<ContentKey, std::pair<SharedTlsConfig, std::list<ContentKey>::iterator>> by_content;
    std::list<ContentKey> recency;  // most recent first
};

Caches& caches() {
    static Caches* c = new Caches();
    return *c;
}

XXH128_hash_t content_digest(const TlsClientOptions& options) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_128bits_reset(state);
    auto feed = [&](const void* data, std::size_t n) { XXH3_128bits_update(state, data, n); };
    auto feed_list = [&](const CertificateList& list) {
        std::uint64_t count = list.size();
        feed(&count, sizeof count);
        for (const auto& der : list) {
            std::uint64_t size = der.size();
            feed(&size, sizeof size);
            feed(der.data(), der.size());
        }
    };
    std::uint8_t marks[2] = {static_cast<std::uint8_t>(options.ca ? 1 : 0),
                             static_cast<std::uint8_t>(options.client_identity ? 1 : 0)};
    feed(marks, sizeof marks);
    if (options.ca)
        feed_list(*options.ca);
    if (options.client_identity) {
        feed_list(options.client_identity->chain);
        std::uint8_t kind = static_cast<std::uint8_t>(options.client_identity->key.kind);
        feed(&kind, 1);
        feed(options.client_identity->key.der.data(), options.client_identity->key.der.size());
    }
    XXH128_hash_t out = XXH3_128bits_digest(state);
    XXH3_freeState(state);
    return out;
}

X509* parse_der(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

void add_roots(SSL_CTX* ctx, const CertificateList& certificates) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : certificates) {
        if (X509* cert = parse_der(der)) {
            X509_STORE_add_cert(store, cert);  // a rejected certificate is skipped
            X509_free(cert);
        }
    }
    ERR_clear_error();
}

EVP_PKEY* parse_key(const PemPrivateKey& key) {
    const unsigned char* p = key.der.data();
    const long n = static_cast<long>(key.der.size());
    switch (key.kind) {
        case PrivateKeyKind::Pkcs1:
            return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
        case PrivateKeyKind::Sec1:
            return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
        case PrivateKeyKind::Pkcs8:
            return d2i_AutoPrivateKey(nullptr, &p, n);
    }
    return nullptr;
}

bool use_identity(SSL_CTX* ctx, const UpstreamClientIdentity& identity) {
    if (identity.chain.empty())
        return false;
    X509* leaf = parse_der(identity.chain.front());
    EVP_PKEY* key = parse_key(identity.key);
    bool ok = leaf && key && SSL_CTX_use_certificate(ctx, leaf) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    for (std::size_t i = 1; ok && i < identity.chain.size(); ++i) {
        if (X509* extra = parse_der(identity.chain[i])) {
            if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1)  // takes ownership on success
                X509_free(extra);
        }
    }
    X509_free(leaf);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return ok;
}

// A server's sessions are kept by the name it was verified for and the address it was reached
// at: a session is only ever offered to the server that gave it, under the name whose
// certificate check it stands for (a resumed handshake checks no certificate).
std::string session_key(const TlsServerName& name, const std::string& peer) {
    std::string key;
    key.reserve(name.name.size() + peer.size() + 4);
    key.append(name.is_ip ? "ip:" : "dns:").append(name.name).push_back('|');
    key.append(peer);
    return key;
}

}  // namespace

class TlsSessionCache {
  public:
    TlsSessionCache() = default;
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;
    ~TlsSessionCache() {
        for (auto& [key, session] : sessions_)
            SSL_SESSION_free(session);
    }

    // A copy of the session kept for `key` (the caller's), or null. A connection marks the
    // session it used unusable when it ends without a closing handshake, as most connections to
    // backends end: each is handed a copy, and the one kept stays usable.
    SSL_SESSION* find(const std::string& key) {
        SSL_SESSION* kept = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(key);
            if (it == sessions_.end())
                return nullptr;
            kept = it->second;
            SSL_SESSION_up_ref(kept);
        }
        SSL_SESSION* copy = SSL_SESSION_dup(kept);
        SSL_SESSION_free(kept);
        return copy;
    }

    // Keeps `session` for `key` in place of the one kept before; takes the caller's reference.
    void store(const std::string& key, SSL_SESSION* session) {
        SSL_SESSION* replaced = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(key);
            if (it != sessions_.end()) {
                replaced = it->second;
                it->second = session;
            } else {
                // Bounded: a configuration that reaches very many servers keeps some of them.
                if (sessions_.size() >= limit) {
                    replaced = sessions_.begin()->second;
                    sessions_.erase(sessions_.begin());
                }
                sessions_.emplace(key, session);
            }
        }
        if (replaced)
            SSL_SESSION_free(replaced);
    }

    // Forgets the session of `key` (a handshake that offered it failed).
    void forget(const std::string& key) {
        SSL_SESSION* dropped = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = sessions_.find(key);
            if (it != sessions_.end()) {
                dropped = it->second;
                sessions_.erase(it);
            }
        }
        if (dropped)
            SSL_SESSION_free(dropped);
    }

  private:
    static constexpr std::size_t limit = 1024;
    std::mutex mutex_;
    std::unordered_map<std::string, SSL_SESSION*> sessions_;
};

namespace {

// What a connection's TLS session tells the configuration's callback: where its server's new
// sessions go.
struct SessionTarget {
    TlsSessionCache* cache = nullptr;
    std::string key;
};

int session_target_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A session (at the end of a TLS 1.2 handshake, or from a TLS 1.3 ticket that came after it)
// is kept for the next connection to the same server.
int keep_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* target = static_cast<SessionTarget*>(SSL_get_ex_data(ssl, session_target_index()));
    if (target == nullptr || target->cache == nullptr || SSL_SESSION_is_resumable(session) != 1)
        return 0;
    // A copy: the connection's own session is marked unusable if the connection ends without
    // a closing handshake.
    if (SSL_SESSION* copy = SSL_SESSION_dup(session))
        target->cache->store(target->key, copy);
    return 0;  // the connection's reference stays with it
}

void cache_client_sessions(SSL_CTX* ctx) {
    // Sessions are kept by server in our own cache, not in the context's, which is keyed by
    // session id and made for servers.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_new_session);
}

std::shared_ptr<ssl::context> new_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The groups, in this order, whatever the host's OpenSSL configuration prefers: a new
    // connection's key share is X25519. Every ClientHello carries one (it offers TLS 1.3), made
    // even when the server resumes a TLS 1.2 session and never uses it; a P-384 share, as a
    // system-wide list may put first, costs OpenSSL 3.0 about 0.8 ms of the worker's time, and
    // a worker that opens thirty connections at once holds every request behind them.
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    return context;
}

void set_alpn(SSL_CTX* ctx, const TlsClientOptions& options) {
    static const unsigned char h2_only[] = {2, 'h', '2'};
    static const unsigned char h2_h1[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    static const unsigned char h1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (options.http2_only)
        SSL_CTX_set_alpn_protos(ctx, h2_only, sizeof h2_only);
    else if (options.http2)
        SSL_CTX_set_alpn_protos(ctx, h2_h1, sizeof h2_h1);
    else
        SSL_CTX_set_alpn_protos(ctx, h1, sizeof h1);
}

SharedTlsConfig build(const TlsClientOptions& options) {
    auto context = new_context();
    SSL_CTX* ctx = context->native_handle();
    auto config = std::make_shared<UpstreamTlsConfig>();
    if (options.no_verification) {
        NoServerVerifier::install(*context);
        config->verifies = false;
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (options.ca) {
            add_roots(ctx, *options.ca);
        } else {
            TrustRoots roots = load_trust_roots();
            if (roots.errors.empty())
                add_roots(ctx, roots.certificates);
        }
    }
    if (options.client_identity && !use_identity(ctx, *options.client_identity)) {
        // A key the library cannot use, or one that does not match the certificate: the
        // configuration goes on without a client certificate.
        auto plain = new_context();
        SSL_CTX* fresh = plain->native_handle();
        if (options.no_verification) {
            NoServerVerifier::install(*plain);
        } else {
            SSL_CTX_set_verify(fresh, SSL_VERIFY_PEER, nullptr);
            X509_STORE* from = SSL_CTX_get_cert_store(ctx);
            X509_STORE_up_ref(from);
            SSL_CTX_set_cert_store(fresh, from);
        }
        context = plain;
        ctx = fresh;
    }
    set_alpn(ctx, options);
    cache_client_sessions(ctx);
    config->context = std::move(context);
    config->sessions = std::make_shared<TlsSessionCache>();
    return config;
}

std::string read_whole(const std::filesystem::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path.string();
        return {};
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void add_pem(TrustRoots& roots, const std::string& pem, const std::string& origin) {
    auto certificates = read_pem_certificates(pem);
    if (!certificates) {
        roots.errors.push_back(origin + ": " + certificates.error());
        return;
    }
    for (auto& der : *certificates)
        roots.certificates.push_back(std::move(der));
}

// The TLS session reads and writes the socket itself, through the small BIO below: nothing
// stands between OpenSSL and the socket (no memory BIO pair, no staging copy of every record),
// and a sealed record leaves in one send. A read whose bytes cannot be there yet (an answer
// right after its request, the handshake's next flight) is a read through the reactor into a
// small staging area, which OpenSSL then takes its bytes from before it reads the socket
// again; a readiness wait would register the socket with the reactor anew each time.
namespace tls_io {

// What the BIO shares with its stream; the descriptor goes to -1 when the stream closes, so a
// late call never reaches a descriptor number the process has given out again.
struct BioState {
    int fd = -1;
    const unsigned char* staged = nullptr;
    std::uint32_t staged_at = 0;
    std::uint32_t staged_end = 0;
    bool eof = false;          // the socket reported its end
    bool wants_read = false;   // the last attempt found the socket empty
    bool wants_write = false;  // the last attempt found the socket full
    int failure = 0;           // errno of a failed socket call

    bool has_staged() const noexcept { return staged_at != staged_end; }
    void begin_attempt() noexcept {
        wants_read = false;
        wants_write = false;
        failure = 0;
    }
};

int bio_read(BIO* b, char* out, int size) {
    BIO_clear_retry_flags(b);
    auto& s = *static_cast<BioState*>(BIO_get_data(b));
    if (size <= 0)
        return 0;
    if (s.has_staged()) {
        const std::uint32_t n =
            std::min(s.staged_end - s.staged_at, static_cast<std::uint32_t>(size));
        std::memcpy(out, s.staged + s.staged_at, n);
        s.staged_at += n;
        if (s.staged_at == s.staged_end)
            s.staged_at = s.staged_end = 0;
        return static_cast<int>(n);
    }
    if (s.eof)
        return 0;
    for (;;) {
        const ssize_t n = ::recv(s.fd, out, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            s.eof = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            s.wants_read = true;
            BIO_set_retry_read(b);
        } else {
            s.failure = errno;
        }
        return -1;
    }
}

int bio_write(BIO* b, const char* in, int size) {
    BIO_clear_retry_flags(b);
    auto& s = *static_cast<BioState*>(BIO_get_data(b));
    if (size <= 0)
        return 0;
    for (;;) {
        const ssize_t n =
            ::send(s.fd, in, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            s.wants_write = true;
            BIO_set_retry_write(b);
        } else {
            s.failure = errno;
        }
        return -1;
    }
}

long bio_ctrl(BIO* b, int command, long, void*) {
    auto& s = *static_cast<BioState*>(BIO_get_data(b));
    switch (command) {
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        case BIO_CTRL_EOF:
            return s.eof && !s.has_staged() ? 1 : 0;
        case BIO_CTRL_PENDING:
            return static_cast<long>(s.staged_end - s.staged_at);
        default:
            return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* bio_method() {
    static BIO_METHOD* const made = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "upstream socket");
        if (m != nullptr) {
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return made;
}

enum class Step { Done, WantRead, WantWrite };

// What follows an attempt that returned `result` (1 on success): done (`ec` set on failure) or
// a wait for the socket. The BIO tells whether the socket was empty or full during this very
// attempt, so errors other code left in the thread's queue cannot pass for one of ours, and the
// queue is only looked at when something failed.
Step classify(SSL* ssl, int result, const BioState& s, error_code& ec) {
    if (result > 0)
        return Step::Done;
    if (s.wants_read)
        return Step::WantRead;
    if (s.wants_write)
        return Step::WantWrite;
    if (const unsigned long queued = ERR_peek_last_error(); queued != 0) {
        if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            ec = ssl::error::stream_truncated;
        else
            ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
        ERR_clear_error();
        return Step::Done;
    }
    if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)
        ec = asio::error::eof;  // the peer's close_notify
    else if (s.failure != 0)
        ec = error_code(s.failure, boost::system::system_category());
    else
        ec = ssl::error::stream_truncated;  // the end without the peer's close_notify
    return Step::Done;
}

// The room of a read through the reactor: an answer's head or a handshake flight.
constexpr std::size_t staging_size = 4 * 1024;

// Slices that together fit one record are sealed as one.
constexpr std::size_t record_size = 16 * 1024;

}  // namespace tls_io

template <typename Socket>
class TlsStream final : public UpstreamStream {
  public:
    TlsStream(Socket socket, SharedTlsConfig config)
        : config_(std::move(config)), io_(std::move(socket)) {
        guard_.emplace(io_.get_drop_guard());
        state_.fd = io_.native_handle();
        ssl_ = SSL_new(config_->context->native_handle());
        BIO* bio = ssl_ ? BIO_new(tls_io::bio_method()) : nullptr;
        if (bio == nullptr) {
            if (ssl_)
                SSL_free(ssl_);
            ssl_ = nullptr;
            return;
        }
        BIO_set_data(bio, &state_);
        SSL_set_bio(ssl_, bio, bio);
        // A retried write may come from another address (a gathered copy); reads take as many
        // records as the socket holds at once.
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_read_ahead(ssl_, 1);
        SSL_set_connect_state(ssl_);
    }
    ~TlsStream() override {
        if (ssl_)
            SSL_free(ssl_);
    }

    SSL* native_handle() const noexcept { return ssl_; }

    // Offers the session kept for this server, and keeps those the server gives under `key`.
    // Returns the session offered (a reference of the caller's), or null.
    SSL_SESSION* resume(std::string key) {
        if (!config_->sessions)
            return nullptr;
        session_target_.cache = config_->sessions.get();
        session_target_.key = std::move(key);
        SSL_set_ex_data(ssl_, session_target_index(), &session_target_);
        SSL_SESSION* kept = config_->sessions->find(session_target_.key);
        if (kept != nullptr && SSL_set_session(ssl_, kept) != 1) {
            SSL_SESSION_free(kept);
            ERR_clear_error();
            return nullptr;
        }
        return kept;
    }
    void forget_session() {
        if (config_->sessions)
            config_->sessions->forget(session_target_.key);
    }

    asio::awaitable<error_code> handshake() {
        ERR_clear_error();
        for (;;) {
            state_.begin_attempt();
            const int result = SSL_do_handshake(ssl_);
            error_code ec;
            switch (tls_io::classify(ssl_, result, state_, ec)) {
                case tls_io::Step::Done:
                    co_return ec == asio::error::eof ? error_code(ssl::error::stream_truncated)
                                                     : ec;
                case tls_io::Step::WantRead:
                    ec = co_await stage();
                    break;
                case tls_io::Step::WantWrite:
                    ec = co_await io_.wait_writable();
                    break;
            }
            if (ec)
                co_return ec;
        }
    }

    asio::any_io_executor get_executor() override { return io_.socket().get_executor(); }
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(
        asio::mutable_buffer space) override {
        return read(space, Start::Now);
    }
    asio::awaitable<std::pair<error_code, std::size_t>> wait_and_read_some(
        asio::mutable_buffer space) override {
        return read(space, Start::Wait);
    }
    bool last_write_waited() const override { return last_write_waited_; }
    asio::awaitable<error_code> wait_readable() override {
        if (buffered())
            co_return error_code{};
        // A read, not a readiness wait: what it takes is staged for OpenSSL.
        co_return co_await stage();
    }
    asio::awaitable<error_code> write(std::span<const asio::const_buffer> buffers) override {
        last_write_waited_ = false;
        std::size_t total = 0;
        std::size_t used = 0;
        for (const auto& b : buffers) {
            total += b.size();
            used += b.size() > 0 ? 1 : 0;
        }
        if (used > 1 && total <= tls_io::record_size) {
            // One record, one send: the slices are gathered first.
            gather_.clear();
            for (const auto& b : buffers)
                gather_.append(static_cast<const char*>(b.data()), b.size());
            co_return co_await write_one(gather_.data(), gather_.size());
        }
        for (const auto& b : buffers) {
            if (b.size() == 0)
                continue;
            if (error_code ec = co_await write_one(b.data(), b.size()))
                co_return ec;
        }
        co_return error_code{};
    }
    asio::awaitable<error_code> shutdown_send() override {
        // close_notify, then the socket's write side; the peer's close_notify is not awaited.
        for (;;) {
            state_.begin_attempt();
            const int result = SSL_shutdown(ssl_);
            error_code ec;
            if (result >= 0 ||
                tls_io::classify(ssl_, result, state_, ec) != tls_io::Step::WantWrite)
                break;
            if (co_await io_.wait_writable())
                break;
        }
        co_return io_.shutdown_send();
    }
    void close() override {
        state_.fd = -1;
        io_.close();
    }
    void cancel() override { io_.cancel(); }
    bool peer_closed() const override { return const_cast<TlsStream*>(this)->look_while_idle(); }
    bool reported_nothing() override {
        return io_.is_open() && !buffered() && io_.reported_nothing();
    }
    std::string_view alpn() const override {
        const unsigned char* data = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(ssl_, &data, &len);
        return {reinterpret_cast<const char*>(data), len};
    }
    bool is_tls() const override { return true; }

  private:
    // How a read begins: with an attempt now, or with a read through the reactor first (the
    // bytes cannot be there yet). The reactor makes no first attempt of its own while it has
    // reported nothing since the socket was last drained.
    enum class Start : std::uint8_t { Now, Wait };

    // Whether an idle connection is closed or unusable. Records may wait on it that leave it
    // usable (session tickets), so what waits is read through TLS: the peer's close_notify,
    // an alert, the end of the stream, or data nobody asked for mark it closed.
    bool look_while_idle() {
        if (!io_.is_open() || state_.eof)
            return true;
        if (!buffered()) {
            char byte = 0;
            const ssize_t n = ::recv(io_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0)
                return true;
            if (n < 0)
                return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
        char scratch[256];
        state_.begin_attempt();
        std::size_t done = 0;
        const int result = SSL_read_ex(ssl_, scratch, sizeof scratch, &done);
        if (result == 1)
            return true;
        error_code ec;
        // Waiting for more (the records that came held no data) leaves it usable.
        return tls_io::classify(ssl_, result, state_, ec) == tls_io::Step::Done;
    }

    // Whether bytes wait on this side of the socket: staged, or in OpenSSL's buffers.
    bool buffered() const noexcept { return state_.has_staged() || SSL_has_pending(ssl_) == 1; }

    asio::awaitable<std::pair<error_code, std::size_t>> read(asio::mutable_buffer space,
                                                             Start start) {
        if (space.size() == 0)
            co_return std::pair{error_code{}, std::size_t{0}};
        if (start != Start::Now && buffered())
            start = Start::Now;
        for (;;) {
            if (start != Start::Now) {
                start = Start::Now;
                if (error_code ec = co_await stage())
                    co_return std::pair{ec, std::size_t{0}};
            }
            state_.begin_attempt();
            std::size_t done = 0;
            const int result = SSL_read_ex(ssl_, space.data(), space.size(), &done);
            error_code ec;
            switch (tls_io::classify(ssl_, result, state_, ec)) {
                case tls_io::Step::Done:
                    co_return std::pair{ec, done};
                case tls_io::Step::WantRead:
                    start = Start::Wait;
                    break;
                case tls_io::Step::WantWrite:
                    if (error_code waited = co_await io_.wait_writable())
                        co_return std::pair{waited, std::size_t{0}};
                    break;
            }
        }
    }

    // Reads through the reactor into the staging area (waiting until something comes); the end
    // of the stream is noted for OpenSSL to find.
    asio::awaitable<error_code> stage() {
        if (!staging_)
            staging_ = std::make_unique<unsigned char[]>(tls_io::staging_size);
        const asio::mutable_buffer room(staging_.get(), tls_io::staging_size);
        auto [ec, n] = co_await io_.read_noting_empty(room);
        if (ec)
            co_return ec;
        if (n == 0) {
            state_.eof = true;
        } else {
            state_.staged = staging_.get();
            state_.staged_at = 0;
            state_.staged_end = static_cast<std::uint32_t>(n);
        }
        co_return error_code{};
    }

    asio::awaitable<error_code> write_one(const void* data, std::size_t size) {
        for (;;) {
            state_.begin_attempt();
            std::size_t done = 0;
            const int result = SSL_write_ex(ssl_, data, size, &done);
            error_code ec;
            switch (tls_io::classify(ssl_, result, state_, ec)) {
                case tls_io::Step::Done:
                    co_return ec;
                case tls_io::Step::WantRead:
                    // A renegotiation: a read of the stream may be under way and own the
                    // staging area, so this waits for the socket and OpenSSL reads it itself.
                    ec = co_await io_.wait_readable();
                    break;
                case tls_io::Step::WantWrite:
                    last_write_waited_ = true;
                    ec = co_await io_.wait_writable();
                    break;
            }
            if (ec)
                co_return ec;
        }
    }

    SharedTlsConfig config_;
    // Declared before the stream's socket, so that it goes after it, as the socket's end expects.
    std::optional<SendStreamDropGuard> guard_;
    SendStreamPoll<Socket> io_;
    tls_io::BioState state_;
    SSL* ssl_ = nullptr;
    std::unique_ptr<unsigned char[]> staging_;
    std::string gather_;
    SessionTarget session_target_;
    bool last_write_waited_ = true;
};

std::string tls_error_text(const error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
        unsigned long code = static_cast<unsigned long>(ec.value());
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (const char* reason = ERR_reason_error_string(code))
            text = reason;
        else
            text = buffer;
    }
    return text;
}

// The server's address as the session cache names it.
std::string peer_text(const asio::ip::tcp::socket& socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec)
        return {};
    return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}
std::string peer_text(const asio::local::stream_protocol::socket& socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec)
        return {};
    return "unix:" + peer.path();
}

template <typename Socket>
asio::awaitable<tl::expected<UpstreamStreamPtr, std::string>> handshake(
    Socket socket, const SharedTlsConfig& config, const TlsServerName& name) {
    std::string peer = peer_text(socket);
    auto stream = std::make_unique<TlsStream<Socket>>(std::move(socket), config);
    SSL* ssl_handle = stream->native_handle();
    if (ssl_handle == nullptr)
        co_return tl::unexpected(std::string("cannot make a TLS session"));
    if (!name.is_ip && !name.name.empty())
        SSL_set_tlsext_host_name(ssl_handle, name.name.c_str());
    if (config->verifies && !name.name.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        if (name.is_ip)
            X509_VERIFY_PARAM_set1_ip_asc(param, name.name.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, name.name.c_str(), 0);
    }
    // A server whose address is unknown gets no session and keeps none.
    SSL_SESSION* offered = peer.empty() ? nullptr : stream->resume(session_key(name, peer));
    error_code ec = co_await stream->handshake();
    if (offered != nullptr) {
        if (ec)
            stream->forget_session();
        SSL_SESSION_free(offered);
    }
    if (ec) {
        long verify = SSL_get_verify_result(ssl_handle);
        if (verify != X509_V_OK)
            co_return tl::unexpected(std::string("certificate verify failed: ") +
                                     X509_verify_cert_error_string(verify));
        co_return tl::unexpected(tls_error_text(ec));
    }
    co_return UpstreamStreamPtr(std::move(stream));
}

}  // namespace

void NoServerVerifier::install(ssl::context& context) {
    SSL_CTX_set_verify(context.native_handle(), SSL_VERIFY_PEER, accept_any);
}

TrustRoots load_trust_roots() {
    TrustRoots roots;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if ((file && *file) || (dir && *dir)) {
        if (file && *file) {
            std::string error;
            std::string pem = read_whole(file, error);
            if (!error.empty())
                roots.errors.push_back(error);
            else
                add_pem(roots, pem, file);
        }
        if (dir && *dir) {
            std::string_view dirs(dir);
            while (!dirs.empty()) {
                std::size_t colon = dirs.find(':');
                std::string one(dirs.substr(0, colon));
                dirs =
                    colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
                if (one.empty())
                    continue;
                std::error_code fs_error;
                for (const auto& entry : std::filesystem::directory_iterator(one, fs_error)) {
                    if (!entry.is_regular_file(fs_error))
                        continue;
                    std::string error;
                    std::string pem = read_whole(entry.path(), error);
                    if (!error.empty()) {
                        roots.errors.push_back(error);
                        continue;
                    }
                    // A directory holds other files beside certificates: only PEM texts count.
                    if (pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos)
                        add_pem(roots, pem, entry.path().string());
                }
                if (fs_error)
                    roots.errors.push_back(one + ": " + fs_error.message());
            }
        }
        if (!roots.errors.empty())
            roots.certificates.clear();
        return roots;
    }
    platform::SystemCertificateBundle bundle = platform::read_system_root_certificates();
    roots.errors = bundle.errors;
    if (roots.errors.empty())
        add_pem(roots, bundle.pem, platform::system_root_certificates_path());
    if (!roots.errors.empty())
        roots.certificates.clear();
    return roots;
}

SharedTlsConfig build_upstream_tls_config(const TlsClientOptions& options) {
    Caches& c = caches();
    const FlagKey flags{options.http2, options.http2_only, options.no_verification};
    if (!options.ca && !options.client_identity) {
        {
            std::shared_lock lock(c.mutex);
            if (auto it = c.by_flags.find(flags); it != c.by_flags.end())
                return it->second;
        }
        SharedTlsConfig built = build(options);
        std::unique_lock lock(c.mutex);
        auto [it, inserted] = c.by_flags.emplace(flags, built);
        return it->second;
    }
    const ContentKey key{flags, content_digest(options)};
    {
        std::unique_lock lock(c.mutex);
        if (auto it = c.by_content.find(key); it != c.by_content.end()) {
            c.recency.splice(c.recency.begin(), c.recency, it->second.second);
            return it->second.first;
        }
    }
    SharedTlsConfig built = build(options);
    std::unique_lock lock(c.mutex);
    if (auto it = c.by_content.find(key); it != c.by_content.end())
        return it->second.first;
    c.recency.push_front(key);
    c.by_content.emplace(key, std::pair{built, c.recency.begin()});
    while (c.by_content.size() > content_cache_limit) {
        c.by_content.erase(c.recency.back());
        c.recency.pop_back();
    }
    return built;
}

void reset_upstream_tls_caches() {
    Caches& c = caches();
    std::unique_lock lock(c.mutex);
    c.by_flags.clear();
    c.by_content.clear();
    c.recency.clear();
}

std::size_t upstream_tls_cache_size() {
    Caches& c = caches();
    std::shared_lock lock(c.mutex);
    return c.by_flags.size() + c.by_content.size();
}

tl::expected<TlsServerName, std::string> tls_server_name(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (!ec)
        return TlsServerName{address.to_string(), true};
    if (host.empty() || host.size() > 253)
        return tl::unexpected(std::string("invalid dns name"));
    std::size_t label = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        char ch = host[i];
        if (ch == '.') {
            if (label == 0 && i + 1 != host.size())
                return tl::unexpected(std::string("invalid dns name"));
            label = 0;
            continue;
        }
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok || ++label > 63)
            return tl::unexpected(std::string("invalid dns name"));
    }
    std::string lowered(host);
    for (char& ch : lowered)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return TlsServerName{std::move(lowered), false};
}

asio::awaitable<tl::expected<UpstreamStreamPtr, std::string>> tls_handshake(
    asio::ip::tcp::socket socket, const SharedTlsConfig& config, const TlsServerName& name) {
    error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return co_await handshake(std::move(socket), config, name);
}

asio::awaitable<tl::expected<UpstreamStreamPtr, std::string>> tls_handshake(
    asio::local::stream_protocol::socket socket, const SharedTlsConfig& config,
    const TlsServerName& name) {
    co_return co_await handshake(std::move(socket), config, name);
}

}  // namespace tarvex::http_client
