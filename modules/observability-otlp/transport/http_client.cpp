/*
 * Turns one signal's export settings into a ready transport, either an HTTP request description or
 * a gRPC client, or into an error that says why it cannot be used. The builder for a signal picks
 * the credential and the protocol, then hands over to the matching protocol builder. With
 * verification on, HTTP takes its trust anchors as a list of DER certificates and TLS gRPC takes
 * them as PEM text, both made by the same loading step. Configuration faults come back as error
 * results, while trouble with the system's certificates is logged as a warning and loading goes
 * on.
 */
#include "modules/observability-otlp/transport/http_client.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <boost/url/parse.hpp>

#include "core/logger.hpp"
#include "http-client/pem.hpp"
#include "modules/observability-otlp/transport/grpc.hpp"
#include "modules/observability-otlp/transport/http.hpp"
#include "modules/observability-otlp/transport/otlp_messages.hpp"
#include "types/tls/pem.hpp"
#include "types/tls/tls_server_config.hpp"

namespace tarvex::otlp::transport {

namespace {

// With no logger installed, or with warnings switched off, the message is dropped, so loading
// roots does not depend on logging being set up.
void warn(std::string_view message) {
    if (core::logger_installed() && core::log_enabled(core::LogLevel::Warn))
        core::log_message(core::LogLevel::Warn, message);
}

// Why OpenSSL cannot use a DER certificate as a trust anchor, or none when it can.
std::optional<std::string> anchor_problem(const std::vector<std::uint8_t>& der) {
    // d2i_X509 moves this pointer past the bytes it has parsed, which is what the trailing-bytes
    // test below relies on; der itself is not changed.
    const unsigned char* p = der.data();
    X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (parsed == nullptr) {
        const unsigned long code = ERR_get_error();
        // Empties OpenSSL's per-thread error queue, so that a later, unrelated OpenSSL call does
        // not report this certificate's failure as its own.
        ERR_clear_error();
        char text[256] = "invalid certificate";
        if (code != 0)
            ERR_error_string_n(code, text, sizeof text);
        return std::string(text);
    }
    // Parsing succeeds even when bytes follow the certificate: a 900-byte certificate in a
    // 910-byte buffer leaves p 10 bytes short of the end, and the buffer is refused.
    const bool whole = p == der.data() + der.size();
    X509_free(parsed);
    if (!whole)
        return std::string("trailing bytes after the certificate");
    return std::nullopt;
}

// Items "a" and "b" give "[a, b]"; an empty list gives "[]".
std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0)
            out += ", ";
        out += items[i];
    }
    out += ']';
    return out;
}

// The endpoint as messages show it: credentials written into it (a user and password before
// "@", a key in the query) are left out.
std::string shown_endpoint(std::string_view endpoint) {
    std::string out;
    std::size_t start = endpoint.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    // The authority ends at the first of these characters, so an "@" later in the path or query is
    // not taken for the end of a user and password.
    std::size_t end = endpoint.find_first_of("/?#", start);
    if (end == std::string_view::npos)
        end = endpoint.size();
    // The last "@" of the authority is the one that counts, so a password holding an "@" of its
    // own is hidden whole. Positions here still refer to the full endpoint, which is why the
    // prefix is cut only afterwards.
    std::size_t at = endpoint.substr(0, end).rfind('@');
    if (at != std::string_view::npos && at >= start) {
        out.append(endpoint.substr(0, start));
        out += "***@";
        endpoint.remove_prefix(at + 1);
    }
    std::size_t query = endpoint.find('?');
    if (query != std::string_view::npos) {
        std::size_t fragment = endpoint.find('#', query);
        out.append(endpoint.substr(0, query));
        out += "?***";
        if (fragment != std::string_view::npos)
            out.append(endpoint.substr(fragment));
        return out;
    }
    out.append(endpoint);
    return out;
}

}  // namespace

// Builds the list in two steps: the system's certificates that OpenSSL can parse, then the bundled
// ones, which are appended whether or not the system gave any. The count of system roots covers
// the first step alone and decides the fallback warning.
OtlpTrustStore load_trust_roots() {
    auto certificates = std::make_shared<http_client::CertificateList>();
    OtlpTrustStore store;
    http_client::TrustRoots system = http_client::load_trust_roots();
    if (!system.errors.empty()) {
        // One unreadable source spoils them all: a partial set would trust some of what the
        // operator meant and silently not the rest.
        warn("native root CA certificate loading errors: " + join(system.errors));
    } else if (system.certificates.empty()) {
        warn("no native root CA certificates found");
    } else {
        for (auto& der : system.certificates) {
            if (auto problem = anchor_problem(der)) {
                warn("native certificate parsing failed: " + *problem);
                // One unparsable certificate costs only itself, unlike a source that cannot be
                // read, which discards the whole system set.
                continue;
            }
            certificates->push_back(std::move(der));
            ++store.system_roots;
        }
    }
    auto bundled = http_client::read_pem_certificates(tls::webpki_roots_pem());
    if (bundled) {
        for (auto& der : *bundled)
            certificates->push_back(std::move(der));
    }
    if (store.system_roots == 0)
        warn(
            "using the bundled web PKI root certificates as fallback (no native root CAs "
            "available)");
    // The PEM text is written from the finished list, so both forms hold the same certificates in
    // the same order. This must come before the list is moved into the store, since the move
    // leaves the local pointer null.
    for (const auto& der : *certificates)
        store.pem += tls::pem_encode("CERTIFICATE", der);
    store.certificates = std::move(certificates);
    return store;
}

// Refuses control characters other than tab, so a CR or LF cannot end the header early. Bytes from
// 0x80 up pass, which needs the unsigned type: as signed char they would be negative and fall
// below 0x20. An empty value passes.
bool valid_header_value(std::string_view value) noexcept {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

// Narrower than the HTTP rule: only 0x20 to 0x7e pass, so a tab or a UTF-8 "é" is accepted for
// HTTP and refused here.
bool valid_metadata_value(std::string_view value) noexcept {
    for (unsigned char c : value)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// Opens no connection and does not parse the endpoint, so a malformed URL is not reported here.
// The result is handed out as const, which lets several exports share it without changing it.
Result<std::shared_ptr<const OtlpHttpTransport>> build_http_transport(
    std::string endpoint, bool json, bool no_verification, std::optional<std::string> authorization,
    bool gzip, const TransportTuning& tuning) {
    auto transport = std::make_shared<OtlpHttpTransport>();
    transport->tls.no_verification = no_verification;
    // Built for every endpoint, clear-text ones too: the endpoint is read only when sending.
    if (!no_verification)
        transport->tls.ca = load_trust_roots().certificates;
    if (authorization && !valid_header_value(*authorization))
        return make_error("failed to parse header value");
    transport->endpoint = std::move(endpoint);
    transport->json = json;
    transport->gzip = gzip;
    transport->authorization = std::move(authorization);
    transport->request_timeout = tuning.http_request_timeout;
    return std::shared_ptr<const OtlpHttpTransport>(std::move(transport));
}

// Checks run before the channel is made: URI, scheme, host, credentials, then the authorization
// value. Messages show the endpoint through shown_endpoint, so they do not repeat a user and
// password or query.
Result<std::shared_ptr<const GrpcSignalClient>> build_grpc_client(
    Signal signal, const std::string& endpoint, bool no_verification,
    std::optional<std::string> authorization, bool gzip) {
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    auto uri = boost::urls::parse_uri(endpoint);
    if (!uri)
        return make_error("invalid endpoint URI {}: {}", shown_endpoint(endpoint),
                          uri.error().message());
    const std::string scheme(uri->scheme());
    const bool tls = scheme == "https";
    if (!tls && scheme != "http")
        return make_error("invalid endpoint URI {}: the scheme must be http or https",
                          shown_endpoint(endpoint));
    if (!uri->has_authority() || uri->host().empty())
        return make_error("invalid endpoint URI {}: no host", shown_endpoint(endpoint));
    if (tls) {
        if (no_verification) {
            grpc::experimental::TlsChannelCredentialsOptions options;
            options.set_verify_server_certs(false);
            options.set_check_call_host(false);
            // The library's default verifier compares the host name, so it has to be replaced as
            // well as switching off the certificate and call-host checks. The connection is still
            // encrypted.
            options.set_certificate_verifier(
                std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
            credentials = grpc::experimental::TlsCredentials(options);
        } else {
            grpc::SslCredentialsOptions options;
            // The roots are loaded again for each client built this way, so the warnings of
            // load_trust_roots can appear once per signal.
            options.pem_root_certs = load_trust_roots().pem;
            credentials = grpc::SslCredentials(options);
        }
        if (!credentials)
            return make_error("Failed to build TLS config: the gRPC library refused it");
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    // The gRPC library carries only visible ASCII and blanks in text metadata and aborts the
    // process on anything else, so the stricter rule is checked here.
    if (authorization && !valid_metadata_value(*authorization))
        return make_error("failed to parse metadata value");

    std::string port = uri->has_port() ? std::string(uri->port()) : (tls ? "443" : "80");
    // The channel target is host and port alone: scheme, user and password, and path are left
    // behind, and the RPC path comes from export_method_path. An https endpoint with host
    // "collector" and no port gives "collector:443"; with http it gives "collector:80".
    std::string host(uri->encoded_host_and_port());
    if (!uri->has_port())
        host += ":" + port;
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(static_cast<int>(GRPC_MAX_RESPONSE_MESSAGE));
    // Requests are measured before they are handed over; the library need not check again.
    arguments.SetMaxSendMessageSize(-1);
    // The channel is never shared with another client set, so a reload's new settings never
    // ride on an old connection.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Creating a channel does not connect, so an unreachable receiver shows up only when a call is
    // made.
    auto channel = grpc::CreateCustomChannel(host, credentials, arguments);
    if (!channel)
        return make_error("could not create the gRPC channel to {}", shown_endpoint(endpoint));

    auto client = std::make_shared<GrpcSignalClient>();
    client->signal = signal;
    client->stub = std::make_shared<grpc::GenericStub>(channel);
    client->method = std::string(export_method_path(signal));
    // Moved last, because the stub above needs its own reference to the same channel first.
    client->channel = std::move(channel);
    client->send_gzip = gzip;
    client->authorization = std::move(authorization);
    return std::shared_ptr<const GrpcSignalClient>(std::move(client));
}

// Absent settings are not an error: the result is then a default-constructed OtlpTransport.
Result<OtlpTransport> build_otlp_transport(Signal signal,
                                           const std::optional<SignalTransportSettings>& settings,
                                           const std::optional<std::string>& authorization,
                                           bool no_verification, const TransportTuning& tuning) {
    if (!settings)
        return OtlpTransport{};
    // The signal's own authorization replaces the shared one entirely, even when it is an empty
    // string; the shared one serves only when the signal has none set.
    std::optional<std::string> chosen =
        settings->authorization ? settings->authorization : authorization;
    const std::string& protocol = settings->protocol;
    // Both HTTP protocols share one builder and differ only in the json flag. Names must match
    // exactly; anything unknown reaches the error at the end. The tuning is used on this path
    // alone.
    if (protocol == "http/protobuf" || protocol == "http/json") {
        auto http =
            build_http_transport(settings->endpoint, protocol == "http/json", no_verification,
                                 std::move(chosen), settings->gzip, tuning);
        if (!http)
            return Unexpected(http.error());
        return OtlpTransport{std::move(*http)};
    }
    if (protocol == "grpc") {
        // Inside this block the name grpc is the build result and hides the library's namespace.
        auto grpc = build_grpc_client(signal, settings->endpoint, no_verification,
                                      std::move(chosen), settings->gzip);
        if (!grpc)
            return Unexpected(grpc.error());
        return OtlpTransport{std::move(*grpc)};
    }
    return make_error("unsupported OTLP protocol: {}", protocol);
}

}  // namespace tarvex::otlp::transport
