/*
 * Sends requests for the hosted DNS services and turns what comes back into a value or an
 * ApiError. HttpApi::json serializes the body and calls send, which prefixes the base URL and
 * passes on to send_url, where headers, limits and the status mapping are applied; a successful
 * body then goes through parse_json_answer. HttpApi sets its state in the constructor and the
 * const coroutines just read it. The free functions hold the rules for record types, relative
 * names, header values and percent-encoding.
 */
#include "modules/dns-providers/api_client.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "http-client/client.hpp"

namespace tarvex::dns_providers {

namespace asio = boost::asio;
namespace json = boost::json;

// Unauthorized, NotFound and BadRequest print fixed text and drop any detail. With no default
// case, a compiler can warn when a new Kind is not handled; the last return covers a value outside
// the enum.
std::string ApiError::display() const {
    switch (kind_) {
        case Kind::Protocol:
            return "Protocol error: " + detail_;
        case Kind::Parse:
            return "Parse error: " + detail_;
        case Kind::Client:
            return "Client error: " + detail_;
        case Kind::Response:
            return "Response error: " + detail_;
        case Kind::Api:
            return "API error: " + detail_;
        case Kind::Serialize:
            return "Serialize error: " + detail_;
        case Kind::Unauthorized:
            return "Unauthorized";
        case Kind::NotFound:
            return "Not found";
        case Kind::BadRequest:
            return "Bad request";
        case Kind::Unsupported:
            return "Unsupported: " + detail_;
    }
    return detail_;
}

std::optional<ApiRecordType> api_record_type(dns::DnsRecordType type) noexcept {
    using T = dns::DnsRecordType;
    switch (type) {
        case T::A:
            return ApiRecordType::A;
        case T::AAAA:
            return ApiRecordType::AAAA;
        case T::CNAME:
            return ApiRecordType::CNAME;
        case T::NS:
            return ApiRecordType::NS;
        case T::MX:
            return ApiRecordType::MX;
        case T::TXT:
            return ApiRecordType::TXT;
        case T::SRV:
            return ApiRecordType::SRV;
        case T::TLSA:
            return ApiRecordType::TLSA;
        case T::CAA:
            return ApiRecordType::CAA;
        case T::HTTPS:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string_view to_string(ApiRecordType type) noexcept {
    // Indexed by the enumerator's number, so the order must match ApiRecordType: SRV is 6 and
    // names[6] is "SRV". A new enumerator needs its name at the same position.
    static constexpr std::string_view names[] = {"A",   "AAAA", "CNAME", "NS", "MX",
                                                 "TXT", "SRV",  "TLSA",  "CAA"};
    return names[static_cast<std::size_t>(type)];
}

// A record whose type has no API counterpart, HTTPS for one, comes back as TXT; use
// api_record_type where the two must be told apart.
ApiRecordType api_record_type_of(const StructuredRecord& record) noexcept {
    return api_record_type(record.type).value_or(ApiRecordType::TXT);
}

std::string relative_name(std::string_view name, std::string_view zone) {
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (!zone.empty() && zone.back() == '.')
        zone.remove_suffix(1);
    auto lower_equal = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    };
    if (zone.empty())
        return std::string(name);
    if (lower_equal(name, zone))
        return "";
    // The size test must come first, since the unsigned index would wrap for a name no longer than
    // the zone. The dot test keeps "notexample.com" out of "example.com": index 2 is 't', so the
    // whole name is returned.
    if (name.size() > zone.size() && name[name.size() - zone.size() - 1] == '.' &&
        lower_equal(name.substr(name.size() - zone.size()), zone)) {
        return std::string(name.substr(0, name.size() - zone.size() - 1));
    }
    return std::string(name);
}

bool header_value_allowed(std::string_view value) noexcept {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test; as
        // unsigned they pass. CR and LF are refused, so a value cannot start another header line.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

std::string url_encode(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Works byte by byte and encodes '/' too, so a value stays inside one path segment: "a
        // b/c" becomes "a%20b%2Fc".
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

HttpApi::HttpApi(std::string base, Headers default_headers,
                 std::chrono::steady_clock::duration timeout)
    : base_(std::move(base)), timeout_(timeout) {
    // Targets are joined by plain concatenation, so a base ending in "/v1//" is cut to "/v1" and a
    // target of "/zones" gives "/v1/zones".
    while (!base_.empty() && base_.back() == '/')
        base_.pop_back();
    for (auto& [name, value] : default_headers) {
        // A default header with a refused value is left out, and later requests go without it;
        // construction does not fail.
        if (header_value_allowed(value))
            default_headers_.emplace_back(std::move(name), std::move(value));
    }
}

asio::awaitable<ApiResult<HttpReply>> HttpApi::send(std::string method, std::string target,
                                                    std::string body, Headers headers) const {
    co_return co_await send_url(std::move(method), base_ + target, std::move(body),
                                std::move(headers));
}

asio::awaitable<ApiResult<HttpReply>> HttpApi::send_url(std::string method, std::string url,
                                                        std::string body, Headers headers) const {
    http_client::FetchRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    for (const auto& [name, value] : default_headers_)
        request.headers.append(name, value);
    for (auto& [name, value] : headers) {
        if (header_value_allowed(value))
            request.headers.set(name, std::move(value));
    }
    request.headers.set("accept", "application/json");
    request.body = std::move(body);
    // HTTP/2 is requested for https URLs alone, as the base may also be plain http.
    request.tls.http2 = request.url.starts_with("https:");
    request.timeout = timeout_;
    // The default 30 seconds gives 10 for connecting, while a 5-second timeout gives 5. The
    // explicit template argument is needed because the two durations have different types.
    request.connect_timeout =
        std::min<std::chrono::steady_clock::duration>(timeout_, std::chrono::seconds(10));
    request.max_response_body = max_answer;
    request.reuse = true;
    auto response = co_await http_client::fetch(std::move(request));
    if (!response) {
        co_return api_error(ApiError::Kind::Client, response.error().display());
    }
    HttpReply reply{response->status, std::move(response->body)};
    // The body survives only for a 2xx status. For the rest it is dropped, and callers have the
    // error kind and, for Api, the status in the text.
    if (reply.status >= 200 && reply.status < 300)
        co_return reply;
    switch (reply.status) {
        case 401:
        case 403:
            co_return api_error(ApiError::Kind::Unauthorized);
        case 404:
            co_return api_error(ApiError::Kind::NotFound);
        case 400:
            co_return api_error(ApiError::Kind::BadRequest);
        default:
            break;
    }
    co_return api_error(ApiError::Kind::Api,
                        fmt::format("the service answered with status {}", reply.status));
}

ApiResult<json::value> parse_json_answer(std::string_view body) {
    // An empty body, as with a 204 reply, would be a parse error, so it is answered with null
    // first.
    if (body.empty())
        return json::value(nullptr);
    json::parse_options options;
    // Nesting deeper than 64 levels is reported through ec as a Parse error, which bounds what a
    // reply can make the parser do.
    options.max_depth = 64;
    boost::system::error_code ec;
    json::value value = json::parse(body, ec, {}, options);
    if (ec)
        return api_error(ApiError::Kind::Parse, "the answer is not JSON: " + ec.message());
    return value;
}

asio::awaitable<ApiResult<json::value>> HttpApi::json(std::string method, std::string target,
                                                      json::value body, Headers headers) const {
    std::string text;
    // Null means no body, so neither text nor a content type is sent; a literal JSON null
    // therefore cannot be sent through here.
    if (!body.is_null()) {
        text = json::serialize(body);
        headers.emplace_back("content-type", "application/json");
    }
    auto reply =
        co_await send(std::move(method), std::move(target), std::move(text), std::move(headers));
    if (!reply)
        co_return tl::unexpected(reply.error());
    co_return parse_json_answer(reply->body);
}

}  // namespace tarvex::dns_providers
