#include "modules/http-fproxy/module.hpp"

#include <future>

#include <boost/asio/post.hpp>

#include "core/directive_doc.hpp"
#include "core/registries.hpp"
#include "core/runtime.hpp"
#include "modules/http-fproxy/proxy.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::http_fproxy {

namespace asio = boost::asio;
namespace obs = observability;

bool ForwardProxyStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "forward_proxy");
}

asio::awaitable<core::StageResult> ForwardProxyStage::run(http::HttpContext& context) {
    SettingsOutcome outcome = read_forward_proxy_settings(context.configuration);
    if (std::holds_alternative<Disabled>(outcome))
        co_return core::StageControl::Continue;
    if (auto* error = std::get_if<ConfigError>(&outcome)) {
        if (context.emitter && context.emitter->wants_logs()) {
            obs::LogEvent event;
            event.level = obs::log_level::Error;
            event.message = "Forward proxy config error: " + error->message;
            event.summary = "Forward proxy config error";
            event.target = "tarvex-http-fproxy";
            event.attributes = {{"error.message", error->message}};
            event.trace_context = http::get_request_trace_context(context);
            obs::emit_event(*context.emitter, std::move(event));
        }
        co_return core::StageControl::Continue;
    }
    const ForwardProxySettings& settings = std::get<ForwardProxySettings>(outcome);
    if (!context.request)
        co_return core::StageControl::Continue;
    // An extended CONNECT (HTTP/2, HTTP/3) opens a protocol at a path of this server, not a
    // tunnel to the authority it names: it goes on to the stages that serve paths.
    const bool connect =
        context.request->method == "CONNECT" && context.request->protocol.empty();
    if (!connect) {
        // Only an HTTP/1.x request line in absolute form names a destination: HTTP/2 and
        // HTTP/3 requests always carry an authority.
        const auto version = context.request->version;
        auto authority = context.request->uri.authority();
        const bool absolute =
            (version == http::HttpVersion::Http10 || version == http::HttpVersion::Http11) &&
            authority && !authority->empty();
        if (!absolute)
            co_return core::StageControl::Continue;
    }
    http::HttpRequest request = std::move(*context.request);
    context.request.reset();
    if (connect) {
        if (!settings.connect_method) {
            ForwardProxyError e;
            e.kind = ForwardProxyError::Kind::ConnectDisabled;
            log_forward_proxy_error(context, e);
            context.response = http::HttpResponse::builtin_error(403);
            record_forward_proxy_request(context.emitter, "connect", "connect_disabled", 403,
                                         std::nullopt, http::get_request_trace_context(context));
        } else {
            co_await handle_connect(context, std::move(request), settings);
        }
    } else {
        co_await forward_absolute_uri(context, std::move(request), settings);
    }
    const std::string_view mode = connect ? "tunnel" : "proxy";
    auto& attributes = http::request_attributes_mut(context);
    attributes["tarvex.fproxy.mode"] = std::string(mode);
    http::request_log_fields_mut(context)["tarvex.fproxy.mode"] = std::string(mode);
    if (context.response)
        if (const auto* message = context.response->as_custom())
            attributes["http.response.status_code"] = static_cast<std::int64_t>(message->status);
    co_return core::StageControl::Stop;
}

Result<void> ForwardProxyModule::start(const core::ModuleStartContext& context) {
    if (forward_proxy_runtime_handle() || !context.secondary_runtime)
        return {};
    // Taken by a task on the runtime itself, so the handle is known to work; a runtime that
    // drops the task without running it breaks the promise.
    auto reply = std::make_shared<std::promise<asio::any_io_executor>>();
    auto answer = reply->get_future();
    auto runtime = context.secondary_runtime;
    asio::post(runtime->executor(), [reply, runtime] { reply->set_value(runtime->executor()); });
    asio::any_io_executor executor;
    try {
        executor = answer.get();
    } catch (...) {
        return make_error("failed to capture secondary runtime handle");
    }
    capture_forward_proxy_runtime(std::move(executor));
    return {};
}

namespace {

const std::shared_ptr<ForwardProxyValidator>& shared_validator() {
    static const auto v = std::make_shared<ForwardProxyValidator>();
    return v;
}

struct Doc {
    std::string_view parent;
    std::string_view name;
    std::string_view usage;
    std::string_view opens;
    std::string_view description;
};

constexpr Doc docs_table[] = {
    {"", "forward_proxy", "forward_proxy [bool] | forward_proxy { ... }", "http_forward_proxy",
     "This directive enables the forward proxy module with domain allowlist, CONNECT method, "
     "IP/CIDR deny list, port allowlist, and HTTP version settings."},
    {"http_forward_proxy", "allow_domains", "allow_domains <domain>...", "",
     "This directive sets the allowed destination domain patterns for the forward proxy."},
    {"http_forward_proxy", "connect_method", "connect_method [bool]", "",
     "This directive enables or disables the HTTP CONNECT tunnel method."},
    {"http_forward_proxy", "deny_ips", "deny_ips <ip-or-cidr>...", "",
     "This directive specifies IPs or CIDR ranges blocked by the forward proxy."},
    {"http_forward_proxy", "allow_ports", "allow_ports <port>...", "",
     "This directive specifies destination ports allowed by the forward proxy."},
    {"http_forward_proxy", "http_version", "http_version <version>", "",
     "This directive sets the HTTP version used by the forward proxy (1.0 or 1.1)."},
};

}  // namespace

void ForwardProxyLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void ForwardProxyLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle ForwardProxyLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    core::register_stage<http::HttpContext>(*registries, "forward_proxy",
                                            {core::StageConstraint::before("reverse_proxy")},
                                            [] { return std::make_shared<ForwardProxyStage>(); });
    return registries;
}

Result<void> ForwardProxyLoader::load(
    core::TypedRegistriesHandle registries, core::ModuleList& modules,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    (void)registries;
    (void)configuration;
    modules.push_back(std::make_shared<ForwardProxyModule>());
    return {};
}

void ForwardProxyLoader::directive_docs(core::DirectiveDocs& docs) {
    for (const Doc& d : docs_table) {
        core::DirectiveDoc doc;
        doc.name = d.name;
        doc.usage = d.usage;
        doc.description = d.description;
        doc.applicable_protocols = core::kHttpProtocols;
        doc.global_only = false;
        if (!d.opens.empty())
            doc.subblock_link = d.opens;
        core::add_directive_doc(
            docs, d.parent.empty() ? std::nullopt : std::optional<std::string_view>(d.parent), doc);
    }
}

}  // namespace tarvex::http_fproxy
