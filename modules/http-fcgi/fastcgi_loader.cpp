/*
 * Plugs FastCGI support into the server: one validator, two stages, the process-wide connection
 * limit and the directive documentation. The stages and the limit work on the same client state,
 * held by the loader, so a limit applied while loading reaches the state that the stages were
 * built with. The limit is read from the global configuration block alone.
 */
#include "modules/http-fcgi/fastcgi_loader.hpp"

#include "core/directive_doc.hpp"
#include "core/registries.hpp"
#include "modules/http-fcgi/fastcgi_validator.hpp"
#include "modules/http-fcgi/stages/fastcgi_stages.hpp"

namespace tarvex::http_fcgi {

namespace {
// Built on the first call and kept for the life of the process. Both registrations below hand out
// this one object, so the validator must keep no state between runs.
const std::shared_ptr<FastCgiValidator>& shared_validator() {
    static const auto validator = std::make_shared<FastCgiValidator>();
    return validator;
}
}  // namespace

void FastCgiModuleLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void FastCgiModuleLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle FastCgiModuleLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The factories capture this copy of the pointer and not `this`, so they keep the client state
    // alive by themselves and stay usable after the loader is gone.
    auto state = state_;
    // The stage built here is a temporary, made just to read its constraints. The factory makes a
    // new stage on each call, and all of them share the one state.
    core::register_stage<http::HttpContext>(*registries, std::string(FastCgiPassStage::stage_name),
                                            FastCgiPassStage(state).constraints(), [state] {
                                                return std::make_shared<FastCgiPassStage>(state);
                                            });
    core::register_stage<http::HttpFileContext>(
        *registries, std::string(FastCgiFileStage::stage_name),
        FastCgiFileStage(state).constraints(),
        [state] { return std::make_shared<FastCgiFileStage>(state); });
    return registries;
}

// Applies `fcgi_concurrent_conns`. A missing configuration, directive or argument counts as
// success and leaves the current limit in place. With several entries the first one decides.
Result<void> FastCgiModuleLoader::load(
    core::TypedRegistriesHandle, core::ModuleList&,
    std::shared_ptr<const core::ServerConfiguration> configuration) {
    if (!configuration || !configuration->global_config)
        return {};
    const auto* entries = configuration->global_config->find("fcgi_concurrent_conns");
    if (entries == nullptr || entries->empty() || entries->front().args.empty())
        return {};
    // The validator also lets `false` through; it is no number, so it ends here without touching
    // the limit.
    const std::int64_t* n = entries->front().args[0].as_number();
    if (n == nullptr || *n < 1)
        return {};
    // The check for at least 1 has to come first: a negative number cast to unsigned would turn
    // into a huge limit.
    const auto wanted = static_cast<std::uint64_t>(*n);
    // Only a changed value is passed on. Loading 500 twice sets the limit once, and a first load
    // with 16384 sets nothing, as that is the starting value of `last_applied_`.
    if (wanted != last_applied_) {
        last_applied_ = wanted;
        state_->set_global_limit(wanted);
    }
    return {};
}

void FastCgiModuleLoader::directive_docs(core::DirectiveDocs& docs) {
    constexpr std::string_view parent = "http_fcgi";
    auto top = [&](std::string_view name, std::string_view usage, std::string_view description,
                   bool global_only, std::optional<std::string_view> link) {
        core::add_directive_doc(
            docs, std::nullopt,
            {name, usage, description, core::kHttpProtocols, global_only, link});
    };
    // Files the entry under `parent`; the entries made by `top` have no parent.
    auto sub = [&](std::string_view name, std::string_view usage, std::string_view description) {
        core::add_directive_doc(
            docs, parent, {name, usage, description, core::kHttpProtocols, false, std::nullopt});
    };
    // The link is the same constant the subdirectives are filed under, so renaming it keeps both
    // in step.
    top("fcgi", "fcgi [bool] | fcgi { ... }",
        "This directive enables FastCGI proxying with backend, extension, environment, and "
        "connection settings.",
        false, parent);
    top("fcgi_php", "fcgi_php <url> | fcgi_php false",
        "This directive enables PHP-FPM support as a shorthand for fcgi with .php extension.",
        false, std::nullopt);
    // Marked as global only, in line with the validator, which accepts it just in the global
    // block.
    top("fcgi_concurrent_conns", "fcgi_concurrent_conns <limit>",
        "This directive sets the global limit for concurrent FastCGI connections.", true,
        std::nullopt);
    sub("backend", "backend <url>", "This directive specifies the FastCGI backend URL.");
    sub("extension", "extension <.ext>...",
        "This directive registers file extensions as FastCGI script handlers.");
    sub("environment", "environment <name> <value>",
        "This directive sets a FastCGI environment variable.");
    sub("pass", "pass [bool]",
        "This directive passes files that match extensions to the backend for processing.");
    sub("keepalive", "keepalive [bool]",
        "This directive enables keepalive connections to the FastCGI backend.");
    sub("limit", "limit <count>",
        "This directive sets the per-backend connection pool limit for FastCGI.");
}

}  // namespace tarvex::http_fcgi
