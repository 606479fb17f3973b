#include "modules/http-server/server/tls_openssl.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "types/tls/session_tickets.hpp"
#include "types/tls/thread_library.hpp"

namespace tarvex::http_server {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string openssl_error_text(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

int selection_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

HandshakeSelection* selection_of(SSL* ssl) {
    return static_cast<HandshakeSelection*>(SSL_get_ex_data(ssl, selection_index()));
}

// A certified key in OpenSSL objects, made once per key.
struct NativeKey {
    X509Ptr leaf;
    STACK_OF(X509) * chain = nullptr;
    PkeyPtr key;
    ~NativeKey() {
        if (chain)
            sk_X509_pop_free(chain, X509_free);
    }
};

// A certificate decoded in `library`, so that its public key lives there too.
X509Ptr decode_x509(const tls::DerBytes& der, OSSL_LIB_CTX* library) {
    const unsigned char* p = der.data();
    X509* cert = X509_new_ex(library, nullptr);
    if (cert == nullptr)
        return nullptr;
    // On failure the decoder frees the object and clears the pointer.
    d2i_X509(&cert, &p, static_cast<long>(der.size()));
    return X509Ptr(cert);
}

Result<std::shared_ptr<NativeKey>> convert_key(const tls::CertifiedKey& key,
                                               OSSL_LIB_CTX* library) {
    if (key.chain.empty())
        return make_error("certificate chain is empty");
    auto native = std::make_shared<NativeKey>();
    native->chain = sk_X509_new_null();
    for (std::size_t i = 0; i < key.chain.size(); ++i) {
        X509Ptr cert = decode_x509(key.chain[i], library);
        if (!cert)
            return make_error(openssl_error_text("invalid certificate"));
        if (i == 0) {
            native->leaf = std::move(cert);
        } else {
            sk_X509_push(native->chain, cert.release());
        }
    }
    const unsigned char* p = key.private_key.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(key.private_key.size()),
                                           library, nullptr);
    if (pkey == nullptr)
        return make_error(openssl_error_text("invalid private key"));
    native->key.reset(pkey);
    return native;
}

// The OpenSSL form of every certified key in use, made once per key and library context: a
// host that serves many names (on-demand certificates) would otherwise parse a chain and a
// private key on every handshake. An entry is found by the key's address and its owner;
// entries whose key is gone are swept when the map has doubled since the last sweep. Each
// library context has its own cache, so the threads share no key object (signing with a key
// shared by threads bumps its reference counts and its provider's on every handshake).
class NativeKeyCache {
  public:
    std::shared_ptr<NativeKey> find(const tls::SharedCertifiedKey& key) {
        std::lock_guard guard(lock_);
        auto it = entries_.find(key.get());
        if (it == entries_.end() || !same_owner(it->second.owner, key)) {
            return nullptr;
        }
        return it->second.native;
    }

    void insert(const tls::SharedCertifiedKey& key, std::shared_ptr<NativeKey> native) {
        std::lock_guard guard(lock_);
        entries_[key.get()] = Entry{key, std::move(native)};
        if (entries_.size() >= 2 * swept_size_) {
            std::erase_if(entries_, [](const auto& e) { return e.second.owner.expired(); });
            swept_size_ = std::max<std::size_t>(entries_.size(), 64);
        }
    }

  private:
    struct Entry {
        std::weak_ptr<const tls::CertifiedKey> owner;
        std::shared_ptr<NativeKey> native;
    };
    static bool same_owner(const std::weak_ptr<const tls::CertifiedKey>& a,
                           const tls::SharedCertifiedKey& b) {
        return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
    }
    // Taken by one thread only, except in the context the threads beyond the last slot share.
    std::mutex lock_;
    std::unordered_map<const tls::CertifiedKey*, Entry> entries_;
    std::size_t swept_size_ = 64;
};

// Sessions resumed by session ID (TLS 1.2, and TLS 1.3 stateful tickets), shared by every
// thread: each thread's front context has its own session cache, which OpenSSL's callbacks
// bypass for this one. Sessions are kept encoded, so that no OpenSSL object is shared; the
// oldest are dropped beyond OpenSSL's own default cache size.
class SharedSessionCache {
  public:
    static constexpr std::size_t max_sessions = 20 * 1024;

    void store(SSL_SESSION* session) {
        unsigned int id_length = 0;
        const unsigned char* id = SSL_SESSION_get_id(session, &id_length);
        const int size = i2d_SSL_SESSION(session, nullptr);
        if (id_length == 0 || size <= 0)
            return;
        Entry entry;
        entry.der.resize(static_cast<std::size_t>(size));
        unsigned char* out = entry.der.data();
        i2d_SSL_SESSION(session, &out);
        entry.expires = SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session);
        std::string key(reinterpret_cast<const char*>(id), id_length);
        const std::time_t now = std::time(nullptr);
        std::lock_guard guard(lock_);
        entry.sequence = ++sequence_;
        order_.emplace_back(key, entry.sequence);
        entries_.insert_or_assign(std::move(key), std::move(entry));
        // Sessions mostly share one lifetime, so the oldest are also the first to expire.
        while (!order_.empty()) {
            auto it = entries_.find(order_.front().first);
            const bool stale = it == entries_.end() || it->second.sequence != order_.front().second;
            if (!stale && entries_.size() <= max_sessions && order_.size() <= 2 * max_sessions &&
                it->second.expires > now)
                break;
            if (!stale)
                entries_.erase(it);
            order_.pop_front();
        }
    }

    SSL_SESSION* find(const unsigned char* id, int length) {
        std::vector<unsigned char> der;
        {
            std::lock_guard guard(lock_);
            auto it = entries_.find(
                std::string(reinterpret_cast<const char*>(id), static_cast<std::size_t>(length)));
            if (it == entries_.end())
                return nullptr;
            der = it->second.der;
        }
        const unsigned char* p = der.data();
        SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size()));
        if (session == nullptr)
            ERR_clear_error();
        return session;
    }

    void remove(SSL_SESSION* session) {
        unsigned int id_length = 0;
        const unsigned char* id = SSL_SESSION_get_id(session, &id_length);
        std::lock_guard guard(lock_);
        entries_.erase(std::string(reinterpret_cast<const char*>(id), id_length));
        // Ids left in the order without an entry are skipped and dropped as the order moves.
    }

  private:
    struct Entry {
        std::vector<unsigned char> der;
        std::time_t expires = 0;
        std::uint64_t sequence = 0;
    };
    std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::pair<std::string, std::uint64_t>> order_;
    std::uint64_t sequence_ = 0;
};

SharedSessionCache& shared_sessions() {
    static auto* cache = new SharedSessionCache;
    return *cache;
}

int new_session_callback(SSL* ssl, SSL_SESSION* session) {
    // A TLS 1.3 session leaves in a stateless ticket unless tickets are off (stateful tickets
    // are session IDs); OpenSSL's own cache would not keep it either.
    if (SSL_version(ssl) == TLS1_3_VERSION && (SSL_get_options(ssl) & SSL_OP_NO_TICKET) == 0)
        return 0;
    shared_sessions().store(session);
    return 0;  // no reference kept: the cache holds the session encoded
}

SSL_SESSION* get_session_callback(SSL*, const unsigned char* id, int length, int* copy) {
    *copy = 0;  // a new object, which OpenSSL owns
    return shared_sessions().find(id, length);
}

void remove_session_callback(SSL_CTX*, SSL_SESSION* session) {
    shared_sessions().remove(session);
}

// The session ID context of a host: a resumed handshake checks no client certificate, so a
// session resumes only with hosts that check client certificates as the host that made it
// did. The session cache is the process's, and hosts may share ticket keys.
std::array<unsigned char, SHA256_DIGEST_LENGTH> session_context_of(
    const tls::TlsServerConfig& config) {
    std::string material = "tarvex";
    if (const auto& auth = config.client_auth) {
        material += auth->required ? ";required" : ";optional";
        for (const tls::DerBytes& anchor : auth->trust_anchors) {
            material += fmt::format(";{}:", anchor.size());
            material.append(reinterpret_cast<const char*>(anchor.data()), anchor.size());
        }
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), out.data());
    return out;
}

// Per-context state: the configuration and what a moved connection must copy.
struct ContextData {
    const tls::TlsServerConfig* config = nullptr;
    // What a connection moved over to this context must take from it itself: the SSL object
    // copied versions and groups from the front context when it was made. (Cipher suites it
    // does not copy: it reads its context's lists, so they follow the move without any work.)
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    std::string groups;
    // The groups as identifiers, set on a moved connection without parsing the names again;
    // empty when some name has no identifier, and then the names are parsed.
    std::vector<int> group_ids;
    std::string tls13_suites;
    std::string tls12_suites;
};

// The identifier OpenSSL knows a key-exchange group's name by; NID_undef when none.
int group_identifier(const std::string& name) {
    int nid = EC_curve_nist2nid(name.c_str());
    if (nid == NID_undef)
        nid = OBJ_sn2nid(name.c_str());
    if (nid == NID_undef)
        nid = OBJ_ln2nid(name.c_str());
    return nid;
}

int context_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

SSL_CTX* build_front_context(OSSL_LIB_CTX* library);

// What each library context's threads share: the context every TLS connection starts with,
// and the OpenSSL form of the keys.
struct SlotState {
    SSL_CTX* front = nullptr;
    NativeKeyCache keys;
};

// Never freed: connections may still hold a front context while the process exits.
SlotState& slot_state() {
    static auto* slots = new std::array<std::atomic<SlotState*>, tls::thread_library_slots>{};
    static auto* lock = new std::mutex;
    const tls::ThreadLibrary& library = tls::thread_library();
    std::atomic<SlotState*>& slot = (*slots)[library.slot];
    if (SlotState* state = slot.load(std::memory_order_acquire))
        return *state;
    std::lock_guard guard(*lock);
    if (SlotState* state = slot.load(std::memory_order_relaxed))
        return *state;
    auto* state = new SlotState;
    state->front = build_front_context(library.context);
    slot.store(state, std::memory_order_release);
    return *state;
}

int cert_callback(SSL* ssl, void* arg) {
    auto* data = static_cast<ContextData*>(arg);
    HandshakeSelection* selection = selection_of(ssl);
    tls::ClientHello hello;
    if (selection && selection->raw_name)
        hello.server_name = *selection->raw_name;
    if (selection) {
        for (const std::string& p : selection->alpn_offered)
            hello.alpn.push_back(p);
    }
    if (!data->config->resolver)
        return 0;
    tls::SharedCertifiedKey key = data->config->resolver->resolve(hello);
    if (!key)
        return 0;
    NativeKeyCache& keys = slot_state().keys;
    std::shared_ptr<NativeKey> native = keys.find(key);
    if (!native) {
        auto converted = convert_key(*key, tls::thread_library().context);
        if (!converted)
            return 0;
        native = *converted;
        keys.insert(key, native);
    }
    if (SSL_use_cert_and_key(ssl, native->leaf.get(), native->key.get(), native->chain, 1) != 1) {
        ERR_clear_error();
        return 0;
    }
    // Staple only for clients that ask; the status callback then confirms it.
    if (key->ocsp_response && !key->ocsp_response->empty() &&
        SSL_get_tlsext_status_type(ssl) == TLSEXT_STATUSTYPE_ocsp) {
        auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(key->ocsp_response->size()));
        if (copy) {
            std::memcpy(copy, key->ocsp_response->data(), key->ocsp_response->size());
            if (SSL_set_tlsext_status_ocsp_resp(
                    ssl, copy, static_cast<long>(key->ocsp_response->size())) != 1) {
                OPENSSL_free(copy);
            }
        }
    }
    return 1;
}

// OpenSSL sends a response set on the connection only when the context's status callback
// says so; without one, nothing would ever be stapled.
int status_callback(SSL* ssl, void*) {
    const unsigned char* response = nullptr;
    return SSL_get_tlsext_status_ocsp_resp(ssl, &response) > 0 && response != nullptr
               ? SSL_TLSEXT_ERR_OK
               : SSL_TLSEXT_ERR_NOACK;
}

int alpn_callback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void* arg) {
    auto* data = static_cast<ContextData*>(arg);
    // The server's preference decides.
    for (const std::string& wanted : data->config->alpn_protocols) {
        unsigned int at = 0;
        while (at < inlen) {
            unsigned int len = in[at];
            if (at + 1 + len > inlen)
                break;
            if (len == wanted.size() && std::memcmp(in + at + 1, wanted.data(), len) == 0) {
                *out = in + at + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            at += 1 + len;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

int openssl_version(tls::TlsVersion v) {
    return v == tls::TlsVersion::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
}

Result<SslCtxPtr> build_context(const tls::TlsServerConfig& config, OSSL_LIB_CTX* library) {
    SSL_CTX* raw = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
    if (raw == nullptr)
        return make_error(openssl_error_text("cannot create a TLS context"));
    auto data = new ContextData();
    data->config = &config;
    SslCtxPtr ctx(raw, [data](SSL_CTX* c) {
        SSL_CTX_free(c);
        delete data;
    });
    data->min_version = openssl_version(config.min_version);
    data->max_version = openssl_version(config.max_version);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    if (!config.groups.empty()) {
        std::string& list = data->groups;
        for (const auto& g : config.groups)
            list += (list.empty() ? "" : ":") + g;
        if (SSL_CTX_set1_groups_list(raw, list.c_str()) != 1) {
            return make_error(openssl_error_text("unsupported key-exchange groups"));
        }
        for (const auto& g : config.groups) {
            const int nid = group_identifier(g);
            if (nid == NID_undef) {
                data->group_ids.clear();
                break;
            }
            data->group_ids.push_back(nid);
        }
    }
    if (!config.cipher_suites.empty()) {
        std::string& tls13 = data->tls13_suites;
        std::string& tls12 = data->tls12_suites;
        for (const auto& c : config.cipher_suites) {
            std::string& list =
                c.rfind("TLS_AES", 0) == 0 || c.rfind("TLS_CHACHA20", 0) == 0 ? tls13 : tls12;
            list += (list.empty() ? "" : ":") + c;
        }
        if (!tls13.empty() && SSL_CTX_set_ciphersuites(raw, tls13.c_str()) != 1) {
            return make_error(openssl_error_text("unsupported cipher suites"));
        }
        if (!tls12.empty() && SSL_CTX_set_cipher_list(raw, tls12.c_str()) != 1) {
            return make_error(openssl_error_text("unsupported cipher suites"));
        }
        // A version without any configured suite is not offered at all.
        if (tls13.empty())
            data->max_version = TLS1_2_VERSION;
        if (tls12.empty())
            data->min_version = TLS1_3_VERSION;
    }
    SSL_CTX_set_min_proto_version(raw, data->min_version);
    SSL_CTX_set_max_proto_version(raw, data->max_version);
    if (config.session_ticketer) {
        tls::attach_session_ticketer(raw, config.session_ticketer);
    } else {
        SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    }
    const auto session_context = session_context_of(config);
    SSL_CTX_set_session_id_context(raw, session_context.data(),
                                   static_cast<unsigned>(session_context.size()));
    SSL_CTX_set_cert_cb(raw, cert_callback, data);
    SSL_CTX_set_alpn_select_cb(raw, alpn_callback, data);
    SSL_CTX_set_tlsext_status_cb(raw, status_callback);
    SSL_CTX_set_ex_data(raw, context_index(), data);
    if (config.client_auth) {
        X509_STORE* store = SSL_CTX_get_cert_store(raw);
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const auto& der : config.client_auth->trust_anchors) {
            X509Ptr ca = decode_x509(der, library);
            if (!ca) {
                sk_X509_NAME_pop_free(names, X509_NAME_free);
                return make_error(openssl_error_text("invalid client CA certificate"));
            }
            X509_STORE_add_cert(store, ca.get());
            sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
        }
        SSL_CTX_set_client_CA_list(raw, names);
        int mode = SSL_VERIFY_PEER;
        if (config.client_auth->required)
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(raw, mode, nullptr);
    }
    return ctx;
}

std::string_view alpn_entry(const unsigned char*& p, const unsigned char* end) {
    if (p >= end)
        return {};
    unsigned len = *p++;
    if (p + len > end) {
        p = end;
        return {};
    }
    std::string_view out(reinterpret_cast<const char*>(p), len);
    p += len;
    return out;
}

// Reads the server name and the ALPN offer, chooses the host and moves the handshake over to
// the host's context. A client hello without a host to serve it fails here.
int client_hello_callback(SSL* ssl, int* alert, void*) {
    HandshakeSelection* selection = selection_of(ssl);
    if (selection == nullptr) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    selection->hello_seen = true;
    selection->handshake_start = std::chrono::steady_clock::now();
    const unsigned char* ext = nullptr;
    std::size_t ext_len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &ext_len) == 1 &&
        ext_len >= 5) {
        // server_name_list length (2), then entries: type (1), length (2), name.
        std::size_t list_len = (std::size_t{ext[0]} << 8) | ext[1];
        const unsigned char* p = ext + 2;
        const unsigned char* end = ext + std::min(ext_len, list_len + 2);
        while (p + 3 <= end) {
            unsigned type = p[0];
            std::size_t len = (std::size_t{p[1]} << 8) | p[2];
            p += 3;
            if (p + len > end)
                break;
            if (type == 0) {
                selection->raw_name.emplace(reinterpret_cast<const char*>(p), len);
                break;
            }
            p += len;
        }
    }
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext,
                                  &ext_len) == 1 &&
        ext_len >= 2) {
        const unsigned char* p = ext + 2;
        const unsigned char* end = ext + ext_len;
        while (p < end) {
            std::string_view name = alpn_entry(p, end);
            if (!name.empty())
                selection->alpn_offered.emplace_back(name);
        }
    }
    selection->acceptor = selection->choose ? selection->choose(selection->raw_name) : nullptr;
    if (!selection->acceptor) {
        // No host takes this name: the handshake goes on without any certificate to offer,
        // so it fails with the usual alert.
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    tls::ClientHello hello;
    if (selection->raw_name)
        hello.server_name = *selection->raw_name;
    hello.alpn.assign(selection->alpn_offered.begin(), selection->alpn_offered.end());
    std::string refusal;
    tls::SharedTlsServerConfig config = selection->acceptor->server_config_for(hello, refusal);
    if (!config) {
        selection->context_error =
            refusal.empty() ? "the host's acceptor has no server configuration" : refusal;
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    selection->config = config;
    auto ctx = openssl_context_for(*config);
    if (!ctx) {
        selection->context_error = ctx.error().message();
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    SSL_set_SSL_CTX(ssl, *ctx);
    SSL_set_verify(ssl, SSL_CTX_get_verify_mode(*ctx), nullptr);
    SSL_set_options(ssl, SSL_CTX_get_options(*ctx));
    // Versions and groups are chosen after this callback, from the SSL object's own settings;
    // suites from its context's lists, which are the host's now. Building a suite list for
    // every connection would cost more than anything else this callback does.
    const auto* data = static_cast<const ContextData*>(SSL_CTX_get_ex_data(*ctx, context_index()));
    bool applied = data != nullptr && SSL_set_min_proto_version(ssl, data->min_version) == 1 &&
                   SSL_set_max_proto_version(ssl, data->max_version) == 1;
    if (applied && !data->group_ids.empty()) {
        applied = SSL_set1_groups(ssl, data->group_ids.data(),
                                  static_cast<int>(data->group_ids.size())) == 1;
    } else if (applied && !data->groups.empty()) {
        applied = SSL_set1_groups_list(ssl, data->groups.c_str()) == 1;
    }
    if (!applied) {
        ERR_clear_error();
        selection->context_error = "the host's TLS settings cannot be applied";
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The front context offers no certificate: a handshake that stays with it fails.
int no_certificate(SSL*, void*) {
    return 0;
}

SSL_CTX* build_front_context(OSSL_LIB_CTX* library) {
    SSL_CTX* c = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_client_hello_cb(c, client_hello_callback, nullptr);
    SSL_CTX_set_cert_cb(c, no_certificate, nullptr);
    // OpenSSL makes and opens tickets through the context a connection started with; the
    // callbacks use the ticketer of the host the connection moved to.
    tls::install_session_ticket_callbacks(c);
    // Sessions by ID live in the cache every thread shares, not in this context's own.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(c, new_session_callback);
    SSL_CTX_sess_set_get_cb(c, get_session_callback);
    SSL_CTX_sess_set_remove_cb(c, remove_session_callback);
    return c;
}

// The contexts of one configuration, one per library context, made on first use by a thread
// of that library context.
struct ContextTable {
    std::array<std::atomic<SSL_CTX*>, tls::thread_library_slots> by_slot{};
    std::mutex lock;  // making a context; the error
    std::array<SslCtxPtr, tls::thread_library_slots> owned;
    std::optional<std::string> error;
};

}  // namespace

Result<SSL_CTX*> openssl_context_for(const tls::TlsServerConfig& config) {
    auto& cache = *config.native;
    std::call_once(cache.once, [&] { cache.value = std::make_shared<ContextTable>(); });
    auto& table = *static_cast<ContextTable*>(cache.value.get());
    const tls::ThreadLibrary& library = tls::thread_library();
    if (SSL_CTX* ctx = table.by_slot[library.slot].load(std::memory_order_acquire))
        return ctx;
    std::lock_guard guard(table.lock);
    if (SSL_CTX* ctx = table.by_slot[library.slot].load(std::memory_order_relaxed))
        return ctx;
    // A configuration that cannot be converted fails the same way in every library context.
    if (table.error)
        return make_error(*table.error);
    auto built = build_context(config, library.context);
    if (!built) {
        table.error = built.error().message();
        return make_error(*table.error);
    }
    table.owned[library.slot] = *built;
    table.by_slot[library.slot].store(built->get(), std::memory_order_release);
    return built->get();
}

SSL_CTX* front_ssl_context() {
    return slot_state().front;
}

void attach_handshake_selection(SSL* ssl, HandshakeSelection* selection) {
    SSL_set_ex_data(ssl, selection_index(), selection);
}

std::string protocol_version_label(const SSL* ssl) {
    switch (SSL_version(ssl)) {
        case SSL3_VERSION:
            return "SSLv3";
        case TLS1_VERSION:
            return "TLSv1.0";
        case TLS1_1_VERSION:
            return "TLSv1.1";
        case TLS1_2_VERSION:
            return "TLSv1.2";
        case TLS1_3_VERSION:
            return "TLSv1.3";
        default:
            return "unknown";
    }
}

std::string cipher_suite_label(const SSL* ssl) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (cipher == nullptr)
        return "unknown";
    const char* name = SSL_CIPHER_standard_name(cipher);
    return name ? name : "unknown";
}

std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificate_chain(const SSL* ssl) {
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (leaf == nullptr)
        return std::nullopt;
    std::vector<std::vector<std::uint8_t>> chain;
    auto push = [&](X509* cert) {
        int len = i2d_X509(cert, nullptr);
        if (len <= 0)
            return;
        std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        i2d_X509(cert, &p);
        chain.push_back(std::move(der));
    };
    push(leaf);
    // On the server side the peer chain does not hold the leaf.
    if (STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(rest); ++i) {
            X509* c = sk_X509_value(rest, i);
            if (X509_cmp(c, leaf) != 0)
                push(c);
        }
    }
    return chain;
}

Result<tls::CertifiedKey> certified_key_from_pem(std::string_view chain_pem,
                                                 std::string_view key_pem) {
    tls::CertifiedKey key;
    std::unique_ptr<BIO, decltype(&BIO_free)> certs(
        BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), BIO_free);
    while (X509* cert = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
        X509Ptr owned(cert);
        int len = i2d_X509(cert, nullptr);
        std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        i2d_X509(cert, &p);
        key.chain.push_back(std::move(der));
    }
    ERR_clear_error();
    if (key.chain.empty())
        return make_error("no certificate found in the PEM text");
    std::unique_ptr<BIO, decltype(&BIO_free)> keys(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
    PkeyPtr pkey(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
    if (!pkey)
        return make_error(openssl_error_text("no private key found in the PEM text"));
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey.get());
    if (info == nullptr)
        return make_error(openssl_error_text("cannot encode the private key"));
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    key.private_key.resize(static_cast<std::size_t>(len));
    unsigned char* p = key.private_key.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

}  // namespace tarvex::http_server
