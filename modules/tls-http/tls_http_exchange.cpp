/*
 * Asks an HTTP endpoint for a certificate and key, and asks another whether a name may have a
 * certificate on demand. Both requests take their target from build_endpoint_uri, which adds the
 * name as a query parameter, and share the same limits on time and body size. A fetched
 * certificate is returned only after its chain, key, dates and name have passed a series of
 * checks. A rejected one gives a null result and a warning through the report callback, so that
 * the caller can keep what it already serves.
 */
#include "modules/tls-http/tls_http_exchange.hpp"

#include <ctime>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "http-client/client.hpp"
#include "modules/ocsp-stapler/ocsp_exchange.hpp"
#include "modules/tls-http/tls_http_response.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/pem.hpp"

namespace tarvex::tls_http {

namespace {

using observability::Attribute;
using observability::FixedText;

// Summaries are fixed texts: events outlive the code that emits them.
FixedText fixed_summary(std::string_view summary) {
    // A summary has to be listed here to reach an event. Any other text is replaced by the general
    // one at the end, so a new summary needs a new entry.
    static constexpr FixedText known[] = {
        "TLS-HTTP polling started",
        "TLS-HTTP client config build failed",
        "TLS-HTTP request build failed",
        "TLS-HTTP request failed",
        "TLS-HTTP endpoint error",
        "TLS-HTTP response read failed",
        "TLS-HTTP response parse failed",
        "TLS-HTTP certificate chain parse failed",
        "TLS-HTTP private key parse failed",
        "TLS-HTTP private key load failed",
        "TLS-HTTP certificate refreshed",
        "TLS-HTTP certificate rejected",
        "On-demand certificate requested",
        "On-demand config not found",
        "Ask endpoint error",
        "Certificate issuance denied",
        "On-demand certificate fetched",
        "On-demand request dropped",
        "On-demand name limit reached",
    };
    // Returns the table's own entry and not the argument, whose characters may belong to a
    // caller's temporary string.
    for (FixedText k : known)
        if (k == summary)
            return k;
    return "TLS-HTTP";
}

void metric(const observability::SharedObservabilityEmitter& emitter, FixedText name,
            FixedText unit, FixedText description, observability::InstrumentKind kind,
            observability::MetricValue value, std::vector<Attribute> attributes) {
    // Stops before the event is built when nobody would receive it.
    if (!emitter || emitter->sinks().empty())
        return;
    observability::MetricEvent event;
    event.name = name;
    event.unit = unit;
    event.description = description;
    event.instrument = std::move(kind);
    event.value = value;
    event.attributes = std::move(attributes);
    observability::emit_event(emitter, std::move(event));
}

// These are the characters a URI may carry without escaping. The ranges are plain ASCII and do not
// depend on the locale, so each byte of a multi-byte UTF-8 character fails the test and is
// escaped.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

constexpr std::size_t kMaxBody = 1024 * 1024;

// How far in the future a fetched certificate's notBefore may lie.
constexpr std::int64_t kNotBeforeSkew = 300;

}  // namespace

// The message and the fields may vary freely, while the summary is swapped for its fixed text.
// Without an emitter the call does nothing.
void emit_tls_http_log(const observability::SharedObservabilityEmitter& emitter, std::uint8_t level,
                       std::string_view summary, std::string message,
                       std::vector<Attribute> fields) {
    if (!emitter)
        return;
    observability::LogEvent event;
    event.level = level;
    event.message = std::move(message);
    event.summary = fixed_summary(summary);
    event.attributes = std::move(fields);
    event.target = "tarvex-tls-http";
    observability::emit_event(emitter, std::move(event));
}

http_client::TlsClientOptions endpoint_tls_options(bool no_verification) {
    http_client::TlsClientOptions options;
    options.http2 = true;
    options.no_verification = no_verification;
    // The roots are loaded by the first call that verifies, and the language makes that
    // initialisation safe between threads. With verification off the list is neither loaded nor
    // attached.
    if (!no_verification) {
        // One list for the process: every polling task and on-demand name holds these
        // options, and a copy of the few hundred roots each made ten thousand names cost
        // gigabytes.
        static const http_client::SharedCertificateList roots =
            ocsp_stapler::outbound_trust_roots();
        options.ca = roots;
    }
    return options;
}

// Puts the URL together again from its parsed parts, with the domain as the last query parameter.
// The parts are taken in their encoded form, so escapes already in the URL are not escaped twice.
// A fragment is not carried over, as it has no place in a request.
Result<std::string> build_endpoint_uri(std::string_view url, std::string_view domain) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed)
        return make_error(parsed.error().message());
    std::string encoded;
    // The unsigned type matters: a byte such as C3 would be negative as a signed char and would
    // not format as two hex digits.
    for (unsigned char c : domain) {
        if (unreserved(c))
            encoded.push_back(static_cast<char>(c));
        else
            encoded += fmt::format("%{:02X}", c);
    }
    std::string path(parsed->encoded_path());
    if (path.empty())
        path = "/";
    std::string out;
    if (parsed->has_scheme())
        out += std::string(parsed->scheme()) + ":";
    if (parsed->has_authority())
        out += "//" + std::string(parsed->encoded_authority());
    out += path;
    // has_query() is also true for a bare "?" at the end, which gives "?&domain=h".
    if (parsed->has_query())
        out += "?" + std::string(parsed->encoded_query()) + "&domain=" + encoded;
    else
        out += "?domain=" + encoded;
    return out;
}

// Makes one request and turns the reply into a certified key, or returns null. config and report
// are references, so the caller must keep both alive until the coroutine has finished; the other
// arguments live in its frame. The checks run from cheap parsing to the comparison with the host,
// and the first one that fails ends the call.
boost::asio::awaitable<tls::SharedCertifiedKey> fetch_tls_http_certificate(
    const TlsHttpConfig& config, std::string host, http_client::TlsClientOptions tls,
    observability::SharedObservabilityEmitter emitter, const StatusReporter& report) {
    auto target = build_endpoint_uri(config.url, host);
    if (!target)
        co_return nullptr;
    // The steady clock is used because a change of the system time during the request would
    // distort the duration.
    const auto started = std::chrono::steady_clock::now();
    http_client::FetchRequest request;
    request.url = *target;
    request.tls = std::move(tls);
    // HTTP/2 only where ALPN can offer it: a plain endpoint speaks HTTP/1.1.
    request.tls.http2 = target->starts_with("https:");
    request.connect_timeout = std::chrono::seconds(10);
    request.timeout = std::chrono::seconds(30);
    request.max_response_body = kMaxBody;
    request.reuse = false;
    auto response = co_await http_client::fetch(std::move(request));
    // Measured right after the fetch, so the parsing and checks below do not count towards the
    // request time.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto duration = [&](FixedText status) {
        metric(emitter, "tarvex.tls_http.request_duration_seconds", "s",
               "HTTP request duration for TLS certificate endpoint",
               observability::InstrumentKind::histogram(), elapsed, {{"status", status}});
    };
    if (!response) {
        // An unusable URL means that no request was sent, so this case is reported without a
        // duration sample.
        if (response.error().kind() == http_client::UpstreamError::Kind::InvalidUpstreamUrl) {
            const std::string text = response.error().message();
            report(observability::log_level::Warn, "TLS-HTTP request build failed",
                   "Failed to build HTTP request for `tls-http`: " + text,
                   {{"error.message", text}});
            co_return nullptr;
        }
        duration("error");
        const std::string text = response.error().display();
        report(observability::log_level::Warn, "TLS-HTTP request failed",
               "Failed to send HTTP request for `tls-http`: " + text, {{"error.message", text}});
        co_return nullptr;
    }
    // Success here means that an answer arrived. A reply with status 500 is recorded this way too,
    // and is only turned away by the status check that follows.
    duration("success");
    metric(emitter, "tarvex.tls_http.requests_total", "",
           "Total HTTP requests to TLS certificate endpoint",
           observability::InstrumentKind::counter(), std::uint64_t{1},
           {{"status", FixedText("success")}});
    // Only 2xx carries a certificate, so a redirect that reaches this point is an error as well.
    if (response->status < 200 || response->status > 299) {
        report(observability::log_level::Warn, "TLS-HTTP endpoint error",
               "TLS certificate endpoint returned unsuccessful status: " +
                   ocsp_stapler::status_with_reason(response->status),
               {{"http.status_code", std::int64_t{response->status}}});
        co_return nullptr;
    }
    auto record = parse_tls_http_response(response->body);
    if (!record) {
        const std::string text = record.error().message();
        report(observability::log_level::Warn, "TLS-HTTP response parse failed",
               "Failed to parse the HTTP response from TLS certificate endpoint: " + text,
               {{"error.message", text}});
        co_return nullptr;
    }
    std::vector<tls::DerBytes> chain;
    // Sections with other labels are passed over, and returning true keeps the reader going, so
    // the certificates end up in the order in which the text lists them.
    auto read_chain = tls::read_pem(record->certificate, [&](tls::PemSection&& section) {
        if (section.label == "CERTIFICATE")
            chain.push_back(std::move(section.der));
        return true;
    });
    // The same variable takes the result of both steps, so one branch below reports a failure of
    // either the PEM reading or the chain check.
    if (read_chain)
        read_chain = tls::check_certificate_chain(chain);
    if (!read_chain) {
        const std::string text = read_chain.error().message();
        report(observability::log_level::Warn, "TLS-HTTP certificate chain parse failed",
               "Failed to parse the TLS certificate chain from TLS endpoint response: " + text,
               {{"error.message", text}});
        co_return nullptr;
    }
    auto key_section = tls::first_private_key_section(record->private_key);
    if (!key_section) {
        const std::string text = key_section.error().message();
        report(observability::log_level::Warn, "TLS-HTTP private key parse failed",
               "Failed to parse the TLS private key from TLS endpoint response: " + text,
               {{"error.message", text}});
        co_return nullptr;
    }
    auto signing_key = tls::signing_key_from_section(*key_section);
    if (!signing_key) {
        const std::string text = signing_key.error().message();
        report(observability::log_level::Warn, "TLS-HTTP private key load failed",
               "Failed to load the TLS private key: " + text, {{"error.message", text}});
        co_return nullptr;
    }
    // A chain without a certificate, or a key of another certificate, would only make every
    // handshake fail: keep serving what was there.
    if (chain.empty()) {
        report(observability::log_level::Warn, "TLS-HTTP certificate rejected",
               "TLS certificate endpoint returned no certificate; the previous certificate stays "
               "in service",
               {});
        co_return nullptr;
    }
    // The empty chain has returned by now, so front() is valid here and in the checks below. The
    // first certificate must be the host's own, with any issuers after it, because it alone is
    // compared with the key, the clock and the name.
    if (!tls::private_key_matches_certificate(*signing_key, chain.front())) {
        report(observability::log_level::Warn, "TLS-HTTP certificate rejected",
               "TLS certificate endpoint returned a private key that does not match the "
               "certificate; the previous certificate stays in service",
               {});
        co_return nullptr;
    }
    // Nor may an expired certificate, or one for other names, replace a good one. A catch-all
    // host has no name of its own to hold the certificate to, nor has a host known by its
    // address (its clients may well reach it by a name).
    const auto validity = tls::certificate_validity(chain.front());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A certificate whose dates cannot be read is treated like an expired one, and this also
    // guards the use of validity further down. One whose not_after equals the current second still
    // passes.
    if (!validity || validity->not_after < now) {
        report(observability::log_level::Warn, "TLS-HTTP certificate rejected",
               "TLS certificate endpoint returned an expired certificate; the previous "
               "certificate stays in service",
               {});
        co_return nullptr;
    }
    // Nor one that clients refuse until some later day. A certificate issued a moment ago by
    // an endpoint whose clock runs a little ahead is still taken.
    if (validity->not_before > now + kNotBeforeSkew) {
        // With now at 1000, a not_before of 1300 is still accepted and 1301 is refused.
        report(observability::log_level::Warn, "TLS-HTTP certificate rejected",
               fmt::format("TLS certificate endpoint returned a certificate that is not valid "
                           "before {} UTC; the previous certificate stays in service",
                           tls::validity_time_text(validity->not_before)),
               {});
        co_return nullptr;
    }
    // The parsed address itself is not needed. An error means that the host is not an address and
    // can therefore be held to the certificate's names. The overload with an error code is used
    // because the other one throws for every ordinary host name.
    boost::system::error_code not_address;
    (void)boost::asio::ip::make_address(host, not_address);
    if (!host.empty() && host != "*" && not_address &&
        !tls::certificate_covers_name(chain.front(), host)) {
        report(observability::log_level::Warn, "TLS-HTTP certificate rejected",
               fmt::format("TLS certificate endpoint returned a certificate that is not for {}; "
                           "the previous certificate stays in service",
                           host),
               {});
        co_return nullptr;
    }
    // The chain and the key are moved only here, since all the checks above still read them.
    co_return std::make_shared<const tls::CertifiedKey>(
        tls::CertifiedKey{std::move(chain), std::move(*signing_key), std::nullopt});
}

// Keeps two outcomes apart: an error result means that the question could not be asked, while
// Denied means that the endpoint answered with something other than 2xx. All arguments are taken
// by value, so the coroutine does not depend on the caller's strings while it waits.
boost::asio::awaitable<Result<Approval>> request_on_demand_approval(std::string on_demand_ask,
                                                                    std::optional<std::string> auth,
                                                                    bool no_verification,
                                                                    std::string name) {
    auto target = build_endpoint_uri(on_demand_ask, name);
    if (!target)
        co_return tl::unexpected(target.error());
    http_client::FetchRequest request;
    request.url = *target;
    if (auth) {
        // A control character, above all a line break, could end the header early and start
        // another one, so such a value is refused before anything is sent. Tab is allowed, and
        // bytes from 0x80 up pass because the loop variable is unsigned.
        for (unsigned char c : *auth)
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                co_return make_error("invalid HTTP header value");
        request.headers.append("authorization", *auth);
    }
    request.tls = endpoint_tls_options(no_verification);
    // This has to follow the line above, which replaces the whole options object and turns HTTP/2
    // on regardless of the scheme.
    request.tls.http2 = target->starts_with("https:");
    request.connect_timeout = std::chrono::seconds(10);
    request.timeout = std::chrono::seconds(30);
    request.max_response_body = kMaxBody;
    request.reuse = false;
    auto response = co_await http_client::fetch(std::move(request));
    if (!response)
        co_return make_error(response.error().display());
    // Only the status decides, and the body is not looked at: 204 approves and 404 denies.
    co_return response->status >= 200 && response->status <= 299 ? Approval::Approved
                                                                 : Approval::Denied;
}

}  // namespace tarvex::tls_http
