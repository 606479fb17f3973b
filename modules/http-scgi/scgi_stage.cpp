/*
 * Forwards a request to an SCGI back end and turns its CGI-style answer into the response.
 * ScgiStage::run finds the directive, takes the request out of the context, connects and writes
 * the whole head; only then does it start copy_body as a detached coroutine and read the response
 * through a SocketSource. Both sides share one Connection by shared pointer, so the socket lives
 * until the later of them is done, and body_cut tells the reading side why its read was cancelled.
 * Once the request has been taken, run ends in Stop or a pipeline failure, never in Continue.
 */
#include "modules/http-scgi/scgi_stage.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/layered_configuration.hpp"
#include "modules/http-cgi/util/cgi_configuration.hpp"
#include "modules/http-cgi/util/gateway_common.hpp"
#include "modules/http-cgi/util/gateway_connect.hpp"
#include "modules/http-scgi/scgi_netstring.hpp"
#include "types/http/interpolation.hpp"
#include "types/http/trace_context.hpp"

namespace tarvex::http_scgi {

namespace asio = boost::asio;
namespace obs = observability;
using GenericSocket = asio::generic::stream_protocol::socket;

namespace {

struct Connection {
    explicit Connection(GenericSocket s) : socket(std::move(s)) {}
    GenericSocket socket;
    bool body_cut = false;  // the request body could not be read whole
};

class SocketSource final : public http_cgi::ByteSource {
  public:
    SocketSource(std::shared_ptr<Connection> c, std::chrono::nanoseconds timeout)
        : connection_(std::move(c)), timeout_(timeout) {}
    asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override {
        // A cancel reaches only a read that is pending. A body cut between two reads is noticed
        // here, before a new read could wait for its whole timeout.
        if (connection_->body_cut)
            co_return tl::unexpected(Error("the request body could not be read whole"));
        auto n = co_await http_cgi::read_with_timeout(connection_->socket, data, size, timeout_);
        // The flag may have been set while the read was waiting. The read then fails with a mere
        // cancellation error, so the real cause is reported instead.
        if (!n && connection_->body_cut)
            co_return tl::unexpected(Error("the request body could not be read whole"));
        if (!n)
            co_return tl::unexpected(Error(n.error()));
        co_return *n;
    }

  private:
    std::shared_ptr<Connection> connection_;
    std::chrono::nanoseconds timeout_;
};

// What a failed exchange says in the logs: which back end, then why.
std::string backend_failure(std::string_view url, std::string_view why) {
    return fmt::format("SCGI backend {}: {}", url, why);
}

// Both parameters are taken by value because the coroutine runs detached and can outlive the frame
// of run.
asio::awaitable<void> copy_body(std::shared_ptr<Connection> connection, http::HttpBody body) {
    for (;;) {
        auto chunk = co_await body.next_chunk();
        if (!chunk) {
            // The body could not be read whole (its client went away, or it was malformed):
            // the response read stops now rather than at its timeout, with a back end that may
            // wait for the rest of the body meanwhile.
            connection->body_cut = true;
            boost::system::error_code ignored;
            connection->socket.cancel(ignored);
            co_return;
        }
        // A successful result without a chunk is the normal end of the body; the socket stays open
        // for the response.
        if (!*chunk)
            co_return;
        auto [ec, n] = co_await asio::async_write(connection->socket, asio::buffer(**chunk),
                                                  asio::as_tuple(asio::use_awaitable));
        // A failed write leaves body_cut unset: a back end may answer without taking the whole
        // body, and that answer can still be read.
        if (ec)
            co_return;
    }
}

}  // namespace

bool ScgiStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "scgi");
}

asio::awaitable<core::StageResult> ScgiStage::run(http::HttpContext& context) {
    const core::ServerConfigurationDirectiveEntry* entry = nullptr;
    context.configuration.visit_layers([&](const core::ServerConfigurationBlock& block) {
        if (const auto* entries = block.find("scgi"); entries && !entries->empty()) {
            // With several `scgi` entries in one block, the last one counts.
            entry = &entries->back();
            return true;
        }
        return false;
    });
    if (entry == nullptr)
        co_return core::StageControl::Continue;
    std::optional<std::string> backend;
    const core::ServerConfigurationBlock* block = entry->children ? &*entry->children : nullptr;
    if (!entry->args.empty()) {
        // The argument goes before a `backend` entry in the block. When it yields no text, a
        // literal false turns the stage off even if the block names a back end; any other value
        // falls through to the block.
        backend = http::interpolate_request_value(entry->args[0], context);
        if (!backend) {
            if (const bool* b = entry->args[0].as_boolean(); b && !*b)
                co_return core::StageControl::Continue;
        }
    }
    if (!backend && block != nullptr) {
        if (const auto* list = block->find("backend");
            list && !list->empty() && !list->front().args.empty()) {
            backend = http::interpolate_request_value(list->front().args[0], context);
        }
    }
    if (!backend)
        co_return core::StageControl::Continue;
    // Like the interpolation above, this takes the context while it still holds the request, which
    // is moved out below.
    const http_cgi::ConfiguredEnvironment configured =
        http_cgi::read_environment_entries(block, context);
    if (!context.request)
        co_return core::StageControl::Continue;
    http::HttpRequest request = std::move(*context.request);
    context.request.reset();
    http_cgi::prepare_gateway_request(context, request);
    http_cgi::GatewayEnvironment environment;
    http_cgi::add_stage_variables(environment, context, request, nullptr, configured);
    const std::string url = http_cgi::effective_backend_url(*backend);
    const auto start = std::chrono::steady_clock::now();
    auto address = http_cgi::parse_gateway_url(url, "SCGI");
    if (!address)
        co_return core::pipeline_failed(address.error());
    // The head carries CONTENT_LENGTH ahead of the body, so the length has to be settled before
    // the head is built.
    if (!http_cgi::request_length_settled(request) &&
        !co_await http_cgi::settle_request_length_or_answer(context, request))
        co_return core::StageControl::Stop;
    const auto trace = http::get_request_trace_context(context);
    auto socket = co_await http_cgi::connect_gateway(*address);
    if (!socket) {
        // Only a back end that is unavailable is answered with 503 here; any other connection
        // error fails the pipeline.
        if (!socket.error().unavailable)
            co_return core::pipeline_failed(backend_failure(url, socket.error().text));
        http_cgi::emit_gateway_log(context.emitter, obs::log_level::Error, "tarvex-http-scgi",
                                   "Service unavailable: " + socket.error().text,
                                   "SCGI service unavailable",
                                   {{"upstream.address", address->display}}, trace);
        http_cgi::emit_gateway_counter(
            context.emitter, "tarvex.scgi.failures", "{request}",
            "Number of SCGI requests that failed before a backend response was returned.",
            {{"error.type", obs::FixedText("service_unavailable")},
             {"tarvex.scgi.backend_url", url}},
            trace);
        context.response = http::HttpResponse::builtin_error(503);
        auto& attributes = http::request_attributes_mut(context);
        attributes["error.type"] = std::string_view("service_unavailable");
        attributes["http.response.status_code"] = std::int64_t{503};
        attributes["tarvex.scgi.backend_url"] = url;
        http::request_log_fields_mut(context)["tarvex.scgi.backend_url"] = url;
        co_return core::StageControl::Stop;
    }
    auto connection = std::make_shared<Connection>(std::move(*socket));
    environment.set("SCGI", "1");
    // SCGI requires CONTENT_LENGTH even when there is no body.
    if (!environment.contains("CONTENT_LENGTH"))
        environment.set("CONTENT_LENGTH", "0");
    http_cgi::add_request_variables(environment, request);
    const std::string head = encode_scgi_head(environment);
    // Awaited to the end before copy_body starts, so no body byte can get in front of the head.
    auto [ec, n] = co_await asio::async_write(connection->socket, asio::buffer(head),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0)
        co_return core::pipeline_failed(
            backend_failure(url, ec ? ec.message() : std::string("write failed")));
    // The body is sent while the response is read. Sending it whole first could block both ends: a
    // back end that answers early stops reading once its own output is no longer taken.
    asio::co_spawn(co_await asio::this_coro::executor,
                   copy_body(connection, std::move(request.body)), asio::detached);
    auto source =
        std::make_unique<SocketSource>(connection, http_cgi::gateway_read_timeout(context));
    auto response = co_await http_cgi::read_cgi_response(std::move(source));
    if (!response)
        co_return core::pipeline_failed(backend_failure(url, response.error().message()));
    const std::uint16_t status = response->head.status;
    context.response = http::HttpResponse::custom(
        status, http::HttpVersion::Http11, std::move(response->head.headers),
        http::HttpBody::from_stream(std::move(response->body)));
    // The time is taken after read_cgi_response has returned, so passing the body on to the client
    // later is not part of it.
    http_cgi::emit_gateway_duration(context.emitter, "tarvex.scgi.upstream.duration",
                                    "Duration of SCGI upstream request processing.",
                                    http_cgi::seconds_since(start),
                                    {{"tarvex.scgi.backend_url", url}}, trace);
    // Reached only when a response could be read; the 503 branch counts in tarvex.scgi.failures
    // instead.
    http_cgi::emit_gateway_counter(context.emitter, "tarvex.scgi.requests", "{request}",
                                   "Number of SCGI requests processed.", {}, trace);
    auto& attributes = http::request_attributes_mut(context);
    attributes["http.response.status_code"] = static_cast<std::int64_t>(status);
    attributes["tarvex.scgi.backend_url"] = url;
    http::request_log_fields_mut(context)["tarvex.scgi.backend_url"] = url;
    co_return core::StageControl::Stop;
}

}  // namespace tarvex::http_scgi
