/*
 * Connects abuse protection to the server by adding its validator, its stage factory and its
 * directive documentation to the registries it is handed. Stage registration creates one ban
 * registry, publishes it as the abuse-event sink and gives the same object to the stages the
 * factory makes. Events reported through the sink therefore land in the registry those stages
 * consult for bans.
 */
#include "modules/http-abuseban/abuse_protection_loader.hpp"

#include "modules/http-abuseban/abuse_protection_stage.hpp"
#include "modules/http-abuseban/abuse_protection_validator.hpp"

namespace tarvex::http_abuseban {

namespace {

// Built on the first call, which the language makes thread-safe for a local static. The general
// and the http lists both receive this one object, so any state it kept would be shared between
// them.
const std::shared_ptr<AbuseProtectionValidator>& shared_validator() {
    static const auto validator = std::make_shared<AbuseProtectionValidator>();
    return validator;
}

}  // namespace

void AbuseProtectionLoader::register_validators(core::ConfigurationValidators& validators) {
    validators.push_back(shared_validator());
}

void AbuseProtectionLoader::register_protocol_validators(core::ProtocolValidators& validators) {
    validators["http"].push_back(shared_validator());
}

// Each call makes and publishes a new registry. The factory captures the shared pointer, so the
// registry lives at least as long as the factory does.
core::TypedRegistriesHandle AbuseProtectionLoader::register_stages(
    core::TypedRegistriesHandle registries) {
    auto registry = std::make_shared<AbuseRegistry>();
    http::publish_abuse_event_sink(registry);
    // Constraints are an instance method, so a temporary stage is built just to ask for them; the
    // factory makes the stages that run.
    core::register_stage<http::HttpContext>(
        *registries, std::string(AbuseProtectionStage::stage_name),
        AbuseProtectionStage(registry).constraints(),
        [registry] { return std::make_shared<AbuseProtectionStage>(registry); });
    return registries;
}

void AbuseProtectionLoader::directive_docs(core::DirectiveDocs& docs) {
    // Ties the nested directives to the block that abuse_protection opens. Both sides use this one
    // constant, so the names cannot drift apart; abuse_event opens no block and passes none.
    constexpr std::string_view parent = "http_abuse_protection";
    const core::HttpDirectiveDocAdder add(docs);
    add(std::nullopt, "abuse_protection", "abuse_protection [bool] | abuse_protection { ... }",
        "This directive enables or configures abuse protection with threshold and ban settings.",
        parent);
    add(std::nullopt, "abuse_event", "abuse_event <name>",
        "This directive registers a custom abuse event name for honeypot or scanner detection.");
    add(parent, "ban_duration", "ban_duration <duration>",
        "This directive sets the ban duration for abusive IP addresses.");
    add(parent, "rate_limit_threshold", "rate_limit_threshold { events ...; window ... }",
        "This directive configures the rate limit threshold with events and window parameters.");
    add(parent, "brute_force_threshold", "brute_force_threshold { events ...; window ... }",
        "This directive configures the brute force threshold with events and window parameters.");
    add(parent, "custom_threshold", "custom_threshold { events ...; window ... }",
        "This directive configures a custom threshold with events and window parameters.");
    add(parent, "error_rate_threshold",
        "error_rate_threshold { events ...; window ...; status_codes ... }",
        "This directive configures the error rate threshold with events, window, and status "
        "codes.");
    add(parent, "allowlist", "allowlist <ip-or-cidr>...",
        "This directive specifies IP addresses or CIDR ranges exempt from abuse protection.");
    add(parent, "log_rejections", "log_rejections [bool]",
        "This directive re-enables per-request ban rejection debug logs for forensics. Defaults "
        "to off; ban lifecycle transitions are logged instead.");
}

}  // namespace tarvex::http_abuseban
