#pragma once

// A small RFC 8555 client: the directory, a nonce pool, accounts, orders, authorizations,
// challenges, finalization and certificate download, every request signed with the account
// key and sent through the shared outbound HTTP client.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/result.hpp"
#include "http-client/tls_client.hpp"
#include "modules/tls-acme/provision/jws.hpp"

namespace tarvex::tls_acme {

struct AcmeDirectory {
    std::string new_nonce;
    std::string new_account;
    std::string new_order;
    // The renewal-information endpoint (RFC 9773), when the authority offers one.
    std::optional<std::string> renewal_info;
};

struct AcmeIdentifier {
    std::string type;  // "dns" or "ip"
    std::string value;
};

struct AcmeOrder {
    std::string url;
    std::string status;
    std::vector<std::string> authorizations;
    std::string finalize;
    std::optional<std::string> certificate;
    std::optional<boost::json::object> error;
};

struct AcmeChallenge {
    std::string type;
    std::string url;
    std::string token;
    std::string status;
};

struct AcmeAuthorization {
    std::string status;
    AcmeIdentifier identifier;
    std::vector<AcmeChallenge> challenges;
};

// A failed request: the CA's problem document when it sent one.
struct AcmeProblem {
    std::string type;  // "urn:ietf:params:acme:error:badNonce" and the like
    std::string detail;
    std::uint16_t status = 0;
};

// The external account binding of a new account: key identifier and HMAC key.
struct ExternalAccountBinding {
    std::string key_id;
    Bytes hmac_key;
};

class AcmeClient {
  public:
    AcmeClient(std::string directory_url, http_client::TlsClientOptions tls,
               std::shared_ptr<const AccountKey> key);

    boost::asio::awaitable<Result<void>> load_directory();
    // Creates the account, or finds the existing one for this key; sets the account URL.
    boost::asio::awaitable<Result<std::string>> new_account(
        const std::vector<std::string>& contacts, const std::optional<ExternalAccountBinding>& eab);
    void set_account_url(std::string url) { account_url_ = std::move(url); }
    const std::string& account_url() const { return account_url_; }

    // `profile`: the authority's certificate profile to issue under, when one is named.
    boost::asio::awaitable<Result<AcmeOrder>> new_order(
        const std::vector<AcmeIdentifier>& identifiers,
        const std::optional<std::string>& profile = std::nullopt);
    boost::asio::awaitable<Result<AcmeOrder>> fetch_order(const std::string& url);
    boost::asio::awaitable<Result<AcmeAuthorization>> fetch_authorization(const std::string& url);
    // Tells the CA the challenge is ready to be checked.
    boost::asio::awaitable<Result<void>> answer_challenge(const std::string& url);
    boost::asio::awaitable<Result<AcmeOrder>> finalize(const AcmeOrder& order,
                                                       const Bytes& csr_der);
    // The PEM chain, leaf first.
    boost::asio::awaitable<Result<std::string>> download_certificate(const std::string& url);

    const std::optional<AcmeProblem>& last_problem() const { return last_problem_; }
    const AccountKey& key() const { return *key_; }
    const AcmeDirectory& directory() const { return directory_; }

  private:
    struct Reply {
        std::uint16_t status = 0;
        std::optional<std::string> location;
        std::string body;
    };
    boost::asio::awaitable<Result<std::string>> take_nonce();
    // A signed POST (payload none: POST-as-GET) with one retry on badNonce.
    boost::asio::awaitable<Result<Reply>> post(const std::string& url,
                                               const std::optional<std::string>& payload,
                                               bool with_jwk = false);
    boost::asio::awaitable<Result<Reply>> post_once(const std::string& url,
                                                    const std::optional<std::string>& payload,
                                                    bool with_jwk);

    std::string directory_url_;
    http_client::TlsClientOptions tls_;
    std::shared_ptr<const AccountKey> key_;
    AcmeDirectory directory_;
    std::vector<std::string> nonces_;
    std::string account_url_;
    std::optional<AcmeProblem> last_problem_;
};

// Parsers of the CA's JSON objects; errors name what is missing.
Result<AcmeDirectory> parse_directory(std::string_view body);
Result<AcmeOrder> parse_order(std::string_view body);
Result<AcmeAuthorization> parse_authorization(std::string_view body);
std::optional<AcmeProblem> parse_problem(std::string_view body, std::uint16_t status);

// The JWS body of an EAB: the account key's JWK signed with HS256 under the binding's key.
std::string external_account_binding_jws(const ExternalAccountBinding& eab, const AccountKey& key,
                                         const std::string& url);

}  // namespace tarvex::tls_acme
