/*
 * Turns a served chain into a POST to the responder named in its leaf and judges the answer.
 * fetch_ocsp_response runs the transport and hands the body to evaluate_ocsp_response, which needs
 * no network and can be called alone. A failure comes back as an Error in the outcome, while
 * OcspSkipped means there is nothing to ask. outbound_trust_roots supplies the roots that the
 * refresh task puts into the client settings used here.
 */
#include "modules/ocsp-stapler/ocsp_exchange.hpp"

#include <random>

#include <fmt/format.h>
#include <openssl/err.h>
#include <boost/beast/http/status.hpp>

#include "core/logger.hpp"
#include "http-client/client.hpp"
#include "types/tls/pem.hpp"
#include "types/tls/tls_server_config.hpp"

namespace tarvex::ocsp_stapler {

namespace {

// One generator per thread needs no lock. Its caller is a plain function that cannot suspend, so a
// draw stays on one thread.
std::mt19937_64& thread_random() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

}  // namespace

std::string status_with_reason(unsigned status) {
    namespace http = boost::beast::http;
    const auto known = http::int_to_status(status);
    if (known == http::status::unknown)
        return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

// One load error discards the whole system list, even certificates that did load, and leaves the
// built-in roots alone. The built-in roots are appended in either case, so a root present in both
// lists appears twice.
http_client::SharedCertificateList outbound_trust_roots(std::vector<std::string>* errors) {
    auto list = std::make_shared<http_client::CertificateList>();
    http_client::TrustRoots system = http_client::load_trust_roots();
    if (errors)
        *errors = system.errors;
    if (system.errors.empty())
        *list = std::move(system.certificates);
    (void)tls::read_pem(tls::webpki_roots_pem(), [&](tls::PemSection&& section) {
        if (section.label == "CERTIFICATE")
            list->push_back(std::move(section.der));
        return true;
    });
    return list;
}

// outer->response is a view into body, so body must stay in place until the last check is done; it
// is moved into the result only at the end.
OcspOutcome evaluate_ocsp_response(Bytes body, X509* leaf, X509* issuer, SystemTime now) {
    auto outer = decode_ocsp_response(body);
    if (!outer)
        return Error("Failed to decode OCSP response: " + outer.error().message());
    if (outer->status != 0)
        return Error("OCSP response status unsuccessful: " +
                     std::string(*ocsp_status_name(outer->status)));
    if (!outer->has_bytes)
        return Error("No response bytes in OCSP response");
    if (!outer->basic)
        return Error("Unsupported OCSP response type");
    auto basic = decode_basic_response(outer->response);
    if (!basic)
        return Error("Failed to decode BasicOcspResponse: " + basic.error().message());
    // The signature comes before the entries, so the status and times below are read from signed
    // data.
    if (auto signed_ok = verify_ocsp_signature(outer->response, basic->get(), issuer, now);
        !signed_ok)
        return signed_ok.error();

    std::optional<SystemTime> earliest;
    std::optional<SystemTime> expires;
    std::optional<CertStatusKind> status;
    const int count = OCSP_resp_count(basic->get());
    for (int i = 0; i < count; ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic->get(), i);
        // One entry that fails its check rejects the whole response, even when others pass.
        if (auto checked = check_single_response(single, leaf, issuer, now); !checked)
            return checked.error();
        int reason = 0;
        ASN1_GENERALIZEDTIME *revoked = nullptr, *this_update = nullptr, *next_update = nullptr;
        const int kind =
            OCSP_single_get0_status(single, &reason, &revoked, &this_update, &next_update);
        if (next_update == nullptr)
            continue;
        const auto this_s = asn1_time_seconds(this_update);
        const auto next_s = asn1_time_seconds(next_update);
        if (!this_s || !next_s)
            continue;
        const auto next = SystemTime(std::chrono::seconds(*next_s));
        // A nextUpdate at or before thisUpdate gives a window of zero; a negative window would
        // push the refresh past nextUpdate.
        const auto window =
            *next_s > *this_s ? std::chrono::seconds(*next_s - *this_s) : std::chrono::seconds(0);
        const auto jitter =
            std::chrono::seconds(std::uniform_int_distribution<int>(0, 300)(thread_random()));
        // With thisUpdate on day 0 and nextUpdate on day 4 the window is 345600 s, so the refresh
        // falls 86400 s, plus 0 to 300 s of jitter, before nextUpdate. The jitter spreads out
        // certificates whose answers share the same times.
        const auto candidate = next - (window / 4 + jitter);
        if (!earliest || candidate < *earliest)
            earliest = candidate;
        if (!expires || next < *expires)
            expires = next;
        status = kind == V_OCSP_CERTSTATUS_GOOD      ? CertStatusKind::Good
                 : kind == V_OCSP_CERTSTATUS_REVOKED ? CertStatusKind::Revoked
                                                     : CertStatusKind::Unknown;
    }
    OcspFetchResult result;
    result.response_der = std::move(body);
    // Without a usable nextUpdate the answer is due again 300 s from now and carries no expiry.
    result.refresh_at = earliest ? *earliest : now + std::chrono::seconds(300);
    result.cert_status = status;
    result.expires_at = expires;
    return result;
}

// The chain is taken by value so that the coroutine owns it across the wait for the responder.
boost::asio::awaitable<OcspOutcome> fetch_ocsp_response(std::vector<Bytes> chain,
                                                        SharedOcspHttpClient client) {
    // The request is built from both the leaf and its issuer, so a chain of one cannot be asked
    // about.
    if (chain.size() < 2)
        co_return OcspSkipped{};
    auto leaf = decode_certificate(chain[0]);
    if (!leaf)
        co_return Error("Failed to parse leaf cert: " + leaf.error().message());
    auto issuer = decode_certificate(chain[1]);
    if (!issuer)
        co_return Error("Failed to parse issuer cert: " + issuer.error().message());
    auto url = responder_url(leaf->get());
    if (!url)
        co_return OcspSkipped{};
    auto request_der = build_ocsp_request(leaf->get(), issuer->get());
    if (!request_der)
        co_return request_der.error();

    http_client::FetchRequest request;
    request.method = "POST";
    request.url = *url;
    request.headers.append("content-type", "application/ocsp-request");
    request.body.assign(request_der->begin(), request_der->end());
    // The shared client is const, so its settings are copied before http2 is set for this one URL.
    request.tls = client->tls;
    // HTTP/2 only where ALPN can offer it: a plain responder speaks HTTP/1.1.
    request.tls.http2 = url->starts_with("https:");
    request.connect_timeout = std::chrono::seconds(10);
    request.timeout = std::chrono::seconds(30);
    request.max_response_body = 1024 * 1024;
    request.reuse = false;
    auto response = co_await http_client::fetch(std::move(request));
    if (!response) {
        if (response.error().kind() == http_client::UpstreamError::Kind::InvalidUpstreamUrl)
            co_return Error("Failed to build OCSP request for " + *url,
                            Error(response.error().message()));
        co_return Error(response.error().display());
    }
    if (response->status < 200 || response->status > 299)
        co_return Error(fmt::format("OCSP request failed with status {} for URL: {}",
                                    status_with_reason(response->status), *url));
    Bytes body(response->body.begin(), response->body.end());
    // The clock is read after the answer has arrived, so a slow exchange is not judged by the time
    // it began.
    co_return evaluate_ocsp_response(std::move(body), leaf->get(), issuer->get(),
                                     std::chrono::system_clock::now());
}

}  // namespace tarvex::ocsp_stapler
