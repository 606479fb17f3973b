// Feeds arbitrary bytes to the upstream response parser as the HTTP/1.1 client does: in pieces
// of the sizes the first byte picks, then the end of the stream; and once more all at once.
// Whatever head and body it accepts must hold together: a status from 100 to 599, names of
// token characters in lower case, body bytes no more than were given (no more than a declared
// length), and the same answer however the bytes came.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http-client/response_parser.hpp"

namespace {

struct Outcome {
    bool failed = false;
    bool head = false;
    bool done = false;
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::size_t used = 0;
};

Outcome parse(std::string_view input, std::size_t step) {
    tarvex::http_client::ResponseParser parser;
    Outcome out;
    std::size_t at = 0;
    std::string pending;
    boost::system::error_code ec;
    while (at < input.size() && !parser.is_done()) {
        pending.append(input.substr(at, step));
        at += std::min(step, input.size() - at);
        for (;;) {
            const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            if (used > pending.size())
                std::abort();
            pending.erase(0, used);
            out.used += used;
            if (ec == boost::beast::http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) {
                out.failed = true;
                return out;
            }
            out.body += parser.body();
            parser.body().clear();
            if (parser.is_done() || used == 0 || pending.empty())
                break;
        }
    }
    if (parser.got_some() && !parser.is_done()) {
        parser.put_eof(ec);
        out.body += parser.body();
    }
    out.failed = static_cast<bool>(ec);
    out.head = parser.is_header_done();
    out.done = parser.is_done();
    if (out.head) {
        out.status = parser.status();
        for (const auto& field : parser.headers())
            out.fields.emplace_back(field.name, field.value);
        if (auto length = parser.content_length())
            if (out.done && out.status >= 200 && out.status != 204 && out.status != 304 &&
                out.body.size() != *length)
                std::abort();
        (void)parser.keep_alive();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t step = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome pieces = parse(input, step);
    if (pieces.used > input.size() || pieces.body.size() > input.size())
        std::abort();
    if (pieces.head && !pieces.failed) {
        if (pieces.status < 100 || pieces.status > 599)
            std::abort();
        for (const auto& [name, value] : pieces.fields) {
            if (name.empty())
                std::abort();
            for (char c : name)
                if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= ' ' || c == ':')
                    std::abort();
            for (char c : value)
                if (c == '\r' || c == '\n')
                    std::abort();
        }
    }
    const Outcome whole = parse(input, input.size() > 0 ? input.size() : 1);
    if (whole.failed != pieces.failed || whole.done != pieces.done || whole.head != pieces.head)
        std::abort();
    if (!whole.failed && (whole.status != pieces.status || whole.fields != pieces.fields ||
                          whole.body != pieces.body || whole.used != pieces.used))
        std::abort();
    return 0;
}
