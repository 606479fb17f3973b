#include "http-client/http1_client.hpp"

#include <time.h>

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "http-client/response_parser.hpp"
#include "types/http/trailer_fields.hpp"

namespace tarvex::http_client {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

asio::awaitable<std::pair<error_code, std::size_t>> UpgradedStream::read_some(
    asio::mutable_buffer space) {
    if (leftover_at_ < leftover_.size()) {
        std::size_t n = std::min(space.size(), leftover_.size() - leftover_at_);
        std::memcpy(space.data(), leftover_.data() + leftover_at_, n);
        leftover_at_ += n;
        if (leftover_at_ == leftover_.size()) {
            leftover_.clear();
            leftover_at_ = 0;
        }
        co_return std::pair{error_code{}, n};
    }
    co_return co_await stream_->read_some(space);
}

namespace {

std::chrono::steady_clock::time_point coarse_steady_now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

tl::unexpected<UpstreamError> bad_gateway(std::string_view text) {
    return upstream_error(UpstreamError::Kind::SendRequestFailed,
                          fmt::format("Bad gateway: {}", text));
}

// Whether a 101 answers an upgrade request with a switch to protocols it named: the answer's
// Upgrade lists one or more of the request's.
bool switches_to_asked(const http::HeaderMap& request, const http::HeaderMap& response) {
    auto asked = request.find("upgrade");
    auto chosen = response.find("upgrade");
    if (!asked || !chosen)
        return false;
    bool any = false;
    bool all_asked = true;
    http::for_each_list_token(*chosen, [&](std::string_view protocol) {
        any = true;
        all_asked = all_asked && http::list_has_token(*asked, protocol);
    });
    return any && all_asked;
}

bool method_expects_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// Fields the client frames itself, or that describe the client's own connection.
bool framing_field(std::string_view name) {
    return http::iequals(name, "content-length") || http::iequals(name, "transfer-encoding");
}

// A byte that a request-target may not hold as it is (RFC 9112): a request that came over
// HTTP/2 or HTTP/3 may carry UTF-8 in its path, which goes out percent-encoded as the
// URI form of those bytes, the same resource to any server that decodes its path.
bool target_needs_escape(unsigned char c) noexcept {
    return c <= 0x20 || c >= 0x7F;
}

std::size_t escaped_target_size(std::string_view target) noexcept {
    std::size_t size = target.size();
    for (char c : target)
        size += target_needs_escape(static_cast<unsigned char>(c)) ? 2 : 0;
    return size;
}

// The head is measured first and then copied in one pass, each value checked as it is
// copied: a line whose value may not be written is left out.
void put_head(std::string& out, const UpstreamRequest& request, std::string_view framing) {
    const std::string_view version = request.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    const std::size_t target_size = escaped_target_size(request.target);
    std::size_t size =
        request.method.size() + 1 + target_size + version.size() + framing.size() + 2;
    for (const http::HeaderField& field : request.headers)
        size += field.name.size() + field.value.size() + 4;
    for (const AddedField& field : request.added)
        size += field.name.size() + field.value.size() + 4;
    const std::size_t start = out.size();
    out.resize(start + size);
    char* p = out.data() + start;
    auto put = [&p](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    };
    put(request.method);
    put(" ");
    if (target_size == request.target.size()) {
        put(request.target);
    } else {
        static constexpr char hex[] = "0123456789ABCDEF";
        for (char c : request.target) {
            const auto byte = static_cast<unsigned char>(c);
            if (target_needs_escape(byte)) {
                *p++ = '%';
                *p++ = hex[byte >> 4];
                *p++ = hex[byte & 15];
            } else {
                *p++ = c;
            }
        }
    }
    put(version);
    auto put_line = [&](std::string_view name, std::string_view value) {
        char* line = p;
        put(name);
        put(": ");
        if (!http::copy_writable_header_value(p, value)) {
            p = line;
            return;
        }
        p += value.size();
        put("\r\n");
    };
    for (const http::HeaderField& field : request.headers)
        if (!framing_field(field.name))
            put_line(field.name, field.value);
    // The added fields are known to be neither framing nor unwritable.
    for (const AddedField& field : request.added) {
        put(field.name);
        put(": ");
        put(field.value);
        put("\r\n");
    }
    put(framing);
    put("\r\n");
    out.resize(static_cast<std::size_t>(p - out.data()));
}

// How the first read of parse_until goes: at once; after waiting for the socket (right after a
// request was written its answer cannot be there yet, and a read that would only fail is
// spared); or, when nothing can have been reported since the connection was last seen quiet,
// without even the reactor's own first attempt.
enum class FirstRead : std::uint8_t { Now, AfterWait, AfterQuietWrite };

// One step of reading a message: parses what the connection's buffer holds, and after a read
// takes its outcome in. Done (ec tells how it ended) or in need of another read.
enum class Step : std::uint8_t { Done, Read };

template <typename Done>
Step parse_buffered(Http1Connection& connection, ResponseParser& parser, Done& done,
                    error_code& ec) {
    auto& buffer = connection.buffer();
    ec = {};
    for (;;) {
        if (buffer.size() > 0) {
            std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more)
                return Step::Done;
            // Whatever the parser waits for the end of (a head, a chunk-size line, a trailer
            // section) is no larger than a head may be: a buffer grown past that is refused
            // here too, so that no part can grow it without end.
            if (ec && buffer.size() > max_response_head) {
                ec = bhttp::error::header_limit;
                return Step::Done;
            }
            const bool more = !ec && used > 0;
            ec = {};
            if (done())
                return Step::Done;
            if (more)
                continue;
        } else if (done()) {
            return Step::Done;
        }
        return Step::Read;
    }
}

template <typename Done>
Step take_read(Http1Connection& connection, ResponseParser& parser, Done& done,
               std::pair<error_code, std::size_t> got, error_code& ec) {
    auto [read_ec, n] = got;
    if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
        // A stream that ends before the message began is no message at all.
        if (!parser.got_some()) {
            ec = bhttp::error::partial_message;
            return Step::Done;
        }
        error_code eof;
        parser.put_eof(eof);
        ec = eof ? eof : done() ? error_code{} : error_code(bhttp::error::partial_message);
        return Step::Done;
    }
    if (read_ec) {
        ec = read_ec;
        return Step::Done;
    }
    connection.buffer().commit(n);
    return parse_buffered(connection, parser, done, ec);
}

// The read one step asks for.
asio::awaitable<std::pair<error_code, std::size_t>> read_more(Http1Connection& connection,
                                                              FirstRead first) {
    auto space = connection.buffer().prepare(read_chunk_size);
    connection.arm_read_timer();
    if (first == FirstRead::AfterQuietWrite)
        return connection.stream().read_after_write(space);
    if (first == FirstRead::AfterWait)
        return connection.stream().wait_and_read_some(space);
    return connection.stream().read_some(space);
}

// Reads from the connection into the parser until `done` says so.
template <typename Done>
asio::awaitable<error_code> parse_until(Http1Connection& connection, ResponseParser& parser,
                                        Done done, FirstRead first = FirstRead::Now) {
    error_code ec;
    for (Step step = parse_buffered(connection, parser, done, ec); step == Step::Read;
         first = FirstRead::Now) {
        // Named first: g++ 12 mishandles temporaries inside a co_await expression.
        auto read = read_more(connection, first);
        const std::pair<error_code, std::size_t> got = co_await std::move(read);
        step = take_read(connection, parser, done, got, ec);
    }
    co_return ec;
}

class Http1ResponseBody final : public http::HttpBodyStream {
  public:
    // `early` is a fault the parser met in bytes read with the head: it is reported where the
    // body's reading would have met it.
    Http1ResponseBody(std::shared_ptr<Http1Connection> connection,
                      std::unique_ptr<ResponseParser> parser, error_code early = {})
        : connection_(std::move(connection)), parser_(std::move(parser)), early_(early) {}

    ~Http1ResponseBody() override {
        if (!finished_)
            connection_->finish_exchange(false);
    }

    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        if (failed_)
            co_return make_error(failure_);
        if (finished_)
            co_return std::optional<http::BodyChunk>();
        if (early_ || (parser_->body().empty() && !parser_->is_done())) {
            error_code ec = std::exchange(early_, error_code{});
            if (!ec)
                ec = co_await parse_until(*connection_, *parser_, [this] {
                    return !parser_->body().empty() || parser_->is_done();
                });
            if (ec) {
                finished_ = true;
                connection_->finish_exchange(false);
                // A body with a declared length that the upstream cut short ends with what came:
                // the proxy sees the shortfall and reports it. Other faults are errors.
                if (ec == bhttp::error::partial_message && !parser_->chunked() &&
                    parser_->content_length())
                    co_return std::optional<http::BodyChunk>();
                failed_ = true;
                failure_ = ec == bhttp::error::partial_message
                               ? "upstream closed the connection before the body ended"
                               : ec.message();
                co_return make_error(failure_);
            }
        }
        if (!parser_->body().empty()) {
            http::BodyChunk chunk = std::move(parser_->body());
            parser_->body().clear();
            if (parser_->is_done())
                finish();
            co_return std::optional<http::BodyChunk>(std::move(chunk));
        }
        finish();
        co_return std::optional<http::BodyChunk>();
    }

    std::optional<std::uint64_t> remaining_length() const override {
        // A body that ended with trailer fields claims no length: an HTTP/1.1 client would be
        // sent it with a Content-Length, which leaves no place for them.
        if (parser_->trailers() && !parser_->trailers()->empty())
            return std::nullopt;
        if (finished_ || parser_->is_done())
            return parser_->body().size();
        if (parser_->chunked())
            return std::nullopt;
        if (auto rest = parser_->content_length_remaining())
            return *rest + parser_->body().size();
        return std::nullopt;
    }

    std::optional<http::HeaderMap> take_trailers() override {
        auto out = std::move(parser_->trailers());
        parser_->trailers().reset();
        return out;
    }

  private:
    void finish() {
        if (finished_)
            return;
        finished_ = true;
        connection_->finish_exchange(parser_->keep_alive());
    }

    std::shared_ptr<Http1Connection> connection_;
    std::unique_ptr<ResponseParser> parser_;
    error_code early_;
    bool finished_ = false;
    bool failed_ = false;
    std::string failure_;
};

}  // namespace

Http1Connection::Http1Connection(UpstreamStreamPtr stream, std::optional<SendStreamDropGuard> guard)
    : guard_(std::move(guard)), stream_(std::move(stream)) {}

Http1Connection::~Http1Connection() {
    if (stream_)
        stream_->close();
}

bool Http1Connection::is_ready() const {
    return state_ == State::Idle && stream_;
}

bool Http1Connection::is_closed() const {
    return state_ == State::Closed || !stream_;
}

bool Http1Connection::probe(bool recent) {
    if (state_ == State::Idle && stream_ && !(recent && stream_->reported_nothing()) &&
        stream_->peer_closed())
        close();
    quiet_ = !is_closed();
    return quiet_;
}

void Http1Connection::close() {
    state_ = State::Closed;
    quiet_ = false;
    disarm_read_timer();
    if (read_timer_ && read_timer_waiting_) {
        read_timer_waiting_ = false;
        read_timer_->cancel();
    }
    if (stream_)
        stream_->close();
}

void Http1Connection::arm_read_timer() {
    if (!read_idle_timeout_ || !stream_)
        return;
    // Every read moves the deadline: the coarse clock (a few milliseconds behind, on the same
    // time base) is precise enough for a limit of seconds and spares a full clock read each time.
    const auto deadline = coarse_steady_now() + *read_idle_timeout_;
    read_deadline_ = deadline;
    if (read_timer_waiting_ && read_timer_at_ <= deadline)
        return;
    start_read_timer(deadline);
}

void Http1Connection::start_read_timer(std::chrono::steady_clock::time_point at) {
    if (!read_timer_)
        read_timer_ = std::make_unique<asio::steady_timer>(stream_->get_executor());
    read_timer_at_ = at;
    read_timer_waiting_ = true;
    // Setting the instant again ends the earlier wait with operation_aborted; its handler then
    // leaves everything alone. The connection may be gone when the timer fires: the handler
    // holds it weakly.
    read_timer_->expires_at(at);
    read_timer_->async_wait([weak = weak_from_this()](const error_code& ec) {
        if (ec)
            return;
        auto self = weak.lock();
        if (!self)
            return;
        self->read_timer_waiting_ = false;
        if (!self->read_deadline_ || self->is_closed())
            return;
        if (std::chrono::steady_clock::now() >= *self->read_deadline_)
            self->close();
        else
            self->start_read_timer(*self->read_deadline_);
    });
}

void Http1Connection::disarm_read_timer() {
    read_deadline_.reset();
}

void Http1Connection::finish_exchange(bool reusable) {
    quiet_ = false;
    disarm_read_timer();
    const bool keep = state_ == State::Busy && reusable && buffer_.size() == 0;
    // Between exchanges no wait may stay pending on a loop that is to end: it would keep a
    // caller's event loop running (a one-shot fetch would not return before the idle limit).
    // On a loop that runs on, the wait stays: with no deadline recorded it ends quietly.
    if (read_timer_ && read_timer_waiting_ && !(keep && loop_outlives_)) {
        read_timer_waiting_ = false;
        read_timer_->cancel();
    }
    if (keep) {
        state_ = State::Idle;
        return;
    }
    close();
}

asio::awaitable<UpstreamResult<UpstreamResponse>> Http1Connection::send(UpstreamRequest& request) {
    // Whether nothing came in since the probe that handed this connection out: the caller
    // sends right after it, and a suspension before the request is out clears it below.
    bool quiet = std::exchange(quiet_, false);
    if (state_ != State::Idle || !stream_)
        co_return bad_gateway("connection was not ready");
    state_ = State::Busy;
    auto self = shared_from_this();

    // Framing comes from the body. The head is written into the connection's own room, kept
    // from exchange to exchange (one exchange at a time uses it).
    std::string& head = head_;
    head.clear();
    std::optional<std::uint64_t> length = request.body.remaining_length();
    const bool streamed = request.body.kind() == http::HttpBody::Kind::Stream;
    std::string framing;
    bool chunked = false;
    // HTTP/1.0 has no chunked coding: a body of unknown length ends where the sending side of
    // the connection closes.
    bool close_delimited = false;
    if (request.body.is_empty()) {
        if (method_expects_body(request.method))
            framing = "content-length: 0\r\n";
    } else if (length) {
        framing = fmt::format("content-length: {}\r\n", *length);
    } else if (request.http10) {
        close_delimited = true;
    } else {
        framing = "transfer-encoding: chunked\r\n";
        chunked = true;
    }
    put_head(head, request, framing);

    error_code ec;
    if (!streamed) {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
        std::size_t n = 1;
        if (const std::string* whole = request.body.buffer(); whole && !whole->empty()) {
            buffers[1] = asio::buffer(*whole);
            n = 2;
            request.body_started = true;
        }
        // Nearly always the socket takes the whole request at once: no awaited write is made
        // then. What it did not take is written by one that waits.
        std::size_t total = 0;
        for (std::size_t i = 0; i < n; ++i)
            total += buffers[i].size();
        std::size_t taken =
            stream_->write_now(std::span<const asio::const_buffer>(buffers.data(), n), ec);
        if (!ec && taken < total) {
            std::size_t first = 0;
            while (taken >= buffers[first].size()) {
                taken -= buffers[first].size();
                ++first;
            }
            buffers[first] += taken;
            ec = co_await stream_->write(
                std::span<const asio::const_buffer>(buffers.data() + first, n - first));
        }
        quiet = quiet && stream_ && !stream_->last_write_waited();
    } else {
        quiet = false;  // reading the body may let the loop run
        bool head_sent = false;
        for (;;) {
            auto chunk = co_await request.body.next_chunk();
            request.body_started = true;
            if (!chunk) {
                close();
                co_return tl::unexpected(UpstreamError::client_body(chunk.error().message()));
            }
            std::array<asio::const_buffer, 4> buffers;
            std::size_t n = 0;
            std::string size_line;
            std::string last;
            if (!head_sent)
                buffers[n++] = asio::buffer(head);
            if (!*chunk) {
                if (chunked) {
                    last = "0\r\n";
                    if (auto trailers = request.body.take_trailers()) {
                        for (const http::HeaderField& field : *trailers) {
                            if (http::is_writable_header_value(field.value) &&
                                http::forwardable_request_trailer(field.name))
                                last.append(field.name)
                                    .append(": ")
                                    .append(field.value)
                                    .append("\r\n");
                        }
                    }
                    last.append("\r\n");
                    buffers[n++] = asio::buffer(last);
                }
                if (n > 0)
                    ec = co_await stream_->write(
                        std::span<const asio::const_buffer>(buffers.data(), n));
                if (!ec && close_delimited)
                    ec = co_await stream_->shutdown_send();
                break;
            }
            if (chunked) {
                size_line = fmt::format("{:x}\r\n", (*chunk)->size());
                buffers[n++] = asio::buffer(size_line);
            }
            buffers[n++] = asio::buffer(**chunk);
            if (chunked)
                buffers[n++] = asio::buffer("\r\n", 2);
            ec = co_await stream_->write(std::span<const asio::const_buffer>(buffers.data(), n));
            head_sent = true;
            if (ec)
                break;
        }
    }
    if (ec) {
        close();
        co_return bad_gateway(ec.message());
    }

    // The response head; interim answers other than 101 are passed over.
    const bool upgrade_asked = request.headers.contains("upgrade");
    for (;;) {
        std::unique_ptr<ResponseParser> parser = std::move(spare_parser_);
        if (parser) {
            std::destroy_at(parser.get());
            std::construct_at(parser.get());
        } else {
            parser = std::make_unique<ResponseParser>();
        }
        if (request.method == "HEAD")
            parser->skip(true);
        if (request.drop_connection_fields)
            parser->drop_connection_fields();
        FirstRead first = buffer_.size() > 0 ? FirstRead::Now
                          : quiet            ? FirstRead::AfterQuietWrite
                                             : FirstRead::AfterWait;
        quiet = false;  // an interim answer's successor is read as usual
        // The head is read here rather than through parse_until: no coroutine of its own.
        auto head_done = [&] { return parser->is_header_done(); };
        for (Step step = parse_buffered(*this, *parser, head_done, ec); step == Step::Read;
             first = FirstRead::Now) {
            auto read = read_more(*this, first);
            const std::pair<error_code, std::size_t> got = co_await std::move(read);
            step = take_read(*this, *parser, head_done, got, ec);
        }
        if (ec) {
            close();
            if (ec == bhttp::error::partial_message)
                co_return bad_gateway("connection closed before message completed");
            co_return bad_gateway(ec.message());
        }
        const unsigned status = parser->status();
        if (status == 101 && !switches_to_asked(request.headers, parser->headers())) {
            // After a 101 the connection no longer speaks HTTP: no other head follows it, and a
            // switch the request did not ask for (or to a protocol it did not name) cannot be
            // relayed.
            close();
            co_return bad_gateway(upgrade_asked ? "switched to a protocol that was not asked for"
                                                : "switched protocols without an upgrade request");
        }
        if (status == 101) {
            UpstreamResponse response;
            response.status = 101;
            response.headers = std::move(parser->headers());
            response.connection_fields_dropped = parser->drops_connection_fields();
            response.connection_tokens = std::move(parser->connection_tokens());
            auto& buffer = buffer_;
            std::string leftover(static_cast<const char*>(buffer.data().data()), buffer.size());
            buffer.consume(buffer.size());
            state_ = State::Closed;
            response.upgraded =
                std::make_unique<UpgradedStream>(std::move(stream_), std::move(leftover));
            co_return response;
        }
        if (status >= 100 && status < 200) {
            // Its (empty) body is done with the head; the real response follows.
            continue;
        }
        // Body bytes that came with the head are parsed now: a body that is all here needs
        // no stream.
        error_code early;
        while (!parser->is_done() && buffer_.size() > 0) {
            const std::size_t used = parser->put(buffer_.data(), early);
            buffer_.consume(used);
            if (early == bhttp::error::need_more) {
                early = {};
                break;
            }
            if (early) {
                // Nothing of this body has gone anywhere yet: the answer is the back end's
                // fault, not a response that ends early.
                close();
                co_return bad_gateway(early.message());
            }
            if (used == 0)
                break;
        }
        UpstreamResponse response;
        response.status = static_cast<std::uint16_t>(status);
        response.headers = std::move(parser->headers());
        response.connection_fields_dropped = parser->drops_connection_fields();
        response.connection_tokens = std::move(parser->connection_tokens());
        if (!early && parser->is_done() && (parser->body().empty() || !parser->trailers())) {
            // The whole answer came with its head: its body goes on as the bytes it is, and the
            // connection is free for the next exchange at once. A head that announced a body the
            // answer may not have (to HEAD, a 204 or a 304) leaves the connection: bytes of that
            // body that come later would be read as the answer to the next request.
            if (!parser->body().empty())
                response.body = http::HttpBody::from_buffer(std::move(parser->body()));
            const bool bodiless = request.method == "HEAD" || status == 204 || status == 304;
            // After a 2xx to CONNECT the backend takes the connection for a tunnel.
            const bool tunnel = request.method == "CONNECT" && status / 100 == 2;
            finish_exchange(parser->keep_alive() && !tunnel &&
                            !(bodiless && parser->announces_body()));
            spare_parser_ = std::move(parser);
        } else {
            response.body = http::HttpBody::from_stream(
                std::make_unique<Http1ResponseBody>(self, std::move(parser), early));
        }
        co_return response;
    }
}

std::optional<std::chrono::steady_clock::duration> host_read_idle_timeout(
    const core::LayeredConfiguration& configuration) {
    constexpr auto fallback = std::chrono::seconds(300);
    for (const auto* entry : core::collect_directive_entries(configuration, "http")) {
        if (!entry->children)
            continue;
        const auto* entries = entry->children->find("timeout");
        if (!entries || entries->empty() || entries->front().args.empty())
            continue;
        const auto& v = entries->front().args.front();
        if (const bool* b = v.as_boolean())
            return *b ? std::optional<std::chrono::steady_clock::duration>(fallback) : std::nullopt;
        if (const auto* n = v.as_number(); n && *n >= 0)
            return std::chrono::seconds(std::min<std::int64_t>(*n, 100LL * 365 * 86400));
        if (const auto* t = v.as_string())
            if (auto d = core::parse_duration(*t))
                return std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d);
        return fallback;
    }
    return fallback;
}

}  // namespace tarvex::http_client
