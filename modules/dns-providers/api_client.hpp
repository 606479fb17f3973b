#pragma once

// The DNS-hosting API client: one `ServiceApi` per service kind, with update, create and delete
// of a record set, and the HTTPS helper the ten hosted services share. Every request goes
// through the server's one outbound HTTP client.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "modules/dns-providers/record_values.hpp"

namespace tarvex::dns_providers {

class ApiError {
  public:
    enum class Kind : std::uint8_t {
        Protocol,
        Parse,
        Client,
        Response,
        Api,
        Serialize,
        Unauthorized,
        NotFound,
        BadRequest,
        Unsupported,
    };
    ApiError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    // "Protocol error: {}", ..., "Unauthorized", "Not found", "Bad request", "Unsupported: {}".
    std::string display() const;

  private:
    Kind kind_;
    std::string detail_;
};

template <typename T>
using ApiResult = tl::expected<T, ApiError>;

inline tl::unexpected<ApiError> api_error(ApiError::Kind kind, std::string detail = {}) {
    return tl::unexpected(ApiError(kind, std::move(detail)));
}

// The nine types the API client deletes by; HTTPS has none.
enum class ApiRecordType : std::uint8_t { A, AAAA, CNAME, NS, MX, TXT, SRV, TLSA, CAA };
std::optional<ApiRecordType> api_record_type(dns::DnsRecordType type) noexcept;
std::string_view to_string(ApiRecordType type) noexcept;
ApiRecordType api_record_type_of(const StructuredRecord& record) noexcept;

struct ApiRecordSet {
    std::string name;  // the record's full name, without a trailing dot
    std::vector<StructuredRecord> records;
    std::uint32_t ttl = 0;
    std::string zone;  // without a trailing dot
};

// The record name relative to its zone: "" at the apex; the whole name when it is outside.
std::string relative_name(std::string_view name, std::string_view zone);

class ServiceApi {
  public:
    virtual ~ServiceApi() = default;
    // Changes the existing records of that name and type; fails when there are none.
    virtual boost::asio::awaitable<ApiResult<void>> update(const ApiRecordSet& set) const = 0;
    virtual boost::asio::awaitable<ApiResult<void>> create(const ApiRecordSet& set) const = 0;
    virtual boost::asio::awaitable<ApiResult<void>> remove(const std::string& name,
                                                           const std::string& zone,
                                                           ApiRecordType type) const = 0;
};

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;
};

// One service's HTTPS endpoint: base URL, default headers, 30-second requests and a 1 MiB
// answer cap. Answers 401 and 403 become Unauthorized, 404 NotFound, 400 BadRequest and other
// failures an API error naming the status; no error text carries a header or a request body.
class HttpApi {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    static constexpr std::size_t max_answer = 1024 * 1024;

    HttpApi(std::string base, Headers default_headers,
            std::chrono::steady_clock::duration timeout = std::chrono::seconds(30));

    const std::string& base() const noexcept { return base_; }

    // `target` is appended to the base URL as written.
    boost::asio::awaitable<ApiResult<HttpReply>> send(std::string method, std::string target,
                                                      std::string body = {},
                                                      Headers headers = {}) const;
    // The same, for a full URL.
    boost::asio::awaitable<ApiResult<HttpReply>> send_url(std::string method, std::string url,
                                                          std::string body, Headers headers) const;
    // send, with a JSON body (none when null), and the answer read as JSON (null when empty).
    boost::asio::awaitable<ApiResult<boost::json::value>> json(std::string method,
                                                               std::string target,
                                                               boost::json::value body = nullptr,
                                                               Headers headers = {}) const;

  private:
    std::string base_;
    Headers default_headers_;
    std::chrono::steady_clock::duration timeout_;
};

// A bounded JSON read of an answer body.
ApiResult<boost::json::value> parse_json_answer(std::string_view body);

// Percent-encodes a path segment or query value.
std::string url_encode(std::string_view text);

// Whether a header value may be sent: no control character other than tab.
bool header_value_allowed(std::string_view value) noexcept;

}  // namespace tarvex::dns_providers
