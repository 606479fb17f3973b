/*
 * Speaks the client side of the ACME protocol: it signs requests with the account key and turns
 * the JSON answers into structs. load_directory must succeed first, because the URLs for nonces,
 * accounts and orders come from it; new_account then stores the account URL that later requests
 * are signed under. Orders, authorizations, challenges and downloads all go through post, which
 * judges the status and retries rejected nonces over post_once. The nonce pool, account URL and
 * last problem are changed without a lock, so calls on one client must not overlap.
 */
#include "modules/tls-acme/provision/acme_client.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "http-client/client.hpp"

namespace tarvex::tls_acme {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxAcmeBody = 1024 * 1024;
// Applies to a single HTTP request, not to a whole call: post may send four signed requests, each
// with a nonce request before it when the pool is empty.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected(Error(std::move(message)));
}

// The error_code overload reports bad syntax without throwing. Valid JSON of another kind, such as
// `[]`, is refused too; `what` only names the document in the error.
Result<json::object> parse_object(std::string_view body, std::string_view what) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) {
        return fail(fmt::format("malformed {} from the ACME server", what));
    }
    return std::move(v.as_object());
}

// A member of the wrong type counts as missing: `"status": 5` gives nullopt just as no status
// does.
std::optional<std::string> string_member(const json::object& o, std::string_view name) {
    const auto* v = o.if_contains(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

}  // namespace

Result<AcmeDirectory> parse_directory(std::string_view body) {
    auto o = parse_object(body, "directory");
    if (!o) {
        return tl::unexpected(o.error());
    }
    AcmeDirectory d;
    auto nonce = string_member(*o, "newNonce");
    auto account = string_member(*o, "newAccount");
    auto order = string_member(*o, "newOrder");
    if (!nonce || !account || !order) {
        return fail("the ACME directory lacks newNonce, newAccount or newOrder");
    }
    d.new_nonce = std::move(*nonce);
    d.new_account = std::move(*account);
    d.new_order = std::move(*order);
    // Optional, since not every CA offers renewal information; it stays empty then and the
    // directory is still accepted.
    d.renewal_info = string_member(*o, "renewalInfo");
    return d;
}

// The body does not carry the order's own URL, so `url` is left for the callers to fill in.
Result<AcmeOrder> parse_order(std::string_view body) {
    auto o = parse_object(body, "order");
    if (!o) {
        return tl::unexpected(o.error());
    }
    AcmeOrder order;
    auto status = string_member(*o, "status");
    auto finalize = string_member(*o, "finalize");
    const auto* authz = o->if_contains("authorizations");
    if (!status || !finalize || authz == nullptr || !authz->is_array()) {
        return fail("the ACME order lacks status, finalize or authorizations");
    }
    order.status = std::move(*status);
    order.finalize = std::move(*finalize);
    for (const json::value& a : authz->get_array()) {
        // One bad entry fails the whole order: if it were skipped, that authorization would never
        // be met and the order could not become ready.
        if (!a.is_string()) {
            return fail("the ACME order has an authorization that is not a URL");
        }
        order.authorizations.emplace_back(a.get_string());
    }
    // Normally absent until the CA has issued, so a missing certificate URL is not an error.
    order.certificate = string_member(*o, "certificate");
    if (const auto* e = o->if_contains("error"); e != nullptr && e->is_object()) {
        order.error = e->get_object();
    }
    return order;
}

Result<AcmeAuthorization> parse_authorization(std::string_view body) {
    auto o = parse_object(body, "authorization");
    if (!o) {
        return tl::unexpected(o.error());
    }
    AcmeAuthorization a;
    auto status = string_member(*o, "status");
    const auto* id = o->if_contains("identifier");
    const auto* challenges = o->if_contains("challenges");
    if (!status || id == nullptr || !id->is_object() || challenges == nullptr ||
        !challenges->is_array()) {
        return fail("the ACME authorization lacks status, identifier or challenges");
    }
    a.status = std::move(*status);
    a.identifier.type = string_member(id->get_object(), "type").value_or("");
    a.identifier.value = string_member(id->get_object(), "value").value_or("");
    for (const json::value& c : challenges->get_array()) {
        // Unlike an order's authorizations, an unusable challenge is just skipped, because meeting
        // one challenge is enough for an authorization.
        if (!c.is_object()) {
            continue;
        }
        const json::object& co = c.get_object();
        AcmeChallenge ch;
        ch.type = string_member(co, "type").value_or("");
        ch.url = string_member(co, "url").value_or("");
        ch.token = string_member(co, "token").value_or("");
        ch.status = string_member(co, "status").value_or("");
        // The type is needed to choose a challenge and the URL to answer it; a missing token or
        // status is kept as an empty string.
        if (!ch.type.empty() && !ch.url.empty()) {
            a.challenges.push_back(std::move(ch));
        }
    }
    return a;
}

// Gives nullopt when the body explains nothing, such as an HTML error page or an object with
// neither type nor detail. `status` is the HTTP status, not the body's own member.
std::optional<AcmeProblem> parse_problem(std::string_view body, std::uint16_t status) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) {
        return std::nullopt;
    }
    AcmeProblem p;
    p.type = string_member(v.get_object(), "type").value_or("");
    p.detail = string_member(v.get_object(), "detail").value_or("");
    p.status = status;
    if (p.type.empty() && p.detail.empty()) {
        return std::nullopt;
    }
    return p;
}

// Binds the new account to one the CA already knows: the payload is the account key's JWK, signed
// with the shared HMAC key. The URL must be the same newAccount URL as in the outer request, and
// this inner header carries no nonce.
std::string external_account_binding_jws(const ExternalAccountBinding& eab, const AccountKey& key,
                                         const std::string& url) {
    json::object header;
    header["alg"] = "HS256";
    header["kid"] = eab.key_id;
    header["url"] = url;
    return sign_hs256(json::serialize(header), json::serialize(key.jwk()), eab.hmac_key).to_json();
}

AcmeClient::AcmeClient(std::string directory_url, http_client::TlsClientOptions tls,
                       std::shared_ptr<const AccountKey> key)
    : directory_url_(std::move(directory_url)), tls_(std::move(tls)), key_(std::move(key)) {}

// Unsigned, as neither a nonce nor an account is needed yet. `directory_` is replaced only after a
// successful parse, so a failed reload keeps the earlier URLs.
boost::asio::awaitable<Result<void>> AcmeClient::load_directory() {
    http_client::FetchRequest request;
    request.url = directory_url_;
    request.tls = tls_;
    request.timeout = kRequestTimeout;
    request.max_response_body = kMaxAcmeBody;
    auto response = co_await http_client::fetch(std::move(request));
    if (!response) {
        co_return fail(fmt::format("cannot fetch the ACME directory {}: {}", directory_url_,
                                   response.error().message()));
    }
    if (response->status != 200) {
        co_return fail(
            fmt::format("the ACME directory {} answered {}", directory_url_, response->status));
    }
    auto directory = parse_directory(response->body);
    if (!directory) {
        co_return tl::unexpected(directory.error());
    }
    directory_ = std::move(*directory);
    co_return Result<void>{};
}

boost::asio::awaitable<Result<std::string>> AcmeClient::take_nonce() {
    if (!nonces_.empty()) {
        // The newest nonce goes first: after a badNonce answer the retry uses the nonce that came
        // with it, not an older one that may have expired too. It leaves the pool here because a
        // nonce is good for one request.
        std::string nonce = std::move(nonces_.back());
        nonces_.pop_back();
        co_return nonce;
    }
    // A nonce fetched this way goes straight to the caller without entering the pool.
    http_client::FetchRequest request;
    request.method = "HEAD";
    request.url = directory_.new_nonce;
    request.tls = tls_;
    request.timeout = kRequestTimeout;
    auto response = co_await http_client::fetch(std::move(request));
    if (!response) {
        co_return fail(fmt::format("cannot get an ACME nonce: {}", response.error().message()));
    }
    auto nonce = response->headers.find("replay-nonce");
    if (!nonce || nonce->empty()) {
        co_return fail("the ACME server sent no Replay-Nonce");
    }
    co_return std::string(*nonce);
}

// Sends one signed request. Only a failed nonce, signature or transfer is an error here; an HTTP
// error status comes back as a normal Reply for post to judge.
boost::asio::awaitable<Result<AcmeClient::Reply>> AcmeClient::post_once(
    const std::string& url, const std::optional<std::string>& payload, bool with_jwk) {
    auto nonce = co_await take_nonce();
    if (!nonce) {
        co_return tl::unexpected(nonce.error());
    }
    json::object header;
    header["alg"] = "ES256";
    // The header names the key in exactly one way. Creating an account needs the full key, since
    // the CA cannot look it up yet; later requests point to the account URL.
    if (with_jwk || account_url_.empty()) {
        header["jwk"] = key_->jwk();
    } else {
        header["kid"] = account_url_;
    }
    // The signature covers both nonce and URL, so a retry has to build and sign a new request
    // instead of resending the old one.
    header["nonce"] = *nonce;
    header["url"] = url;
    // No payload is signed as an empty string, which ACME takes as a read of the resource. That
    // differs from the `{}` sent by answer_challenge, which asks the CA to act.
    auto jws = sign_es256(json::serialize(header), payload.value_or(""), *key_);
    if (!jws) {
        co_return tl::unexpected(jws.error());
    }
    http_client::FetchRequest request;
    request.method = "POST";
    request.url = url;
    request.tls = tls_;
    request.timeout = kRequestTimeout;
    request.max_response_body = kMaxAcmeBody;
    request.headers.append("content-type", "application/jose+json");
    request.body = jws->to_json();
    auto response = co_await http_client::fetch(std::move(request));
    if (!response) {
        co_return fail(
            fmt::format("ACME request to {} failed: {}", url, response.error().message()));
    }
    // Stored before anyone looks at the status, so error answers refill the pool as well; the
    // badNonce retry relies on this.
    if (auto next = response->headers.find("replay-nonce"); next && !next->empty()) {
        nonces_.emplace_back(*next);
    }
    Reply reply;
    reply.status = response->status;
    if (auto location = response->headers.find("location")) {
        reply.location = std::string(*location);
    }
    reply.body = std::move(response->body);
    co_return reply;
}

boost::asio::awaitable<Result<AcmeClient::Reply>> AcmeClient::post(
    const std::string& url, const std::optional<std::string>& payload, bool with_jwk) {
    // Keeps a problem from an earlier call from being taken for one of this call.
    last_problem_.reset();
    // Attempts 0, 1 and 2 may be followed by another, so a nonce rejected every time ends in an
    // error after the fourth request. Transfer failures and other problems are not retried.
    for (int attempt = 0;; ++attempt) {
        auto reply = co_await post_once(url, payload, with_jwk);
        if (!reply) {
            co_return reply;
        }
        // Anything below 400 passes; the callers then check the body or the location they need.
        if (reply->status < 400) {
            co_return reply;
        }
        last_problem_ = parse_problem(reply->body, reply->status);
        // A rejected nonce is the CA asking for a fresh one; the answer carried it.
        if (attempt < 3 && last_problem_ &&
            last_problem_->type == "urn:ietf:params:acme:error:badNonce") {
            continue;
        }
        if (last_problem_) {
            co_return fail(fmt::format("ACME server answered {} to {}: {}: {}", reply->status, url,
                                       last_problem_->type, last_problem_->detail));
        }
        co_return fail(fmt::format("ACME server answered {} to {}", reply->status, url));
    }
}

// Signs with the full key even if an account URL is already stored. For a key the CA knows, it
// answers with the existing account's URL, so this also finds an account again.
boost::asio::awaitable<Result<std::string>> AcmeClient::new_account(
    const std::vector<std::string>& contacts, const std::optional<ExternalAccountBinding>& eab) {
    json::object payload;
    payload["termsOfServiceAgreed"] = true;
    if (!contacts.empty()) {
        json::array list;
        for (const std::string& c : contacts) {
            list.emplace_back(c);
        }
        payload["contact"] = std::move(list);
    }
    if (eab) {
        boost::system::error_code ec;
        // The signed binding is text; parsing it back nests it as a JSON object, where plain
        // assignment would make it a quoted string.
        payload["externalAccountBinding"] =
            json::parse(external_account_binding_jws(*eab, *key_, directory_.new_account), ec);
    }
    auto reply = co_await post(directory_.new_account, json::serialize(payload), true);
    if (!reply) {
        co_return tl::unexpected(reply.error());
    }
    // The account URL arrives only in this header, and without it later requests could not be
    // signed under the account.
    if (!reply->location) {
        co_return fail("the ACME server gave the new account no URL");
    }
    account_url_ = *reply->location;
    co_return account_url_;
}

boost::asio::awaitable<Result<AcmeOrder>> AcmeClient::new_order(
    const std::vector<AcmeIdentifier>& identifiers, const std::optional<std::string>& profile) {
    json::array ids;
    for (const AcmeIdentifier& id : identifiers) {
        // One DNS name gives `{"identifiers":[{"type":"dns","value":"a.example"}]}`; `profile` is
        // added only when set, as not every CA knows it.
        ids.emplace_back(json::object{{"type", id.type}, {"value", id.value}});
    }
    json::object payload{{"identifiers", std::move(ids)}};
    if (profile) {
        payload["profile"] = *profile;
    }
    auto reply = co_await post(directory_.new_order, json::serialize(payload));
    if (!reply) {
        co_return tl::unexpected(reply.error());
    }
    auto order = parse_order(reply->body);
    if (!order) {
        co_return tl::unexpected(order.error());
    }
    // The Location header is the only source of the order's URL, which is needed to poll it with
    // fetch_order.
    if (!reply->location) {
        co_return fail("the ACME server gave the new order no URL");
    }
    order->url = *reply->location;
    co_return order;
}

boost::asio::awaitable<Result<AcmeOrder>> AcmeClient::fetch_order(const std::string& url) {
    auto reply = co_await post(url, std::nullopt);
    if (!reply) {
        co_return tl::unexpected(reply.error());
    }
    auto order = parse_order(reply->body);
    // The URL is carried over from the argument, so the result can be polled again; a parse error
    // passes through unchanged.
    if (order) {
        order->url = url;
    }
    co_return order;
}

boost::asio::awaitable<Result<AcmeAuthorization>> AcmeClient::fetch_authorization(
    const std::string& url) {
    auto reply = co_await post(url, std::nullopt);
    if (!reply) {
        co_return tl::unexpected(reply.error());
    }
    co_return parse_authorization(reply->body);
}

// Success means that the CA accepted the request to validate, not that validation passed; the
// outcome shows up in the authorization or the order.
boost::asio::awaitable<Result<void>> AcmeClient::answer_challenge(const std::string& url) {
    auto reply = co_await post(url, std::string("{}"));
    if (!reply) {
        co_return tl::unexpected(reply.error());
    }
    co_return Result<void>{};
}

// The CA takes this only once the order is ready. The answer may still be processing and lack a
// certificate URL, so the order's URL is kept for further polling.
boost::asio::awaitable<Result<AcmeOrder>> AcmeClient::finalize(const AcmeOrder& order,
                                                               const Bytes& csr_der) {
    // The protocol wants the request's DER bytes in base64url, not PEM text.
    json::object payload{{"csr", base64url_encode(csr_der)}};
    auto reply = co_await post(order.finalize, json::serialize(payload));
    if (!reply) {
        co_return tl::unexpected(reply.error());
    }
    auto out = parse_order(reply->body);
    if (out) {
        out->url = order.url;
    }
    co_return out;
}

boost::asio::awaitable<Result<std::string>> AcmeClient::download_certificate(
    const std::string& url) {
    auto reply = co_await post(url, std::nullopt);
    if (!reply) {
        co_return tl::unexpected(reply.error());
    }
    // A cheap check that turns away an error page or JSON answered with a success status. It does
    // not parse the chain; the body is returned whole, with any intermediate certificates.
    if (reply->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        co_return fail("the ACME server's certificate download holds no PEM certificate");
    }
    co_return std::move(reply->body);
}

}  // namespace tarvex::tls_acme
