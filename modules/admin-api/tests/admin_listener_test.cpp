/*
 * Runs a real admin listener on loopback TCP and checks the bytes it answers and the metrics it
 * emits. `Listener` runs the io_context on a thread of its own, while the test thread plays the
 * client with blocking calls, through `exchange` or a socket it opens itself. The port is known
 * once the constructor returns, and recorded events pass between the threads under the sink's
 * mutex. The destructor cancels the token, drops the work guard and joins the thread. The tests of
 * the response head and the bind message call those functions directly, without a socket.
 */
#include "modules/admin-api/admin_listener.hpp"

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/reload_status.hpp"

namespace tarvex::admin_api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Records what reaches it.
class RecordingSink : public observability::ObservabilitySink {
  public:
    // Events may arrive on the listener's thread while a test reads them, so this and `metrics`
    // take the same mutex.
    void emit(observability::ObservabilityEvent event) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // The event is copied, as others may share it. Locking is left to `emit`, because one thread
    // must not lock a std::mutex twice.
    void emit_shared(observability::SharedObservabilityEvent event) override { emit(*event); }
    bool wants_traces() const override { return false; }
    bool wants_logs() const override { return true; }

    // Returns pointers into `events`. They hold only until the next event arrives, since push_back
    // may move the vector's storage, so look at them before sending another request. Events that
    // are not metrics give a null `m` and are passed over.
    std::vector<const observability::MetricEvent*> metrics(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<const observability::MetricEvent*> out;
        for (const auto& e : events) {
            if (auto m = e.get<observability::MetricEvent>(); m && m->name == name)
                out.push_back(m);
        }
        return out;
    }

    std::mutex mutex;
    std::vector<observability::ObservabilityEvent> events;
};

// One listener on a port the system chooses, served by a thread of its own.
class Listener {
  public:
    explicit Listener(AdminApiConfig settings = {}, ListenerOptions options = {}) {
        // Port 0 asks the system for a free port. A listen address the caller put in `settings` is
        // replaced here.
        settings.listen = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
        sink = std::make_shared<RecordingSink>();
        ListenerHandles handles;
        handles.settings = std::make_shared<const AdminApiConfig>(settings);
        handles.configuration = std::make_shared<const core::ServerConfiguration>();
        handles.emitter = std::make_shared<const observability::ObservabilityEmitter>(
            std::vector<std::shared_ptr<observability::ObservabilitySink>>{sink}, std::nullopt);
        handles.token = token;
        handles.options = options;
        std::promise<std::optional<tcp::endpoint>> bound;
        // The callback refers to a local promise, so the constructor must not return before it has
        // run; the wait on the future sees to that. An empty endpoint means that the bind failed.
        handles.on_bound = [&bound](std::optional<tcp::endpoint> e) { bound.set_value(e); };
        spawn_admin_listener(io.get_executor(), std::move(handles));
        // The wait below has to come after this: work queued on the io_context does not start
        // until a thread runs it.
        thread = std::thread([this] { io.run(); });
        auto endpoint = bound.get_future().get();
        // Port 0 marks a failed bind, as a bound listener has a port above 0.
        port = endpoint ? endpoint->port() : 0;
    }
    ~Listener() {
        // The order matters. Cancelling tells the listener to stop, dropping the work guard lets
        // io.run() return once nothing is pending, and only then can the join finish. With the
        // guard still held the join would wait for good.
        token->cancel();
        work.reset();
        thread.join();
    }

    // Declared before the work guard and the thread, which both use it, so that it is destroyed
    // after them.
    asio::io_context io;
    // Keeps io.run() going while the listener has nothing pending. It is optional so that the
    // destructor can drop it before the join.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    // A test may cancel this itself; the destructor then cancels it a second time.
    std::shared_ptr<core::CancellationToken> token = core::CancellationToken::create();
    std::shared_ptr<RecordingSink> sink;
    std::thread thread;
    unsigned short port = 0;
};

// Sends `text` and reads until the server closes the connection.
std::string exchange(unsigned short port, std::string_view text) {
    // Only blocking calls are used on this socket, so the io_context is never run.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(socket, asio::buffer(text));
    std::string out;
    // The read ends when the connection does, which asio reports as an error. Taking the code here
    // keeps it from being thrown, and `out` keeps what arrived before it. If the request leaves
    // the connection open, the call returns only after the listener drops it as idle.
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
}

// Three requests go out in one write, and the answers come back on the same connection. The last
// one asks for the close that lets `exchange` return.
TEST(AdminListener, ServesClosesAndCountsRequests) {
    Listener listener;
    ASSERT_NE(listener.port, 0);
    auto answer =
        exchange(listener.port,
                 "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                 "GET /status?x HTTP/1.1\r\nHost: localhost\r\n\r\n"
                 "TRACE /health/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(answer.find("\"uptime_sec\""), std::string::npos);
    EXPECT_NE(answer.find("HTTP/1.1 404 Not Found"), std::string::npos);
    // Metrics for every request but /health, with the method label and path.
    auto counts = listener.sink->metrics("tarvex.admin.request.count");
    // GET /health is left out of the count, while TRACE /health/ is in it: the trailing slash
    // makes it another path, which is also why it gets the 404.
    ASSERT_EQ(counts.size(), 2u);
    ASSERT_EQ(listener.sink->metrics("tarvex.admin.request.duration").size(), 2u);
    auto text = [](const observability::Attribute& a) {
        return std::string(*observability::attribute_text(a.value));
    };
    EXPECT_EQ(text(counts[0]->attributes[0]), "GET");
    // Attributes are read by position: method, path, status. The query is cut off, so /status?x is
    // reported as /status.
    EXPECT_EQ(text(counts[0]->attributes[1]), "/status");
    EXPECT_EQ(std::get<std::int64_t>(counts[0]->attributes[2].value), 200);
    // TRACE is not reported under its own name but under a common label.
    EXPECT_EQ(text(counts[1]->attributes[0]), "_other");
    EXPECT_EQ(std::get<std::int64_t>(counts[1]->attributes[2].value), 404);
    auto bounds =
        listener.sink->metrics("tarvex.admin.request.duration")[0]->instrument.bucket_boundaries;
    // Stops the test here if there are no boundaries, as the next lines dereference them.
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->size(), 12u);
    EXPECT_EQ(bounds->back(), 5.0);

    // The HTTP/2 preface gets no answer.
    EXPECT_EQ(exchange(listener.port, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), "");
    // The count is still the two from before, so the preface was not counted as a request.
    EXPECT_EQ(listener.sink->metrics("tarvex.admin.request.count").size(), 2u);
}

// A client that reads slowly fills the socket: answers the socket could take only in part
// are finished later, whole and in order.
TEST(AdminListener, AnswersPipelinedRequestsToASlowReader) {
    Listener listener;
    constexpr int kRequests = 60000;
    std::string requests;
    // Even numbers ask for /health and odd ones for /status, so that a lost or swapped answer
    // shows up in the bodies. A request is 41 bytes, which makes about 2.46 MB in total.
    for (int i = 0; i < kRequests; ++i)
        requests += i % 2 ? "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n"
                          : "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    requests += "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    // The small buffer has to be set before connecting, because the TCP window is negotiated then.
    // It makes the answers back up sooner.
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener.port));
    // The requests are sent from a second thread. Once the answers back up, the write can block
    // until this thread starts to read, so doing both in turn on one thread could hang.
    std::thread writer([&] {
        boost::system::error_code ignored;
        asio::write(socket, asio::buffer(requests), ignored);
    });
    // Nothing is read during this pause, which gives the answers time to fill the buffers.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    // Joined only after the read, since the writer may need the read to make progress.
    writer.join();

    int answers = 0;
    std::size_t at = 0;
    // Walks the answers by their own lengths: find the blank line, take the size from the head,
    // step over the body. A byte lost or doubled anywhere puts the next step out of place and
    // fails the status line check.
    while (at < out.size()) {
        const auto end = out.find("\r\n\r\n", at);
        ASSERT_NE(end, std::string::npos) << "answer " << answers << " is cut short";
        const std::string_view head(out.data() + at, end - at);
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        const auto length = head.find("Content-Length: ");
        ASSERT_NE(length, std::string_view::npos);
        // "Content-Length: " is 16 characters long, and stoul stops at the carriage return, so
        // "Content-Length: 2\r\n" gives 2.
        const std::size_t size = std::stoul(std::string(head.substr(length + 16)));
        // The size is capped at what is left in `out`, so a body cut short shows as a wrong size
        // below instead of a read past the end.
        const std::string_view body(out.data() + end + 4, std::min(size, out.size() - end - 4));
        ASSERT_EQ(body.size(), size);
        // The last request has the even number 60000 but asks for /status, so it needs its own
        // condition.
        if (answers % 2 || answers == kRequests)
            EXPECT_TRUE(body.starts_with("{") && body.ends_with("}")) << body;
        else
            EXPECT_EQ(body, "OK");
        at = end + 4 + size;
        ++answers;
    }
    EXPECT_EQ(answers, kRequests + 1);
}

// Malformed or oversized requests get a refusal and a closed connection, and no metric; a
// body, sent with a length or in chunks, is passed over and the request behind it answered.
TEST(AdminListener, RefusesMalformedRequestsAndSkipsBodies) {
    Listener listener;
    // The chunked case has a sound head and fails only at the chunk size "zz". Its answer starts
    // with the 400, so the body is looked at before /reload is answered. The last case sends no
    // body: the announced length alone brings the 413.
    const std::pair<std::string, std::string_view> refused[] = {
        {"GET /status HTTP/1.1\nHost: localhost\n\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /status HTTP/1.1\r\nHost : localhost\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /status HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /reload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /status HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"POST /status HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
    };
    // Each request gets a new connection, as a refusal closes the one it came on.
    for (const auto& [request, status_line] : refused) {
        const std::string answer = exchange(listener.port, std::string_view(request));
        EXPECT_TRUE(answer.starts_with(status_line)) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
    EXPECT_TRUE(listener.sink->metrics("tarvex.admin.request.count").empty());

    // The bodies look like the start of a request: "GET /" is the 5 announced bytes, and the chunk
    // holds the 4 bytes "GET ". Left in the stream, they would spoil the next request. The chunked
    // body also has an extension and a trailer to pass over. The final HTTP/1.0 request does not
    // ask to keep the connection, so it ends there.
    const std::string answer =
        exchange(listener.port,
                 "POST /status HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nGET /"
                 "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "4;x=y\r\nGET \r\n0\r\nTrailer: 1\r\n\r\n"
                 "GET /health HTTP/1.0\r\n\r\n");
    const auto first = answer.find("HTTP/1.1 404 Not Found\r\n");
    // The search starts one past the first match, so that it finds the second 404 and not the same
    // one again.
    const auto second = answer.find("HTTP/1.1 404 Not Found\r\n", first + 1);
    const auto third = answer.find("HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(first, 0u) << answer;
    EXPECT_NE(second, std::string::npos) << answer;
    EXPECT_NE(third, std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nOK")) << answer;
    // Only POST /status is counted. POST /health got a 404 too but is left out, so the exemption
    // goes by path and not by method or status.
    EXPECT_EQ(listener.sink->metrics("tarvex.admin.request.count").size(), 1u);
}

TEST(AdminListener, HeadTimeoutClosesWithoutAnswer) {
    ListenerOptions options;
    options.head_timeout = std::chrono::milliseconds(200);
    Listener listener({}, options);
    // Taken before connecting, so the measured time includes the whole time-out, whenever the
    // listener starts its timer.
    auto start = std::chrono::steady_clock::now();
    // The head stops in the middle of a field, so the listener goes on waiting for the rest until
    // the time-out.
    EXPECT_EQ(exchange(listener.port, "GET /status HTTP/1.1\r\nHost: local"), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // After a response the idle wait is timed again.
    auto answer = exchange(listener.port, "GET /runtime HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(answer.find("primary_threads"), std::string::npos);
}

// A client that stops reading its answers does not hold the connection for good: an answer
// the socket has not taken within the time-out closes it.
TEST(AdminListener, ClientThatStopsReadingIsClosed) {
    ListenerOptions options;
    options.head_timeout = std::chrono::milliseconds(300);
    Listener listener({}, options);
    constexpr int kRequests = 60000;
    std::string requests;
    for (int i = 0; i < kRequests; ++i)
        requests += "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";

    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener.port));
    // The listener closes while requests are still being sent, so this write may well fail; its
    // error is ignored.
    std::thread writer([&] {
        boost::system::error_code ignored;
        asio::write(socket, asio::buffer(requests), ignored);
    });
    // Five times the time-out passes without a read, long enough for a blocked answer to run into
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    writer.join();
    // End of file and a reset both count here: a socket closed with unread requests in it may
    // reset the connection.
    EXPECT_TRUE(ec) << "read to the end";
    std::size_t answers = 0;
    // Counts status lines instead of walking by length, since the last answer may be cut short.
    for (auto at = out.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = out.find("HTTP/1.1 200 OK", at + 1))
        ++answers;
    // Fewer answers than requests means that the listener gave up partway and did not just wait
    // for the reader.
    EXPECT_LT(answers, static_cast<std::size_t>(kRequests));
}

TEST(AdminListener, CancelClosesIdleConnectionsAndFreesThePort) {
    // Held in an optional so that the listener can be destroyed in the middle of the test.
    std::optional<Listener> first(std::in_place);
    const auto port = first->port;
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(idle,
                asio::buffer(std::string_view("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    char buffer[256];
    auto n = idle.read_some(asio::buffer(buffer));
    EXPECT_NE(std::string_view(buffer, n).find("200 OK"), std::string_view::npos);
    // The connection is idle after its answer, so it is the cancellation that ends the blocking
    // read below, with a clean end of file.
    first->token->cancel();
    boost::system::error_code ec;
    idle.read_some(asio::buffer(buffer), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // Joins the listener's thread and destroys its io_context, so nothing there still holds the
    // port when it is bound again.
    first.reset();
    // The same port binds again at once (SO_REUSEADDR) even with a connection in TIME_WAIT.
    asio::io_context io2;
    tcp::acceptor again(io2);
    again.open(tcp::v4());
    again.set_option(asio::socket_base::reuse_address(true));
    again.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

// The head written by hand is byte for byte what the HTTP library writes for the same
// answer, version and persistence.
TEST(AdminListener, ResponseHeadMatchesTheLibrarySerialization) {
    namespace bhttp = boost::beast::http;
    const std::vector<AdminResponse> answers = {
        {200, "content-type", "application/json", R"({"a":1})"},
        {200, {}, {}, "OK"},
        {401, "www-authenticate", "Bearer", "Unauthorized"},
        {403, {}, {}, "Forbidden"},
        {404, {}, {}, "Not found"},
        {500, "content-type", "application/json", R"({"error":"x"})"},
        {503, {}, {}, "Service unavailable"},
        {504, "content-type", "application/json", "{}"},
    };
    for (const AdminResponse& answer : answers) {
        // Versions are major times ten plus minor, so 12 is HTTP/1.2. With 8 answers and both
        // settings of keep_alive, this makes 48 comparisons.
        for (unsigned version : {10u, 11u, 12u}) {
            for (bool keep_alive : {false, true}) {
                bhttp::response<bhttp::string_body> response{
                    static_cast<bhttp::status>(answer.status), version};
                if (!answer.header_name.empty())
                    response.set(answer.header_name, answer.header_value);
                // The order of these calls fixes the expected bytes, because the library writes
                // fields in the order they were added: the answer's own header, then Connection
                // where the version needs it, then Content-Length. prepare_payload takes the
                // length from the body, so the body must be set before it.
                response.body() = answer.body;
                response.keep_alive(keep_alive);
                response.prepare_payload();
                std::ostringstream expected;
                expected << response;
                std::string head;
                write_response_head(answer, version, keep_alive, head);
                // `head` holds no body, so the body is added before comparing.
                EXPECT_EQ(head + answer.body, expected.str())
                    << answer.status << " " << version << " " << keep_alive;
            }
        }
    }
}

TEST(AdminListener, BindFailureMessage) {
    // An IPv6 address stands in brackets, to keep its colons apart from the port. 98 is the number
    // of EADDRINUSE on Linux.
    auto message = bind_failure_message(tcp::endpoint(asio::ip::make_address("::1"), 8081),
                                        asio::error::address_in_use);
    EXPECT_EQ(message,
              "Failed to bind admin API listener on [::1]:8081: Address already in use "
              "(os error 98)");
}

TEST(AdminListener, ReloadTimesOutWhileThePassGoesOn) {
    ListenerOptions options;
    options.reload_timeout = std::chrono::milliseconds(200);
    Listener listener({}, options);
    // Nobody runs a generation loop here, so the pass never begins.
    auto answer = exchange(listener.port,
                           "POST /reload HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    // The request asks for the connection to close, so `exchange` returns right after the 504
    // comes, without an idle wait.
    EXPECT_NE(answer.find("504"), std::string::npos);
    EXPECT_NE(answer.find(R"({"error":"reload still in progress","status":"reload_timeout"})"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvex::admin_api
