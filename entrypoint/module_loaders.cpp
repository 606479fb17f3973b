/*
 * Ties the program to its compiled-in modules by creating one loader object for each and handing
 * them out as an ordered list. A table pairs each loader with its module's name; a second function
 * strips the names and keeps the bare loaders in the same order. process_entry builds that bare
 * list before it parses the command line, so every loader is constructed even for a command that
 * only prints the version. The list then passes to the chosen command: run_command registers from
 * it once, and the generation loop calls load on the same objects at the start and again at each
 * reload.
 */
#include "entrypoint/module_loaders.hpp"

#include "core/global_settings_loader.hpp"
#include "modules/admin-api/admin_api_loader.hpp"
#include "modules/config-json/json_configuration_loader.hpp"
#include "modules/config-tarvexconf/native_configuration_loader.hpp"
#include "modules/dns-command/dns_command_loader.hpp"
#include "modules/dns-providers/dns_providers_loader.hpp"
#include "modules/http-abuseban/abuse_protection_loader.hpp"
#include "modules/http-basicauth/basic_auth_loader.hpp"
#include "modules/http-buffer/buffer_loader.hpp"
#include "modules/http-cache/cache_loader.hpp"
#include "modules/http-canary/canary_loader.hpp"
#include "modules/http-cgi/cgi_loader.hpp"
#include "modules/http-compression/compression_loader.hpp"
#include "modules/http-fauth/forwarded_auth_loader.hpp"
#include "modules/http-fcgi/fastcgi_loader.hpp"
#include "modules/http-headers/headers_loader.hpp"
#include "modules/http-jsonerror/json_error_loader.hpp"
#include "modules/http-map/map_loader.hpp"
#include "modules/http-replace/replace_loader.hpp"
#include "modules/http-response/http_response_loader.hpp"
#include "modules/http-ratelimit/rate_limit_loader.hpp"
#include "modules/http-rewrite/rewrite_loader.hpp"
#include "modules/http-scgi/scgi_loader.hpp"
#include "modules/http-server/http_module_loader.hpp"
#include "modules/http-server/server/http_port_backend.hpp"
#include "modules/http-fproxy/module.hpp"
#include "modules/http-proxy/proxy_loader.hpp"
#include "modules/http-static/static_file_loader.hpp"
#include "modules/http-traceid/trace_id_loader.hpp"
#include "modules/http-variables/variables_loader.hpp"
#include "modules/logformat-json/json_log_format_loader.hpp"
#include "modules/logformat-text/text_log_format_loader.hpp"
#include "modules/metrics-admin/admin_metrics.hpp"
#include "modules/metrics-process/process_metrics.hpp"
#include "modules/metrics-reload/reload_metrics.hpp"
#include "modules/observability-consolelog/console_loader.hpp"
#include "modules/observability-logfile/logfile_loader.hpp"
#include "modules/observability-prometheus/prometheus_loader.hpp"
#include "modules/observability-statsd/statsd_loader.hpp"
#include "modules/ocsp-stapler/ocsp_stapler_loader.hpp"
#include "modules/tls-acme/acme_loader.hpp"
#include "modules/tls-http/tls_http_loader.hpp"
#include "modules/tls-local/local_tls_loader.hpp"
#include "modules/tls-manual/manual_tls_loader.hpp"

namespace tarvex::entrypoint {

namespace {

// The loader of a module whose own loader is not written yet: every operation keeps its
// default. A module that gets its loader replaces its line below with that loader.
class DefaultModuleLoader final : public core::ModuleLoader {};

// Creates the loader with no constructor arguments, so a loader that needs one, as http-server
// does for its port backend, has its entry spelled out in the table instead. Called without a
// template argument, it falls back to DefaultModuleLoader, as for observability-otlp. The name is
// kept as a view and not copied: pass a string literal or other storage that outlives the entry.
template <typename Loader = DefaultModuleLoader>
ModuleLoaderEntry entry(std::string_view module) {
    return {module, std::make_shared<Loader>()};
}

}  // namespace

// Position matters beyond the listing: run_command passes the registries returned by one loader on
// to the next, and the generation loop gives all loaders one shared module list to fill, then
// starts the modules in that list's order. A loader whose load fails ends the pass, so those below
// it are not asked to load that generation.
std::vector<ModuleLoaderEntry> build_module_loader_entries() {
    // A braced list copies its elements into the vector, so an entry has to stay copyable; the
    // copies share the same loader object. Adding or removing a line also changes the count of 44
    // given in the header.
    return {
        entry<core::GlobalSettingsLoader>("global"),
        {"http-server",
         std::make_shared<http_server::HttpModuleLoader>(http_server::make_http_port_backend())},
        entry<http_ratelimit::RateLimitLoader>("http-ratelimit"),
        entry<http_abuseban::AbuseProtectionLoader>("http-abuseban"),
        entry<http_response::HttpResponseLoader>("http-response"),
        entry<http_rewrite::RewriteModuleLoader>("http-rewrite"),
        entry<http_map::MapModuleLoader>("http-map"),
        entry<http_variables::VariablesModuleLoader>("http-variables"),
        entry<http_canary::CanaryModuleLoader>("http-canary"),
        entry<http_cache::HttpCacheModuleLoader>("http-cache"),
        entry<http_buffer::BufferModuleLoader>("http-buffer"),
        entry<http_compression::DynamicCompressionModuleLoader>("http-compression"),
        entry<http_replace::ReplaceModuleLoader>("http-replace"),
        entry<http_fauth::ForwardedAuthLoader>("http-fauth"),
        entry<http_cgi::CgiModuleLoader>("http-cgi"),
        entry<http_scgi::ScgiModuleLoader>("http-scgi"),
        entry<http_fcgi::FastCgiModuleLoader>("http-fcgi"),
        entry<http_static::StaticFileModuleLoader>("http-static"),
        entry<http_jsonerror::JsonErrorModuleLoader>("http-jsonerror"),
        entry<http_headers::HeadersModuleLoader>("http-headers"),
        entry<http_proxy::ReverseProxyLoader>("http-proxy"),
        entry<http_fproxy::ForwardProxyLoader>("http-fproxy"),
        entry<http_basicauth::BasicAuthLoader>("http-basicauth"),
        entry<http_traceid::TraceIdModuleLoader>("http-traceid"),
        entry<admin_api::AdminApiLoader>("admin-api"),
        entry<config_json::JsonConfigurationLoader>("config-json"),
        entry<config_tarvexconf::NativeConfigurationLoader>("config-tarvexconf"),
        entry<ocsp_stapler::OcspStaplerModuleLoader>("ocsp-stapler"),
        entry<tls_manual::ManualTlsModuleLoader>("tls-manual"),
        entry<tls_acme::AcmeModuleLoader>("tls-acme"),
        entry<tls_local::LocalTlsModuleLoader>("tls-local"),
        entry<tls_http::TlsHttpModuleLoader>("tls-http"),
        entry<consolelog::ConsoleLoader>("observability-consolelog"),
        entry<logfile::LogFileLoader>("observability-logfile"),
        entry("observability-otlp"),
        entry<prometheus::PrometheusLoader>("observability-prometheus"),
        entry<statsd::StatsdLoader>("observability-statsd"),
        entry<logformat_json::JsonLogFormatLoader>("logformat-json"),
        entry<logformat_text::TextLogFormatLoader>("logformat-text"),
        entry<metrics_process::ProcessMetricsLoader>("metrics-process"),
        entry<metrics_admin::AdminMetricsLoader>("metrics-admin"),
        entry<metrics_reload::ReloadMetricsLoader>("metrics-reload"),
        entry<dns_providers::DnsProvidersModuleLoader>("dns-providers"),
        entry<dns_command::DnsCommandModuleLoader>("dns-command"),
    };
}

core::ModuleLoaders build_module_loaders() {
    core::ModuleLoaders loaders;
    // The loop keeps the temporary vector alive until it ends. The reference is non-const so that
    // the loader can be moved out of its entry.
    for (ModuleLoaderEntry& e : build_module_loader_entries()) {
        // Moving leaves no second reference behind in the entry. This matters at shutdown, where
        // end_gracefully clears the list to release the loaders and with them the running modules.
        loaders.push_back(std::move(e.loader));
    }
    return loaders;
}

}  // namespace tarvex::entrypoint
