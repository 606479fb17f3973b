/*
 * Replaces the connection's remote address with the client address that a trusted proxy reports in
 * a header. The stage's run hands the context to rewrite_client_address, which changes it in place
 * and then records the change as a metric and as span attributes. The pipeline goes on whether or
 * not anything was rewritten.
 */
#include "modules/http-server/stages/client_ip_stage.hpp"

#include "core/layered_configuration.hpp"
#include "modules/http-server/handler/span_attributes.hpp"
#include "types/http/client_ip.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_server {

namespace obs = observability;

std::vector<core::StageConstraint> ClientIpStage::constraints() const {
    return {core::StageConstraint::before("https_redirect")};
}

// The directive is looked up under stage_name, so renaming the stage renames its directive as
// well. A null block leaves the stage out.
bool ClientIpStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, stage_name);
}

bool rewrite_client_address(http::HttpContext& context) {
    auto settings = http::resolve_client_ip(context);
    if (!settings || !context.remote_address || !context.request) {
        return false;
    }
    // A copy, because remote_address is overwritten below while the old port and IP are still
    // needed.
    const http::SocketAddress peer = *context.remote_address;
    if (!settings->is_trusted(peer.ip)) {
        return false;
    }
    auto client = http::choose_client_address(*settings, peer.ip, context.request->headers);
    if (!client) {
        return false;
    }
    // Only the IP changes: a peer on port 5000 still shows port 5000 afterwards, with the client's
    // IP beside it.
    context.remote_address = http::SocketAddress{*client, peer.port};

    const std::string_view header = http::client_ip_header_name(settings->header);
    // The event is built only when some sink will receive it.
    if (context.emitter && !context.emitter->sinks().empty()) {
        obs::MetricEvent metric;
        metric.name = "tarvex.http.server.client_ip_rewrites";
        metric.description =
            "Number of times the client IP address was rewritten from a trusted proxy header.";
        metric.unit = "{rewrite}";
        metric.instrument = obs::InstrumentKind::counter();
        metric.value = std::uint64_t{1};
        metric.attributes.push_back({"tarvex.client_ip.header", obs::FixedText(header)});
        metric.exemplar_context = http::get_request_trace_context(context);
        obs::emit_event(*context.emitter, std::move(metric));
    }
    if (http::RequestAttributes* attributes = span_attributes(context)) {
        (*attributes)["tarvex.client_ip.source"] = header;
        (*attributes)["tarvex.client_ip.original"] = http::format_ip(peer.ip);
    }
    return true;
}

boost::asio::awaitable<core::StageResult> ClientIpStage::run(http::HttpContext& context) {
    rewrite_client_address(context);
    co_return core::StageControl::Continue;
}

}  // namespace tarvex::http_server
