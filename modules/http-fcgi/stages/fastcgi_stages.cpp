#include "modules/http-fcgi/stages/fastcgi_stages.hpp"

#include <array>

#include <boost/container/small_vector.hpp>

#include "core/layered_configuration.hpp"
#include "modules/http-cgi/util/cgi_configuration.hpp"
#include "modules/http-cgi/util/gateway_common.hpp"
#include "modules/http-server/handler/recycled_frames.hpp"
#include "modules/http-server/handler/span_attributes.hpp"
#include "types/http/trace_context.hpp"

// Every FastCGI request runs these coroutines, their frames too large for what Asio keeps: a
// thread keeps them for its next requests instead of taking each from the allocator.
template <>
struct std::coroutine_traits<
    boost::asio::awaitable<tarvex::core::StageResult>, tarvex::http_fcgi::FastCgiClientState&,
    tarvex::http::HttpContext&, const tarvex::http_fcgi::FastCgiConfiguration&,
    tarvex::http::HttpRequest&, tarvex::http_cgi::GatewayEnvironment&, const std::filesystem::path*>
    : tarvex::http_server::RecycledCoroutine<
          tarvex::core::StageResult, tarvex::http_fcgi::FastCgiClientState&,
          tarvex::http::HttpContext&, const tarvex::http_fcgi::FastCgiConfiguration&,
          tarvex::http::HttpRequest&, tarvex::http_cgi::GatewayEnvironment&,
          const std::filesystem::path*> {};
template <>
struct std::coroutine_traits<boost::asio::awaitable<tarvex::core::StageResult>,
                             tarvex::http_fcgi::FastCgiFileStage&, tarvex::http::HttpFileContext&>
    : tarvex::http_server::RecycledCoroutine<tarvex::core::StageResult,
                                             tarvex::http_fcgi::FastCgiFileStage&,
                                             tarvex::http::HttpFileContext&> {};
template <>
struct std::coroutine_traits<boost::asio::awaitable<tarvex::core::StageResult>,
                             tarvex::http_fcgi::FastCgiPassStage&, tarvex::http::HttpContext&>
    : tarvex::http_server::RecycledCoroutine<tarvex::core::StageResult,
                                             tarvex::http_fcgi::FastCgiPassStage&,
                                             tarvex::http::HttpContext&> {};

namespace tarvex::http_fcgi {

namespace asio = boost::asio;
namespace obs = observability;
using http_cgi::emit_gateway_counter;
using http_cgi::emit_gateway_duration;
using http_cgi::emit_gateway_log;

namespace {
// The request's access-log fields when its access log is written (which alone reads them); null
// otherwise, so that a request nobody logs copies no texts into them.
http::RequestLogFields* access_log_fields(http::HttpContext& context) {
    if (!context.emitter || !context.emitter->wants_access_logs())
        return nullptr;
    return &http::request_log_fields_mut(context);
}
}  // namespace

asio::awaitable<core::StageResult> fastcgi_exchange(FastCgiClientState& state,
                                                    http::HttpContext& context,
                                                    const FastCgiConfiguration& configuration,
                                                    http::HttpRequest& request,
                                                    http_cgi::GatewayEnvironment& environment,
                                                    const std::filesystem::path* script_file) {
    // The options view the configured URL, which the whole exchange reads; only a rewritten
    // one is a text of its own.
    FastCgiRequestOptions options;
    std::string rewritten_url;
    options.url = http_cgi::effective_backend_url(configuration.backend, rewritten_url);
    const std::string_view url = options.url;
    // The registration answers the limit, which the request then need not look up again.
    if (configuration.limit)
        options.backend_limit = state.register_backend_limit(url, *configuration.limit);
    if (!http_cgi::request_length_settled(request) &&
        !co_await http_cgi::settle_request_length_or_answer(context, request))
        co_return core::StageControl::Stop;
    const auto start = std::chrono::steady_clock::now();
    options.keepalive = configuration.keepalive;
    options.emitter = context.emitter;
    options.read_timeout = http_cgi::gateway_read_timeout(context);
    auto response = co_await fastcgi_request(state, options, request, environment);
    if (!response) {
        if (!response.error().unavailable) {
            co_return core::pipeline_failed(
                fmt::format("FastCGI backend {}: {}", url, response.error().text));
        }
        const auto trace = http::get_request_trace_context(context);
        emit_gateway_log(context.emitter, obs::log_level::Error, "tarvex-http-fcgi",
                         "Service unavailable: " + response.error().text,
                         "FastCGI service unavailable", {{"upstream.address", std::string(url)}},
                         trace);
        emit_gateway_counter(context.emitter, "tarvex.fcgi.failures", "{request}",
                             "Number of FastCGI requests that failed before a backend response "
                             "was returned.",
                             {{"error.type", obs::FixedText("service_unavailable")},
                              {"tarvex.fcgi.backend_url", std::string(url)}},
                             trace);
        context.response = http::HttpResponse::builtin_error(503);
        auto& attributes = http::request_attributes_mut(context);
        attributes["error.type"] = std::string_view("service_unavailable");
        attributes["http.response.status_code"] = std::int64_t{503};
        attributes["tarvex.fcgi.backend_url"] = std::string(url);
        http::request_log_fields_mut(context)["tarvex.fcgi.backend_url"] = std::string(url);
        co_return core::StageControl::Stop;
    }
    const std::uint16_t status = response->head.status;
    context.response = http::HttpResponse::custom(
        status, http::HttpVersion::Http11, std::move(response->head.headers),
        response->whole_body ? http::HttpBody::from_buffer(std::move(*response->whole_body))
                             : http::HttpBody::from_stream(std::move(response->body)));
    if (http_cgi::gateway_metrics_wanted(context.emitter)) {
        // Made only for what records it: it copies the request's trace texts.
        const auto trace = http::get_request_trace_context(context);
        emit_gateway_duration(context.emitter, "tarvex.fcgi.upstream.duration",
                              "Duration of FastCGI upstream request processing.",
                              http_cgi::seconds_since(start),
                              {{"tarvex.fcgi.backend_url", std::string(url)}}, trace);
        emit_gateway_counter(context.emitter, "tarvex.fcgi.requests", "{request}",
                             "Number of FastCGI requests processed.", {}, trace);
    }
    // Only the stage's span reads the attributes, and only the access log the fields: a request
    // that neither records copies no URL and no path into them, and makes no text of its path.
    http::RequestAttributes* attributes = http_server::span_attributes(context);
    http::RequestLogFields* fields = access_log_fields(context);
    std::string script_text;
    if (script_file && (attributes || fields))
        script_text = http_cgi::to_utf8_lossy(script_file->native());
    if (attributes) {
        (*attributes)["http.response.status_code"] = static_cast<std::int64_t>(status);
        (*attributes)["tarvex.fcgi.backend_url"] = std::string(url);
        if (script_file)
            (*attributes)["tarvex.fcgi.script_filename"] = script_text;
    }
    if (fields) {
        (*fields)["tarvex.fcgi.backend_url"] = std::string(url);
        if (script_file)
            (*fields)["tarvex.fcgi.script_filename"] = std::move(script_text);
    }
    co_return core::StageControl::Stop;
}

bool FastCgiFileStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && (core::block_has_directive(*block, "fcgi") ||
                                core::block_has_directive(*block, "fcgi_php"));
}

bool FastCgiPassStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && (core::block_has_directive(*block, "fcgi") ||
                                core::block_has_directive(*block, "fcgi_php"));
}

namespace {
// The extension of a script's file name as the configured extensions hold it: the dot and what
// follows the name's last dot, in lower case, written into `room`; none for a name without one
// (or only a leading one), for ".." and for a name that is not valid UTF-8.
std::optional<std::string_view> extension_key(const std::filesystem::path& script,
                                              boost::container::small_vector<char, 32>& room) {
    const std::string_view text = script.native();
    const auto slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "..")
        return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    const std::string_view extension = name.substr(dot);
    if (!http_cgi::is_valid_utf8(extension))
        return std::nullopt;
    room.resize(extension.size());
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        room[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return std::string_view(room.data(), room.size());
}
}  // namespace

asio::awaitable<core::StageResult> FastCgiFileStage::run(http::HttpFileContext& file) {
    http::HttpContext& context = file.http;
    auto configurations = collect_fastcgi_configurations(context);
    // Held, so that the path stays while the request is out.
    const auto held_path = file.shared_path();
    const std::filesystem::path& script = file.path();
    boost::container::small_vector<char, 32> key_room;
    const auto key = extension_key(script, key_room);
    for (std::size_t i = 0; i < configurations.size(); ++i) {
        const FastCgiConfiguration* slot = configurations[i];
        if (!slot || slot->pass)
            continue;
        if (!key || !slot->extensions.contains(*key))
            continue;
        if (!context.request)
            continue;
        http::HttpRequest request = std::move(*context.request);
        context.request.reset();
        http_cgi::prepare_gateway_request(context, request);
        const auto& path_info = file.path_info ? file.path_info : context.path_info;
        // Plain paths (the rule) need no file system, and so no coroutine to reach it, and are
        // used as they are: the script's path is held, the root outlives the request.
        http_cgi::GatewayPaths normalized;
        auto paths = http_cgi::plain_gateway_paths(script, file.root, path_info);
        if (!paths) {
            normalized = co_await http_cgi::normalize_gateway_paths(script, file.root, path_info);
            paths.emplace(normalized);
        }
        http_cgi::GatewayEnvironment environment;
        http_cgi::add_stage_variables(environment, context, request, &*paths, slot->environment);
        co_return co_await fastcgi_exchange(*state_, context, *slot, request, environment, &script);
    }
    co_return core::StageControl::Continue;
}

namespace {
std::shared_ptr<const core::ServerConfigurationBlock> index_layer(bool php, bool cgi);
std::shared_ptr<const core::ServerConfigurationBlock> make_index_layer(bool php, bool cgi);

// The configuration with the index layer, made once per layer list (per thread): a new list
// for every request would also make every cache keyed by the list (this module's parsed
// entries, the file pipeline's settings) derive afresh for every request. An entry keeps its
// extended list, and with it the blocks of its configuration, until another takes its slot.
class IndexedConfigurations {
  public:
    // None when the configuration names its index itself.
    const std::optional<core::LayeredConfiguration>& get(const core::LayeredConfiguration& base,
                                                         bool php, bool cgi) {
        const auto& layers = base.shared_layers();
        const auto address = reinterpret_cast<std::uintptr_t>(layers.get());
        const int kind = (php ? 1 : 0) | (cgi ? 2 : 0);
        const std::size_t hash = (address >> 4) ^ (base.inner_bound() * 0x9E37u) ^
                                 base.outer_count() ^ static_cast<std::size_t>(kind);
        Entry& entry = entries_[hash & (slots - 1)];
        if (entry.layers == layers.get() && entry.kind == kind &&
            entry.inner_bound == base.inner_bound() && entry.outer_count == base.outer_count() &&
            !entry.owner.owner_before(layers) && !layers.owner_before(entry.owner) &&
            !entry.owner.expired()) {
            return entry.extended;
        }
        bool has_index = false;
        core::for_each_directive_entry(base, "index", [&](const auto&) { has_index = true; });
        entry.layers = layers.get();
        entry.owner = layers;
        entry.kind = kind;
        entry.inner_bound = base.inner_bound();
        entry.outer_count = base.outer_count();
        entry.extended.reset();
        if (!has_index)
            entry.extended = base.with_layer(index_layer(php, cgi));
        return entry.extended;
    }

  private:
    static constexpr std::size_t slots = 64;
    struct Entry {
        const core::ConfigurationLayers* layers = nullptr;
        std::weak_ptr<const core::ConfigurationLayers> owner;
        int kind = 0;
        std::size_t inner_bound = 0;
        std::size_t outer_count = 0;
        std::optional<core::LayeredConfiguration> extended;
    };
    std::array<Entry, slots> entries_{};
};

void add_index_layer(http::HttpContext& context, const FastCgiConfiguration& configuration) {
    const bool php = configuration.has_php;
    const bool cgi = configuration.has_cgi;
    if (!php && !cgi)
        return;
    thread_local IndexedConfigurations indexed;
    if (const auto& extended = indexed.get(context.configuration, php, cgi))
        context.configuration = *extended;
}

// The layer depends on nothing but which of the two kinds of index is wanted: built once.
std::shared_ptr<const core::ServerConfigurationBlock> index_layer(bool php, bool cgi) {
    static const std::shared_ptr<const core::ServerConfigurationBlock> layers[3] = {
        make_index_layer(true, false), make_index_layer(false, true), make_index_layer(true, true)};
    return layers[php && cgi ? 2 : (php ? 0 : 1)];
}

std::shared_ptr<const core::ServerConfigurationBlock> make_index_layer(bool php, bool cgi) {
    core::ServerConfigurationDirectiveEntry entry;
    if (php)
        entry.args.push_back(core::ServerConfigurationValue::string("index.php"));
    if (cgi)
        entry.args.push_back(core::ServerConfigurationValue::string("index.cgi"));
    for (const char* name : {"index.html", "index.htm", "index.xhtml"}) {
        entry.args.push_back(core::ServerConfigurationValue::string(name));
    }
    auto block = std::make_shared<core::ServerConfigurationBlock>();
    block->directives_mut()["index"] = {std::move(entry)};
    return block;
}
}  // namespace

std::optional<core::StageResult> FastCgiPassStage::run_now(http::HttpContext& context) {
    auto configurations = collect_fastcgi_configurations(context);
    // An entry that would take the request waits: nothing is changed before run does it all.
    for (std::size_t i = 0; i < configurations.size(); ++i) {
        const FastCgiConfiguration* slot = configurations[i];
        if (slot && slot->pass && context.request)
            return std::nullopt;
    }
    for (std::size_t i = 0; i < configurations.size(); ++i) {
        const FastCgiConfiguration* slot = configurations[i];
        if (slot && !slot->pass)
            add_index_layer(context, *slot);
    }
    return core::StageControl::Continue;
}

asio::awaitable<core::StageResult> FastCgiPassStage::run(http::HttpContext& context) {
    auto configurations = collect_fastcgi_configurations(context);
    for (std::size_t i = 0; i < configurations.size(); ++i) {
        const FastCgiConfiguration* slot = configurations[i];
        if (!slot)
            continue;
        if (!slot->pass) {
            add_index_layer(context, *slot);
            continue;
        }
        if (!context.request)
            continue;
        http::HttpRequest request = std::move(*context.request);
        context.request.reset();
        http_cgi::prepare_gateway_request(context, request);
        http_cgi::GatewayEnvironment environment;
        http_cgi::add_stage_variables(environment, context, request, nullptr, slot->environment);
        co_return co_await fastcgi_exchange(*state_, context, *slot, request, environment, nullptr);
    }
    co_return core::StageControl::Continue;
}

}  // namespace tarvex::http_fcgi
