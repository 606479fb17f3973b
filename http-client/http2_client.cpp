/*
 * Multiplexes requests over one upstream stream, with nghttp2 doing the framing and coroutines the
 * input and output. send() submits a request and waits for its head; read_loop feeds received
 * bytes to the session, whose callbacks fill the StreamState concerned and wake its waiter. Queued
 * frames leave through write_loop, which schedule_flush starts when none is running. Request
 * bodies pass from pump_body through `pending` to read_request_body, response bodies from
 * on_data_chunk through `data` to Http2ResponseBody. Nothing here locks: session, stream map and
 * states rely on running on one thread. Receive windows reopen by hand, as bytes are read or
 * discarded.
 */
#include "http-client/http2_client.hpp"

#include <nghttp2/nghttp2.h>

#include <deque>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "types/http/trailer_fields.hpp"

namespace tarvex::http_client {

namespace asio = boost::asio;

// A one-shot wake-up for a coroutine of the same thread: wait() until notify().
class Waker {
  public:
    explicit Waker(asio::any_io_executor executor) : timer_(std::move(executor)) {
        // The timer never runs out by itself, so a wait ends through the cancel in notify().
        timer_.expires_at(asio::steady_timer::time_point::max());
    }
    asio::awaitable<void> wait() {
        // A notify() that came before the wait is kept in the flag and used up here; without it
        // that wake-up would be lost, as cancelling a timer nobody waits on does nothing. Several
        // notifies merge into one, so callers test their condition again in a loop.
        if (notified_) {
            notified_ = false;
            co_return;
        }
        auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        notified_ = false;
    }
    void notify() {
        notified_ = true;
        timer_.cancel();
    }

  private:
    asio::steady_timer timer_;
    bool notified_ = false;
};

// What the session callbacks, send(), the body pump and the response body share about one stream.
// The connection's map drops its reference when the stream closes; the others keep theirs, so
// buffered data and the error can still be read afterwards.
struct Http2Connection::StreamState {
    explicit StreamState(asio::any_io_executor executor) : waker(executor), body_waker(executor) {}
    std::int32_t id = -1;
    unsigned status = 0;
    http::HeaderMap headers;
    std::optional<http::HeaderMap> trailers;
    // Also decides where on_header files a field: into `headers` before it is set, into `trailers`
    // after.
    bool head_done = false;
    // Received chunks not yet read. Their bytes count against the receive windows until consumed()
    // reports them.
    std::deque<std::string> data;
    bool ended = false;   // the response's END_STREAM arrived
    bool closed = false;  // the stream is gone
    std::optional<std::string> error;
    bool client_body_failed = false;  // `error` is the client's: its request body failed
    // Nobody reads the response body any more: what still comes for it is consumed at once.
    bool abandoned = false;
    Waker waker;  // response side
    // Request side.
    std::string pending;  // body bytes waiting for a DATA frame
    // Offset of the first unsent byte in `pending`. Sending moves it instead of shifting the
    // string; both are reset once everything was taken. With 100 bytes pending and 40 sent it is
    // 40, and 60 remain.
    std::size_t pending_at = 0;
    bool body_done = false;  // no more body bytes
    // Set when nghttp2 asked for body bytes and got none: it will not ask again for this stream
    // until nghttp2_session_resume_data is called, which pump_body does.
    bool body_deferred = false;
    std::optional<http::HeaderMap> request_trailers;
    Waker body_waker;  // the pump waits here for room
};

namespace {

// Unsent request bytes above which the pump stops reading the client, 262144. The test comes
// before a read, so the buffer can pass this mark by one chunk.
constexpr std::size_t pump_high_water = 256 * 1024;

Http2Connection* connection_of(void* user) {
    return static_cast<Http2Connection*>(user);
}

// Returns a counted reference, so a callback may erase the map entry and go on using the state.
// Null for a stream that is already gone and for frames of the connection itself, which carry
// stream id 0.
std::shared_ptr<Http2Connection::StreamState> find_stream(Http2Connection* c, std::int32_t id) {
    auto it = c->streams().find(id);
    return it == c->streams().end() ? nullptr : it->second;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS)
        return 0;
    auto state = find_stream(connection_of(user), frame->hd.stream_id);
    if (!state)
        return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
        unsigned status = 0;
        // Builds the number digit by digit: "204" gives 2, then 20, then 204.
        for (char c : v)
            status = status * 10 + static_cast<unsigned>(c - '0');
        state->status = status;
        return 0;
    }
    if (!n.empty() && n.front() == ':')
        return 0;
    if (state->head_done) {
        if (!state->trailers)
            state->trailers.emplace();
        state->trailers->append(std::string(n), std::string(v));
    } else {
        state->headers.append(std::string(n), std::string(v));
    }
    return 0;
}

// Runs after on_header has seen every field of the same frame, so a HEADERS frame arriving here
// means its field block is complete.
int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto state = find_stream(connection_of(user), frame->hd.stream_id);
    if (!state)
        return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !state->head_done) {
        // `head_done` stays false, so the fields of the next HEADERS frame go to `headers` again
        // and not to the trailers. A 103 followed by a 200 thus yields just the fields of the 200.
        if (state->status >= 100 && state->status < 200) {
            // An interim answer: the final head follows.
            state->headers.clear();
            state->status = 0;
            return 0;
        }
        state->head_done = true;
        state->waker.notify();
    }
    // Not an else branch: a response without a body has END_STREAM on its head, and both flags are
    // then set in this one call.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        state->ended = true;
        state->waker.notify();
    }
    return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                  const std::uint8_t* data, std::size_t len, void* user) {
    auto state = find_stream(connection_of(user), stream_id);
    if (!state)
        return 0;
    if (state->abandoned) {
        // The connection's window is given back for it as for bytes that were read: the read
        // loop sends the window update after this round.
        nghttp2_session_consume(session, stream_id, len);
        return 0;
    }
    // Not consumed here: the window stays reduced until the reader takes the chunk, which is what
    // slows down an upstream that sends faster than the client reads.
    state->data.emplace_back(reinterpret_cast<const char*>(data), len);
    state->waker.notify();
    return 0;
}

// Last callback for a stream. A response that had ended keeps no error, whatever the code says;
// otherwise the reader gets the code's name as the reason. Both sides are woken, since the pump
// may be waiting for room that will never come.
int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                    void* user) {
    Http2Connection* c = connection_of(user);
    auto state = find_stream(c, stream_id);
    if (!state)
        return 0;
    state->closed = true;
    if (!state->ended && !state->error)
        state->error =
            fmt::format("stream closed by the upstream: {}", nghttp2_http2_strerror(error_code));
    state->waker.notify();
    state->body_waker.notify();
    c->streams().erase(stream_id);
    return 0;
}

// Called by nghttp2 while write_loop collects frames. It copies up to `length` unsent bytes,
// defers when the pump has not delivered yet, and reports the end once `body_done` is set and
// everything was sent.
ssize_t read_request_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                          void* user) {
    auto state = find_stream(connection_of(user), stream_id);
    if (!state)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t available = state->pending.size() - state->pending_at;
    if (available == 0) {
        if (!state->body_done) {
            state->body_deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // With trailers the last DATA frame must not end the stream; the trailer HEADERS frame
        // submitted here carries END_STREAM in its place. The name and value pointers need to last
        // just for the submit call, which copies them.
        if (state->request_trailers) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            std::vector<nghttp2_nv> nva;
            for (const auto& f : *state->request_trailers) {
                nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())),
                               f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
            }
            nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
        }
        return 0;
    }
    std::size_t n = std::min(length, available);
    std::memcpy(buf, state->pending.data() + state->pending_at, n);
    state->pending_at += n;
    if (state->pending_at == state->pending.size()) {
        state->pending.clear();
        state->pending_at = 0;
    }
    // Room was made. The pump checks the amount itself and waits again if too much is still
    // unsent.
    state->body_waker.notify();
    return static_cast<ssize_t>(n);
}

// True for a field that must not be forwarded. `host` goes because :authority carries it, and `te`
// may stay with the value "trailers" alone.
bool connection_specific(std::string_view name, std::string_view value) {
    if (name == "host")
        return true;
    if (name == "te")
        return !http::iequals(value, "trailers");
    return http::is_connection_specific_field(name) || name == "host";
}

// Reads one response body out of the shared state. It holds the connection too, so the session
// outlives the body even when the pool has let go of it.
class Http2ResponseBody final : public http::HttpBodyStream {
  public:
    Http2ResponseBody(std::shared_ptr<Http2Connection> connection,
                      std::shared_ptr<Http2Connection::StreamState> state)
        : connection_(std::move(connection)), state_(std::move(state)) {}
    ~Http2ResponseBody() override {
        // Bytes that came and were never read still count against the connection's window:
        // they are given back, or every abandoned body would shrink it for good, until the
        // upstream sends nothing more on the connection.
        state_->abandoned = true;
        std::size_t unread = 0;
        for (const std::string& chunk : state_->data)
            unread += chunk.size();
        state_->data.clear();
        if (unread > 0)
            connection_->consumed(state_->id, unread);
        // A stream still open whose end was not read is cancelled, so the upstream stops sending.
        // After a full read it is left alone, as the request body may still be going out.
        if (!finished_ && !state_->closed)
            connection_->reset_stream(state_->id);
    }

    // The order of the tests matters: buffered chunks come first, then the normal end, then the
    // error. Bytes that arrived before a reset are therefore still delivered, and the failure
    // shows up on the call after them.
    asio::awaitable<Result<std::optional<http::BodyChunk>>> next_chunk() override {
        for (;;) {
            if (!state_->data.empty()) {
                http::BodyChunk chunk = std::move(state_->data.front());
                state_->data.pop_front();
                // Also once the stream has closed: the connection's window counts these bytes
                // until they are reported read.
                connection_->consumed(state_->id, chunk.size());
                if (chunk.empty())
                    continue;
                co_return std::optional<http::BodyChunk>(std::move(chunk));
            }
            if (state_->ended) {
                finished_ = true;
                co_return std::optional<http::BodyChunk>();
            }
            if (state_->error || state_->closed) {
                finished_ = true;
                co_return make_error(state_->error.value_or("stream closed"));
            }
            co_await state_->waker.wait();
        }
    }
    // The length is known just at the end, as 0; before that the size is reported as unknown, even
    // if the head had a content-length.
    std::optional<std::uint64_t> remaining_length() const override {
        if (state_->ended && state_->data.empty())
            return 0;
        return std::nullopt;
    }
    std::optional<http::HeaderMap> take_trailers() override {
        auto out = std::move(state_->trailers);
        // A moved-from optional still holds a value, so without the reset a second call would
        // return an empty map instead of nothing.
        state_->trailers.reset();
        return out;
    }

  private:
    std::shared_ptr<Http2Connection> connection_;
    std::shared_ptr<Http2Connection::StreamState> state_;
    bool finished_ = false;
};

}  // namespace

// Sets up the client session and queues SETTINGS; nothing is sent until handshake() writes it. The
// session keeps `this` as a raw pointer for its callbacks, so the object must stay at its address.
Http2Connection::Http2Connection(UpstreamStreamPtr stream, std::optional<SendStreamDropGuard> guard)
    : guard_(std::move(guard)), stream_(std::move(stream)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Turns off nghttp2's own window updates: from here on every received DATA byte has to be
    // reported through nghttp2_session_consume, or the windows run dry.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_peer_max_concurrent_streams(option, h2_streams_before_settings);
    nghttp2_option_set_max_send_header_block_length(option, 65536);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, h2_initial_stream_window},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, h2_max_frame_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, h2_max_header_list_size},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream 0 stands for the whole connection. Its window is separate from the per-stream size in
    // SETTINGS and has to be raised by its own call.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(h2_initial_connection_window));
}

// The loops, the pumps and the response bodies each hold a shared pointer, so none of them can
// still be using the session when it is deleted.
Http2Connection::~Http2Connection() {
    if (stream_)
        stream_->close();
    nghttp2_session_del(session_);
}

// Writes the queued opening bytes directly rather than through write_loop, and starts read_loop
// after that, so no second write can overlap this one. If the write fails, the last reference goes
// and the destructor closes the stream.
asio::awaitable<UpstreamResult<std::shared_ptr<Http2Connection>>> Http2Connection::handshake(
    UpstreamStreamPtr stream, std::optional<SendStreamDropGuard> guard) {
    auto connection = std::make_shared<Http2Connection>(std::move(stream), std::move(guard));
    // The preface and SETTINGS go out before the connection is handed over.
    std::string out;
    for (;;) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(connection->session_, &data);
        if (n <= 0)
            break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    error_code ec = co_await connection->stream_->write(out);
    if (ec)
        co_return upstream_error(UpstreamError::Kind::HttpClient,
                                 "connection preface: " + ec.message());
    asio::co_spawn(connection->stream_->get_executor(), connection->read_loop(connection),
                   asio::detached);
    co_return connection;
}

// Requests already under way do not count against readiness. nghttp2 refuses new ones after a
// GOAWAY or when the stream ids are used up.
bool Http2Connection::is_ready() const {
    return !closed_ && nghttp2_session_check_request_allowed(session_) != 0;
}

void Http2Connection::close() {
    if (closed_)
        return;
    // Set before the rest, so that calls to close(), consumed(), reset_stream() or
    // schedule_flush() made from now on return at once.
    closed_ = true;
    if (stream_)
        stream_->close();
    fail_all("upstream connection closed");
}

// Ends each open stream with `reason`, except that a fully received response keeps no error and
// can still be read. Waking a waiter just cancels its timer; the coroutine resumes later, so the
// map does not change during the loop.
void Http2Connection::fail_all(const std::string& reason) {
    for (auto& [id, state] : streams_) {
        if (!state->ended && !state->error)
            state->error = reason;
        state->closed = true;
        state->waker.notify();
        state->body_waker.notify();
    }
    streams_.clear();
}

// Keeps at most one write_loop running. If one is already running, it needs no signal: it asks the
// session for more frames after each write and so finds what was queued meanwhile.
void Http2Connection::schedule_flush() {
    if (writing_ || closed_)
        return;
    if (nghttp2_session_want_write(session_) == 0)
        return;
    writing_ = true;
    asio::co_spawn(stream_->get_executor(), write_loop(shared_from_this()), asio::detached);
}

void Http2Connection::consumed(std::int32_t stream_id, std::size_t bytes) {
    if (closed_)
        return;
    nghttp2_session_consume(session_, stream_id, bytes);
    schedule_flush();
}

void Http2Connection::reset_stream(std::int32_t stream_id) {
    if (closed_)
        return;
    // This queues the frame; the state stays in `streams_` until the reset has gone out and
    // on_stream_close runs.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    schedule_flush();
}

// `self` keeps the connection alive while the loop runs.
asio::awaitable<void> Http2Connection::write_loop(
    [[maybe_unused]] std::shared_ptr<Http2Connection> self) {
    for (;;) {
        out_.clear();
        // Gathers small frames into one write. The limit is tested before each addition, so 60000
        // bytes plus a 16393-byte frame make 76393 and end the round. The copy is needed because
        // nghttp2's pointer is valid just until the next mem_send.
        while (out_.size() < 65536) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                writing_ = false;
                close();
                co_return;
            }
            if (n == 0)
                break;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (out_.empty() || closed_)
            break;
        error_code ec = co_await stream_->write(out_);
        if (ec) {
            writing_ = false;
            close();
            co_return;
        }
    }
    writing_ = false;
    // A session that wants neither to read nor to write is over, for instance after a GOAWAY once
    // its last stream has ended. read_loop makes the same test but leaves the close to this place
    // while a write is running, so the last frames are not cut off.
    if (!closed_ && nghttp2_session_want_read(session_) == 0 &&
        nghttp2_session_want_write(session_) == 0)
        close();
}

asio::awaitable<void> Http2Connection::read_loop(
    [[maybe_unused]] std::shared_ptr<Http2Connection> self) {
    std::vector<char> buffer(65536);
    while (!closed_) {
        auto [ec, n] = co_await stream_->read_some(asio::buffer(buffer));
        if (ec || n == 0) {
            close();
            break;
        }
        // All receive callbacks run inside this call. A negative result means the session cannot
        // go on, so the whole connection is closed.
        ssize_t used = nghttp2_session_mem_recv(
            session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
        if (used < 0) {
            close();
            break;
        }
        // Receiving can queue frames of its own, such as SETTINGS and PING acknowledgements or
        // window updates for discarded data.
        schedule_flush();
        if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0 &&
            !writing_) {
            close();
            break;
        }
    }
}

// Moves the client's body into `pending` chunk by chunk. The stream can close during any wait, so
// `closed` is tested again after each one before the state or the session is touched.
asio::awaitable<void> Http2Connection::pump_body(
    [[maybe_unused]] std::shared_ptr<Http2Connection> self, std::shared_ptr<StreamState> state,
    http::HttpBody body) {
    for (;;) {
        while (!state->closed && state->pending.size() - state->pending_at > pump_high_water)
            co_await state->body_waker.wait();
        if (state->closed)
            co_return;
        auto chunk = co_await body.next_chunk();
        if (state->closed)
            co_return;
        if (!chunk) {
            // Marks the failure as the client's, so that send() reports a client body error and
            // not a bad gateway. An error already recorded came first and is kept.
            if (!state->error) {
                state->error = chunk.error().message();
                state->client_body_failed = true;
                state->waker.notify();
            }
            reset_stream(state->id);
            co_return;
        }
        if (!*chunk) {
            // The end and the trailers are set with no suspension between them, so
            // read_request_body cannot see `body_done` while the trailers are still missing.
            state->body_done = true;
            state->request_trailers = body.take_trailers();
            if (state->request_trailers)
                http::drop_head_only_trailers(*state->request_trailers);
        } else {
            state->pending.append(**chunk);
        }
        if (state->body_deferred) {
            state->body_deferred = false;
            nghttp2_session_resume_data(session_, state->id);
        }
        schedule_flush();
        if (state->body_done)
            co_return;
    }
}

// Submits the request and returns once the final head is in; the body streams on afterwards. Up to
// the submit there is no suspension, so the readiness tested first still holds then.
asio::awaitable<UpstreamResult<UpstreamResponse>> Http2Connection::send(UpstreamRequest& request) {
    auto self = shared_from_this();
    if (!is_ready())
        co_return upstream_error(UpstreamError::Kind::SendRequestFailed,
                                 "Bad gateway: connection was not ready");
    std::string authority = request.authority;
    if (auto host = request.headers.find("host"); host && authority.empty())
        authority = std::string(*host);
    // Holds bare pointers into strings. Everything added must stay alive and unmoved until
    // nghttp2_submit_request has copied it.
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view n, std::string_view v) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                       v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":method", request.method);
    add(":scheme", request.scheme);
    add(":authority", authority);
    add(":path", request.target);
    // HTTP/2 field names are lower case; names as the client wrote them are lowered once here.
    std::vector<std::string> lowered;
    // All names are lowered before any pointer to them is taken, so the vector no longer grows
    // when add() runs.
    lowered.reserve(request.headers.size());
    for (const http::HeaderField& field : request.headers) {
        if (!http::has_ascii_upper(field.name))
            continue;
        std::string name = field.name;
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        lowered.push_back(std::move(name));
    }
    std::size_t next_lowered = 0;
    for (const http::HeaderField& field : request.headers) {
        std::string_view name = field.name;
        // Takes the lowered names in the order they were stored: for Accept, x-id, Cookie the list
        // is accept, cookie, and x-id takes none. The index must move before a field can be
        // skipped, or later names would be mismatched.
        if (http::has_ascii_upper(name))
            name = lowered[next_lowered++];
        if (connection_specific(name, field.value) || name == "content-length" ||
            !http::is_writable_header_value(field.value))
            continue;
        add(name, field.value);
    }
    for (const AddedField& field : request.added) {
        if (connection_specific(field.name, field.value) || field.name == "content-length" ||
            !http::is_writable_header_value(field.value))
            continue;
        add(field.name, field.value);
    }
    // The client's content-length was dropped above; this one comes from the body itself and is
    // left out when the length is unknown or the body is empty.
    if (auto length = request.body.remaining_length(); length && !request.body.is_empty()) {
        // Lives beyond this block because `nva` points into it. Sharing it across the thread works
        // since nothing suspends before the submit.
        static thread_local std::string length_text;
        length_text = std::to_string(*length);
        add("content-length", length_text);
    }
    auto state = std::make_shared<StreamState>(stream_->get_executor());
    nghttp2_data_provider provider{};
    provider.read_callback = read_request_body;
    const bool has_body = !request.body.is_empty();
    // Without a provider the request's HEADERS frame ends the stream at once. The body callback is
    // not run here but later, from mem_send, when the state is already in the map.
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                             has_body ? &provider : nullptr, nullptr);
    if (id < 0)
        co_return upstream_error(UpstreamError::Kind::SendRequestFailed,
                                 fmt::format("Bad gateway: {}", nghttp2_strerror(id)));
    state->id = id;
    streams_.emplace(id, state);
    if (has_body) {
        request.body_started = true;
        // A body held whole in memory needs no pump: it is placed in `pending` as already
        // complete, whatever its size.
        if (const std::string* whole = request.body.buffer()) {
            state->pending = *whole;
            state->body_done = true;
            request.body = {};
        } else {
            asio::co_spawn(stream_->get_executor(), pump_body(self, state, std::move(request.body)),
                           asio::detached);
        }
    }
    schedule_flush();
    {
        // A send given up while it waits for the head (the caller's time-out ends the wait)
        // lets its stream go: reset, and what came for it given back to the window. Left open,
        // the stream kept one of the server's concurrent streams and took the window of a late
        // answer nobody reads, on a connection the pool goes on handing out.
        struct GivenUp {
            Http2Connection& connection;
            StreamState& state;
            bool waiting = true;
            ~GivenUp() {
                if (!waiting)
                    return;
                state.abandoned = true;
                std::size_t unread = 0;
                for (const std::string& chunk : state.data)
                    unread += chunk.size();
                state.data.clear();
                if (unread > 0)
                    connection.consumed(state.id, unread);
                if (!state.closed)
                    connection.reset_stream(state.id);
            }
        } given_up{*this, *state};
        // The waker is also notified for data and for the end, so the conditions are tested again
        // after each wake-up.
        while (!state->head_done && !state->error && !state->closed)
            co_await state->waker.wait();
        given_up.waiting = false;
    }
    // A head that arrived wins over a later error, which then reaches the caller through the body
    // stream.
    if (!state->head_done && state->client_body_failed)
        co_return tl::unexpected(UpstreamError::client_body(*state->error));
    if (!state->head_done)
        co_return upstream_error(UpstreamError::Kind::SendRequestFailed,
                                 "Bad gateway: " + state->error.value_or("stream closed"));
    UpstreamResponse response;
    response.status = static_cast<std::uint16_t>(state->status);
    response.headers = std::move(state->headers);
    // A response that is complete with its head, such as a 204, gets no body stream. If data or
    // trailers are waiting, a stream is made even though the response has ended.
    if (state->ended && state->data.empty() && !state->trailers) {
        // Nothing follows the head.
    } else {
        response.body =
            http::HttpBody::from_stream(std::make_unique<Http2ResponseBody>(self, state));
    }
    co_return response;
}

}  // namespace tarvex::http_client
