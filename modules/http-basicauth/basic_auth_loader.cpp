/*
 * Plugs basic authentication into the server: it hands out the directive validator, registers the
 * request stage, documents the directives and sets the limit on password checks. The validator is
 * one shared object, while stages come from a factory that builds a new one per call. On load,
 * concurrency_limit turns the global block's directive into a limit, and set_verification_limit
 * applies it to the whole process.
 */
#include "modules/http-basicauth/basic_auth_loader.hpp"

#include "modules/http-basicauth/basic_auth_validator.hpp"
#include "modules/http-basicauth/stages/basic_auth_stage.hpp"

namespace tarvex::http_basicauth {

namespace {

// Built on the first call, which C++ makes thread-safe for a local static. Both registration
// methods push a copy of this pointer, so the two lists own the same validator.
const std::shared_ptr<BasicAuthValidator>& shared_validator() {
    static const auto validator = std::make_shared<BasicAuthValidator>();
    return validator;
}

// The largest number of permits a limit holds.
constexpr std::uint64_t kMostPermits = (std::uint64_t{1} << 61) - 1;

}  // namespace

// Reads only the first argument of the first entry. A missing directive gives the default
// VerificationLimit, the same one load uses when it has no configuration.
VerificationLimit concurrency_limit(const core::ServerConfigurationBlock& global) {
    const auto* entries = global.find("basic_auth_concurrency");
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return {};
    }
    const core::ServerConfigurationValue& value = entries->front().args[0];
    if (const std::int64_t* n = value.as_number()) {
        // The sign is tested before the cast, since a negative number would wrap to a huge
        // unsigned one. So -5 and 0 give 1, 16 stays 16, and 2^62 is cut to 2^61 - 1.
        const std::uint64_t permits =
            *n <= 1 ? 1 : std::min(static_cast<std::uint64_t>(*n), kMostPermits);
        return {VerificationLimit::Kind::Permits, permits};
    }
    if (const bool* flag = value.as_boolean(); flag && !*flag) {
        return {VerificationLimit::Kind::None, 0};
    }
    // Reached by `true` and by values that are neither a number nor a boolean.
    return {VerificationLimit::Kind::Permits, 128};
}

void BasicAuthLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void BasicAuthLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

core::TypedRegistriesHandle BasicAuthLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    // The temporary stage exists only to have its constraints read; the lambda makes the stages
    // that are used.
    core::register_stage<http::HttpContext>(*registries, std::string(BasicAuthStage::stage_name),
                                            BasicAuthStage().constraints(),
                                            [] { return std::make_shared<BasicAuthStage>(); });
    return registries;
}

Result<void> BasicAuthLoader::load(core::TypedRegistriesHandle, core::ModuleList&,
                                   std::shared_ptr<const core::ServerConfiguration> configuration) {
    // Set on every load, even without the directive: removing it from the configuration brings the
    // default back instead of leaving the previous limit in force.
    set_verification_limit(configuration ? concurrency_limit(*configuration->global_config)
                                         : VerificationLimit{});
    return {};
}

void BasicAuthLoader::directive_docs(core::DirectiveDocs& docs) {
    // The nested directives are filed under this key and `basic_auth` carries it as its last
    // field, so both uses must stay equal.
    constexpr std::string_view parent = "http_basic_auth";
    core::add_directive_doc(
        docs, std::nullopt,
        {"basic_auth", "basic_auth { ... }",
         "This directive configures HTTP basic authentication with realm and user credentials.",
         core::kHttpProtocols, false, parent});
    core::add_directive_doc(
        docs, std::nullopt,
        {"basic_auth_concurrency", "basic_auth_concurrency <limit>",
         "This directive sets the global limit for concurrent password verification tasks.",
         core::kHttpProtocols, true, std::nullopt});
    core::add_directive_doc(docs, parent,
                            {"realm", "realm <name>",
                             "This directive sets the authentication realm name for basic auth.",
                             core::kHttpProtocols, false, std::nullopt});
    core::add_directive_doc(docs, parent,
                            {"users", "users { <username> <hash> ... }",
                             "This directive maps usernames to hashed passwords for basic auth.",
                             core::kHttpProtocols, false, std::nullopt});
    core::add_directive_doc(
        docs, parent,
        {"brute_force_protection",
         "brute_force_protection <{ max_attempts ...; lockout_duration ...; window ... }|false>",
         "This directive configures IP-based brute force lockout protection for basic auth.",
         core::kHttpProtocols, false, std::nullopt});
}

}  // namespace tarvex::http_basicauth
