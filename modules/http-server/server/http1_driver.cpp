#include "modules/http-server/server/http1_driver.hpp"

#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "modules/http-server/handler/bad_request.hpp"
#include "modules/http-server/server/http_date.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto write_timeout = std::chrono::seconds(60);

bool is_hop_by_hop(std::string_view name) {
    return http::iequals(name, "connection") || http::iequals(name, "keep-alive") ||
           http::iequals(name, "transfer-encoding") || http::iequals(name, "content-length") ||
           http::iequals(name, "proxy-connection") || http::iequals(name, "upgrade");
}

bool header_has_token(std::string_view value, std::string_view token) {
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t comma = value.find(',', at);
        std::string_view part =
            value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
            part.remove_suffix(1);
        if (http::iequals(part, token))
            return true;
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    return false;
}

void append_fields(std::string& out, const http::HeaderMap& headers, bool skip_framing) {
    for (const http::HeaderField& field : headers) {
        if (skip_framing && is_hop_by_hop(field.name))
            continue;
        if (!http::is_writable_header_value(field.value))
            continue;
        out += field.name;
        out += ": ";
        out += field.value;
        out += "\r\n";
    }
}

// A short answer of the driver itself, for requests that never reach request
// handling.
std::string simple_response(unsigned status, std::string_view text) {
    std::string out;
    append_status_line(out, status);
    out += fmt::format(
        "date: {}\r\ncontent-type: text/plain; charset=utf-8\r\n"
        "content-length: {}\r\nconnection: close\r\n\r\n{}",
        current_http_date(), text.size(), text);
    return out;
}

template <typename Stream>
class Http1EarlyHints final : public EarlyHintsSender {
  public:
    explicit Http1EarlyHints(Stream& stream) : stream_(stream), idle_(stream.get_executor()) {}

    void send_early_hints(http::HeaderMap headers) override {
        if (failed_)
            return;
        append_status_line(queued_, 103);
        append_fields(queued_, headers, true);
        queued_ += "\r\n";
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(stream_.get_executor(), drain(), asio::detached);
        }
    }

    // Waits until every queued hint has been written.
    asio::awaitable<void> wait_idle() {
        while (writing_) {
            idle_.expires_at(asio::steady_timer::time_point::max());
            error_code ec;
            co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    bool failed() const { return failed_; }

  private:
    asio::awaitable<void> drain() {
        while (!queued_.empty() && !failed_) {
            std::string out;
            out.swap(queued_);
            error_code ec;
            co_await asio::async_write(stream_, asio::buffer(out),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                failed_ = true;
        }
        writing_ = false;
        idle_.cancel();
    }

    Stream& stream_;
    asio::steady_timer idle_;
    std::string queued_;
    bool writing_ = false;
    bool failed_ = false;
};

struct WriteOutcome {
    error_code ec;
    std::string body_error;  // the response body failed while it was being sent
    bool closes = false;     // the response ends the connection
};

template <typename Stream>
asio::awaitable<WriteOutcome> write_response(Stream& stream, std::string& head,
                                             http::HttpResponseMessage& response, bool head_request,
                                             bool keep_alive, bool http10) {
    WriteOutcome outcome;
    auto& lowest = beast::get_lowest_layer(stream);
    unsigned status = response.status;
    bool no_body = status < 200 || status == 204 || status == 304;
    head.clear();
    append_status_line(head, status);
    append_fields(head, response.headers, true);
    if (!response.headers.contains("date")) {
        head += "date: ";
        head += current_http_date();
        head += "\r\n";
    }
    enum class Framing { None, Length, Chunked, Close } framing = Framing::None;
    std::optional<std::uint64_t> length;
    switch (response.body.kind()) {
        case http::HttpBody::Kind::Empty:
            if (no_body) {
                break;
            }
            // A HEAD answer may announce the length that GET would have sent.
            if (auto given = response.headers.find("content-length"); given && head_request) {
                head += "content-length: ";
                head += *given;
                head += "\r\n";
            } else {
                head += "content-length: 0\r\n";
            }
            break;
        case http::HttpBody::Kind::Buffer:
            length = response.body.buffer()->size();
            if (!no_body)
                framing = Framing::Length;
            break;
        case http::HttpBody::Kind::Stream:
            length = response.body.remaining_length();
            if (!no_body) {
                framing = length ? Framing::Length : (http10 ? Framing::Close : Framing::Chunked);
            }
            break;
    }
    if (framing == Framing::Length) {
        head += fmt::format("content-length: {}\r\n", *length);
    } else if (framing == Framing::Chunked) {
        head += "transfer-encoding: chunked\r\n";
    }
    bool close = !keep_alive || framing == Framing::Close;
    outcome.closes = close;
    if (close) {
        head += "connection: close\r\n";
    } else if (http10) {
        head += "connection: keep-alive\r\n";
    }
    head += "\r\n";

    lowest.expires_after(write_timeout);
    if (head_request || no_body || framing == Framing::None) {
        co_await asio::async_write(stream, asio::buffer(head),
                                   asio::redirect_error(asio::use_awaitable, outcome.ec));
        co_return outcome;
    }
    if (response.body.kind() == http::HttpBody::Kind::Buffer) {
        std::array<asio::const_buffer, 2> buffers = {asio::buffer(head),
                                                     asio::buffer(*response.body.buffer())};
        co_await asio::async_write(stream, buffers,
                                   asio::redirect_error(asio::use_awaitable, outcome.ec));
        co_return outcome;
    }
    // A streamed body: the head goes out with the first chunk.
    bool head_sent = false;
    std::uint64_t sent = 0;
    while (true) {
        auto chunk = co_await response.body.next_chunk();
        if (!chunk) {
            outcome.body_error = chunk.error().message();
            break;
        }
        std::string framed_head;
        std::array<asio::const_buffer, 4> buffers;
        std::size_t n = 0;
        if (!head_sent)
            buffers[n++] = asio::buffer(head);
        if (!*chunk) {
            if (framing == Framing::Chunked)
                buffers[n++] = asio::buffer("0\r\n\r\n", 5);
            if (n > 0) {
                lowest.expires_after(write_timeout);
                co_await asio::async_write(stream, std::span(buffers.data(), n),
                                           asio::redirect_error(asio::use_awaitable, outcome.ec));
            }
            break;
        }
        if (framing == Framing::Length && sent + (*chunk)->size() > *length) {
            outcome.body_error = "response body longer than its announced length";
            break;
        }
        sent += (*chunk)->size();
        if (framing == Framing::Chunked) {
            framed_head = fmt::format("{:x}\r\n", (*chunk)->size());
            buffers[n++] = asio::buffer(framed_head);
        }
        buffers[n++] = asio::buffer(**chunk);
        if (framing == Framing::Chunked)
            buffers[n++] = asio::buffer("\r\n", 2);
        lowest.expires_after(write_timeout);
        co_await asio::async_write(stream, std::span(buffers.data(), n),
                                   asio::redirect_error(asio::use_awaitable, outcome.ec));
        head_sent = true;
        if (outcome.ec)
            break;
    }
    co_return outcome;
}

template <typename Stream>
asio::awaitable<void> write_simple(Stream& stream, unsigned status, std::string_view text) {
    std::string out = simple_response(status, text);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(out),
                               asio::redirect_error(asio::use_awaitable, ec));
}

bool quiet_close(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::eof ||
           ec == asio::ssl::error::stream_truncated;
}

// A head that cannot be read is answered like a handled request's error: through the port's
// error stages or the built-in page, with the request counted and recorded.
template <typename Stream>
asio::awaitable<void> write_rejection(Stream& stream, std::string& head,
                                      const ConnectionContext& connection, RejectionKind kind) {
    RejectionContext rejection;
    rejection.emitter = connection.emitter;
    rejection.local_address = connection.server_address;
    rejection.remote_address = connection.client_address;
    rejection.error_stages = connection.error_stages;
    rejection.control_plane_metadata = connection.control_plane_metadata;
    rejection.control_plane_span_links = connection.control_plane_span_links;
    http::HttpResponseMessage response = co_await reject_request_early(rejection, kind);
    co_await write_response(stream, head, response, false, false, false);
}

}  // namespace

void append_status_line(std::string& out, unsigned status) {
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (status == 103)
        reason = "Early Hints";
    if (status == 421)
        reason = "Misdirected Request";
    out += "HTTP/1.1 ";
    out += fmt::format("{:03d} ", status);
    out += reason;
    out += "\r\n";
}

// Closing a socket that still holds unread input makes the kernel answer with a reset, which
// can destroy the response that was just written (a keep-alive client may have sent its next
// request before it saw `connection: close`). So the sending side is shut first and what the
// client still sends is read and dropped, for a short while, before the socket is closed.
template <typename Stream>
asio::awaitable<void> linger_before_close(Stream& stream) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
        auto& lowest = beast::get_lowest_layer(stream);
        error_code ec;
        lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec)
            co_return;
        std::array<char, 4096> scratch;
        lowest.expires_after(std::chrono::milliseconds(500));
        for (;;) {
            co_await lowest.async_read_some(asio::buffer(scratch),
                                            asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
        }
    }
    co_return;
}

template <typename Stream>
asio::awaitable<Result<void>> run_http1_connection(Stream& stream, beast::flat_buffer& buffer,
                                                   const Http1Settings& settings,
                                                   GracefulShutdown& shutdown,
                                                   SharedConnectionContext connection,
                                                   const RequestHandler& handler) {
    auto& lowest = beast::get_lowest_layer(stream);
    bool idle = true;
    // On a graceful shutdown an idle connection is not cut at once: a request may already be
    // on its way (a keep-alive client sends its next request at any moment). It gets a short
    // grace to arrive, is answered with `connection: close`, and only a connection that stays
    // silent is closed.
    asio::steady_timer grace(stream.get_executor());
    bool grace_armed = false;
    auto arm_grace = [&] {
        if (grace_armed)
            return;
        grace_armed = true;
        grace.expires_after(std::chrono::seconds(1));
        grace.async_wait([&lowest, &idle](error_code ec) {
            if (!ec && idle)
                lowest.socket().cancel();
        });
    };
    shutdown.on_request([&] {
        if (idle)
            arm_grace();
    });
    std::string head;
    head.reserve(512);
    std::optional<Http1EarlyHints<Stream>> hints;

    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(settings.max_header_bytes));
        parser.body_limit(settings.max_body_bytes);
        idle = true;
        // After a shutdown request the next request still gets the grace to arrive (it may
        // have been sent before the client saw anything), and is answered with close.
        if (shutdown.requested())
            arm_grace();
        bool had_bytes = buffer.size() > 0;
        lowest.expires_after(settings.header_read_timeout);
        error_code ec;
        co_await bhttp::async_read_header(stream, buffer, parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
        idle = false;
        if (ec) {
            if (shutdown.requested() && ec == asio::error::operation_aborted)
                co_return Result<void>{};
            if (ec == beast::error::timeout) {
                // An idle keep-alive connection that sends nothing more is simply
                // closed.
                if (!had_bytes && buffer.size() == 0)
                    co_return Result<void>{};
                co_await write_rejection(stream, head, *connection, RejectionKind::TimedOut);
                co_return make_error("timed out reading the request head");
            }
            if (quiet_close(ec) && buffer.size() == 0)
                co_return Result<void>{};
            if (ec == bhttp::error::header_limit) {
                co_await write_simple(stream, 431, "Request Header Fields Too Large\n");
                co_return make_error(ec.message());
            }
            if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                ec != bhttp::error::partial_message) {
                co_await write_rejection(stream, head, *connection, RejectionKind::Malformed);
            }
            co_return make_error(ec.message());
        }
        auto& message = parser.get();
        bool http10 = message.version() < 11;
        bool expects_body =
            parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
        if (!http10 && expects_body) {
            auto expect = message.find(bhttp::field::expect);
            if (expect != message.end() && http::iequals(expect->value(), "100-continue")) {
                static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                lowest.expires_after(write_timeout);
                co_await asio::async_write(stream, asio::buffer(go_on),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    co_return make_error(ec.message());
            }
        }
        while (!parser.is_done()) {
            lowest.expires_after(settings.header_read_timeout);
            co_await bhttp::async_read_some(stream, buffer, parser,
                                            asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == bhttp::error::body_limit) {
                    co_await write_simple(stream, 413, "Content Too Large\n");
                } else if (ec.category() ==
                               bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                           ec != bhttp::error::partial_message) {
                    co_await write_simple(stream, 400, "Bad Request\n");
                }
                co_return make_error(ec.message());
            }
        }
        lowest.expires_never();

        http::HttpRequest request;
        auto uri = http::Uri::parse(message.target());
        if (!uri) {
            co_await write_simple(stream, 400, "Bad Request\n");
            co_return make_error("invalid request target");
        }
        request.uri = std::move(*uri);
        request.method = std::string(message.method_string());
        request.version = http10 ? http::HttpVersion::Http10 : http::HttpVersion::Http11;
        request.headers.reserve(16);
        for (const auto& field : message) {
            request.headers.append(std::string(field.name_string()), std::string(field.value()));
        }
        if (!message.body().empty()) {
            request.body = http::HttpBody::from_buffer(std::move(message.body()));
        }
        bool keep_alive = message.keep_alive();
        bool head_request = message.method() == bhttp::verb::head;

        EarlyHintsSender* hint_sender = nullptr;
        if (settings.early_hints && !http10) {
            if (!hints)
                hints.emplace(stream);
            hint_sender = &*hints;
        }
        auto result = co_await serve_request(std::move(request), connection, handler, hint_sender);
        if (hints)
            co_await hints->wait_idle();
        if (!result) {
            co_await write_simple(stream, 500, "Internal Server Error\n");
            co_return make_error(result.error().message());
        }
        http::HttpResponseMessage& response = *result;
        if (auto value = response.headers.find("connection");
            value && header_has_token(*value, "close")) {
            keep_alive = false;
        }
        if (shutdown.requested())
            keep_alive = false;
        WriteOutcome written =
            co_await write_response(stream, head, response, head_request, keep_alive, http10);
        if (written.ec) {
            if (quiet_close(written.ec))
                co_return Result<void>{};
            co_return make_error(written.ec.message());
        }
        if (!written.body_error.empty())
            co_return make_error(written.body_error);
        if (written.closes) {
            co_await linger_before_close(stream);
            co_return Result<void>{};
        }
    }
    co_return Result<void>{};
}

template asio::awaitable<Result<void>> run_http1_connection<PlainStream>(
    PlainStream&, beast::flat_buffer&, const Http1Settings&, GracefulShutdown&,
    SharedConnectionContext, const RequestHandler&);
template asio::awaitable<Result<void>> run_http1_connection<TlsStream>(
    TlsStream&, beast::flat_buffer&, const Http1Settings&, GracefulShutdown&,
    SharedConnectionContext, const RequestHandler&);

}  // namespace tarvex::http_server
