/*
 * Checks a dns block before anything is built from it. A static table maps each provider kind to
 * its settings and to the test each setting gets. validate reads the kind from the block, walks
 * that kind's row and stops at the first setting that fails. When no setting fails, it goes
 * through the block's directives again and adds advice for secrets written in plain text. Errors
 * come back as the result, while advice goes into the context's diagnostics and leaves the result
 * a success. The validator holds no state, so one object can serve all the kinds.
 */
#include "modules/dns-providers/api_validator.hpp"

#include <fmt/format.h>

namespace tarvex::dns_providers {

namespace {

// Text asks for a string or an interpolated value. Choice asks for the same and also compares a
// plain string with the allowed values. Claim checks nothing and just marks the directive as
// handled, which suits optional settings.
enum class Check : std::uint8_t { Text, Choice, Claim };

// The choices matter for Check::Choice and stay empty otherwise. The keys and choices are views of
// string literals, so nothing here owns text.
struct Setting {
    std::string_view key;
    Check check;
    std::vector<std::string_view> choices = {};
};

// One row of the table. The order of the settings decides which error is reported first.
struct KindSettings {
    std::string_view kind;
    std::vector<Setting> settings;
};

// The TSIG algorithms the build can sign with. The build upper-cases the name first, so any
// letter case is accepted here too.
const std::vector<std::string_view> signing_algorithms = {"HMAC-SHA256", "HMAC-SHA384",
                                                          "HMAC-SHA512"};

// The table is built on the first call and shared afterwards. A new kind needs a row here, because
// a kind that is not found gets no setting checks at all.
const std::vector<KindSettings>& kind_table() {
    static const std::vector<KindSettings> table = {
        {"bunny", {{"api_key", Check::Text}}},
        {"cloudflare", {{"api_key", Check::Text}}},
        {"desec", {{"auth_token", Check::Text}}},
        {"digitalocean", {{"auth_token", Check::Text}}},
        {"dnsimple", {{"oauth_token", Check::Text}, {"account_id", Check::Text}}},
        {"googlecloud",
         {{"service_account_json", Check::Text},
          {"project_id", Check::Text},
          {"managed_zone", Check::Claim},
          {"private_zone", Check::Claim},
          {"impersonate_service_account", Check::Claim}}},
        {"ovh",
         {{"application_key", Check::Text},
          {"application_secret", Check::Text},
          {"consumer_key", Check::Text},
          {"endpoint",
           Check::Choice,
           {"ovh-eu", "ovh-ca", "kimsufi-eu", "kimsufi-ca", "soyoustart-eu", "soyoustart-ca"}}}},
        {"porkbun", {{"api_key", Check::Text}, {"secret_key", Check::Text}}},
        {"rfc2136",
         {{"server", Check::Text},
          {"key_name", Check::Text},
          {"key_secret", Check::Text},
          {"key_algorithm", Check::Choice, signing_algorithms}}},
        {"route53",
         {{"access_key_id", Check::Text},
          {"secret_access_key", Check::Text},
          {"region", Check::Claim},
          {"session_token", Check::Claim},
          {"hosted_zone_id", Check::Claim},
          {"private_zone_only", Check::Claim},
          {"endpoint", Check::Claim}}},
        {"spaceship", {{"api_key", Check::Text}, {"api_secret", Check::Text}}},
    };
    return table;
}

// Directive names whose values count as secrets, whatever the provider kind. The names are
// compared exactly, including letter case.
constexpr std::string_view secret_names[] = {
    "key",
    "token",
    "secret",
    "password",
    "api_key",
    "api_token",
    "access_key",
    "api_secret",
    "auth_token",
    "secret_key",
    "oauth_token",
    "credentials",
    "consumer_key",
    "access_token",
    "api_password",
    "client_token",
    "session_token",
    "access_key_id",
    "client_secret",
    "iam_token_b64",
    "security_token",
    "application_key",
    "private_key_pem",
    "access_key_secret",
    "secret_access_key",
    "application_secret",
    "private_key_password",
    "personal_access_token",
};
// Ties the list to its expected length, so a name added or dropped by accident stops the build.
// Change the number together with the list.
static_assert(std::size(secret_names) == 28);

// Picks the best position for a message: the entry's own span, else that of its first argument,
// else none.
std::optional<core::ServerConfigurationSpan> position_of(
    const core::ServerConfigurationDirectiveEntry& entry) {
    if (entry.span)
        return entry.span;
    if (!entry.args.empty())
        return entry.args.front().span;
    return std::nullopt;
}

// Compares ASCII text without regard to case, so hmac-sha256 equals HMAC-SHA256. The casts to
// unsigned char are needed because std::toupper is undefined for negative char values.
bool upper_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

core::ValidationResult ApiProviderValidator::validate(const core::ServerConfigurationBlock& block,
                                                      core::ValidationContext& context) const {
    // Stays empty when the provider directive is absent, has no argument or has one that is not a
    // plain string. The setting checks are then skipped, but the advice on secrets still runs.
    std::optional<std::string> kind;
    if (const auto* entries = block.find("provider");
        entries != nullptr && !entries->empty() && !entries->front().args.empty()) {
        if (const std::string* text = entries->front().args.front().as_string())
            kind = *text;
    }
    context.mark_handled("provider");
    const KindSettings* settings = nullptr;
    for (const KindSettings& k : kind_table()) {
        if (kind && k.kind == *kind)
            settings = &k;
    }
    if (settings != nullptr) {
        for (const Setting& setting : settings->settings) {
            // Marked before the check, so that a setting with a bad value is not also left as
            // unhandled. Settings after the first failure are not reached and stay unmarked.
            context.mark_handled(setting.key);
            if (setting.check == Check::Claim)
                continue;
            // The first entry and its first argument are the ones judged; repeated entries of the
            // same directive are not looked at here.
            const auto* entries = block.find(setting.key);
            const core::ServerConfigurationDirectiveEntry* entry =
                entries != nullptr && !entries->empty() ? &entries->front() : nullptr;
            const core::ServerConfigurationValue* value =
                entry != nullptr && !entry->args.empty() ? &entry->args.front() : nullptr;
            const auto position = entry != nullptr ? position_of(*entry) : std::nullopt;
            if (value == nullptr || !(value->is_string() || value->is_interpolated())) {
                return core::validation_error(
                    fmt::format("Missing or invalid directive '{}' for '{}' DNS provider",
                                setting.key, *kind),
                    position);
            }
            // An interpolated value passes without comparison, since its final text is not known
            // at this point. The is_string test also guards the dereference below.
            if (setting.check == Check::Choice && value->is_string()) {
                const std::string& text = *value->as_string();
                // Algorithm names are the one choice compared without regard to case. An endpoint
                // has to match exactly, so OVH-EU is refused where ovh-eu is accepted.
                const bool case_blind = setting.key == "key_algorithm";
                bool allowed = false;
                for (std::string_view choice : setting.choices) {
                    allowed = allowed || (case_blind ? upper_equal(text, choice) : text == choice);
                }
                if (!allowed) {
                    // Builds the quoted list for the message, for example 'HMAC-SHA256',
                    // 'HMAC-SHA384', 'HMAC-SHA512'.
                    std::string list;
                    for (std::string_view choice : setting.choices) {
                        if (!list.empty())
                            list += ", ";
                        list += fmt::format("'{}'", choice);
                    }
                    return core::validation_error(
                        fmt::format("Invalid value '{}' for directive '{}' in '{}' DNS provider: "
                                    "must be one of {}",
                                    text, setting.key, *kind, list),
                        position);
                }
            }
        }
    }
    // Covers the whole block and not just the kind's own settings, so a stray access_token is also
    // noticed.
    for (const auto& [name, entries] : *block.directives) {
        if (std::find(std::begin(secret_names), std::end(secret_names), name) ==
            std::end(secret_names))
            continue;
        for (const auto& entry : entries) {
            // One plain string among the arguments is enough to flag the entry. An entry made up
            // of interpolated values is left alone.
            bool plain = false;
            for (const auto& arg : entry.args)
                plain = plain || arg.is_string();
            if (!plain)
                continue;
            // One diagnostic for each flagged entry, so a directive written twice in plain text
            // gives two.
            context.diagnostics.push_back(core::ConfigurationDiagnostic{
                core::DiagnosticKind::BestPracticeViolation,
                fmt::format("`{}` appears to contain a DNS provider secret directly in "
                            "configuration; prefer "
                            "environment variable interpolation or another secret-management path",
                            name),
                context.scope, position_of(entry)});
        }
    }
    return {};
}

}  // namespace tarvex::dns_providers
