#pragma once

// The parser of upstream HTTP/1.1 responses: Beast's parser with our bounds, collecting the
// head into a HeaderMap and the body bytes into the chunk being built, and telling trailer
// fields of a chunked body apart from the head.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>

#include "types/http/header_map.hpp"

namespace tarvex::http_client {

// The largest response head we take, and the largest read the client makes at once.
inline constexpr std::uint32_t max_response_head = 417792;
inline constexpr std::size_t read_chunk_size = 65536;

// The names Beast knows, in lower case, by their field number (empty for an unknown one): a
// known name (most of a response's are) is copied from here instead of being lowered byte by
// byte.
inline const std::string& lower_case_field_name(boost::beast::http::field known) noexcept {
    using boost::beast::http::field;
    constexpr std::size_t count = static_cast<std::size_t>(field::xref) + 1;
    static const auto names = [] {
        std::array<std::string, count> made;
        for (std::size_t i = 1; i < count; ++i) {
            const auto text = boost::beast::http::to_string(static_cast<field>(i));
            made[i].assign(text.data(), text.size());
            for (char& c : made[i])
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
        }
        return made;
    }();
    const auto at = static_cast<std::size_t>(known);
    return names[at < count ? at : 0];
}

class ResponseParser final : public boost::beast::http::basic_parser<false> {
  public:
    using error_code = boost::system::error_code;

    ResponseParser() {
        header_limit(max_response_head);
        body_limit(boost::none);
    }

    unsigned status() const noexcept { return status_; }
    unsigned version() const noexcept { return version_; }
    http::HeaderMap& headers() noexcept { return headers_; }
    // Body bytes parsed and not yet taken.
    std::string& body() noexcept { return body_; }
    std::optional<http::HeaderMap>& trailers() noexcept { return trailers_; }

    // Leaves the head's connection fields out of headers(): Connection, Keep-Alive,
    // Proxy-Connection and Transfer-Encoding, and Upgrade unless the status is 101. Beast reads
    // the framing and keep-alive from them all the same; the Connection lines' values are kept,
    // joined by commas, in connection_tokens().
    void drop_connection_fields() noexcept { drop_connection_fields_ = true; }
    bool drops_connection_fields() const noexcept { return drop_connection_fields_; }
    std::string& connection_tokens() noexcept { return connection_tokens_; }

  private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                         boost::beast::string_view, int, error_code& ec) override {
        ec = boost::beast::http::error::bad_method;
    }
    void on_response_impl(int code, boost::beast::string_view, int version,
                          error_code& ec) override {
        // Three digits are what the grammar asks; only 100 to 599 mean anything.
        if (code < 100 || code > 599) {
            ec = boost::beast::http::error::bad_status;
            return;
        }
        ec = {};
        status_ = static_cast<unsigned>(code);
        version_ = static_cast<unsigned>(version);
    }
    void on_field_impl(boost::beast::http::field known, boost::beast::string_view name,
                       boost::beast::string_view value, error_code& ec) override {
        ec = {};
        if (drop_connection_fields_ && !head_done_) {
            using boost::beast::http::field;
            switch (known) {
                case field::connection:
                    if (!connection_tokens_.empty())
                        connection_tokens_.push_back(',');
                    connection_tokens_.append(value.data(), value.size());
                    return;
                case field::keep_alive:
                case field::proxy_connection:
                case field::transfer_encoding:
                    return;
                case field::upgrade:
                    if (status_ != 101)
                        return;
                    break;
                default:
                    break;
            }
        }
        http::HeaderMap& to =
            head_done_ ? (trailers_ ? *trailers_ : trailers_.emplace()) : headers_;
        std::string text(value.data(), value.size());
        // Beast matched a known name without regard to case, so its lower-case form is this
        // name's, and the line's name is made from it in place. Named arguments pick the
        // forwarding form: each string is made or moved once, into its line, instead of once
        // more through a by-value parameter (short strings move by copying).
        if (const std::string& lower = lower_case_field_name(known); lower.size() == name.size()) {
            to.append<const std::string&, std::string>(lower, std::move(text));
            return;
        }
        std::string n(name.data(), name.size());
        for (char& c : n)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        to.append<std::string, std::string>(std::move(n), std::move(text));
    }
    void on_header_impl(error_code& ec) override {
        ec = {};
        head_done_ = true;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
        ec = {};
    }
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
        ec = {};
        body_.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override {
        ec = {};
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   error_code& ec) override {
        ec = {};
        body_.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code& ec) override { ec = {}; }

    http::HeaderMap headers_;
    std::optional<http::HeaderMap> trailers_;
    std::string body_;
    std::string connection_tokens_;
    unsigned status_ = 0;
    unsigned version_ = 11;
    bool head_done_ = false;
    bool drop_connection_fields_ = false;
};

}  // namespace tarvex::http_client
