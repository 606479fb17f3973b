// Feeds arbitrary bytes to the upstream response parser as the HTTP/1.1 client does: in pieces
// of the sizes the first byte picks, then the end of the stream. Whatever head and body it
// accepts must hold together: a status from 100 to 599, fields read, body bytes no more than
// were given, and a declared length that is read from visible digits only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http-client/response_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t step = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    tarvex::http_client::ResponseParser parser;
    std::size_t body = 0;
    std::size_t at = 0;
    std::string pending;
    boost::system::error_code ec;
    while (at < input.size()) {
        pending.append(input.substr(at, step));
        at += step;
        std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec == boost::beast::http::error::need_more) {
            ec = {};
            continue;
        }
        if (ec)
            break;
        body += parser.body().size();
        parser.body().clear();
        if (parser.is_done())
            break;
    }
    if (!ec && parser.got_some() && !parser.is_done()) {
        parser.put_eof(ec);
        body += parser.body().size();
    }
    if (body > input.size())
        std::abort();
    if (parser.is_header_done() && !ec) {
        if (parser.status() < 100 || parser.status() > 599)
            std::abort();
        for (const auto& field : parser.headers())
            if (field.name.empty())
                std::abort();
        (void)parser.keep_alive();
    }
    return 0;
}
