#include "types/tls/tls_best_practices.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"

namespace tarvex::tls {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationSpan;
using core::ServerConfigurationValue;

struct LastValue {
    const ServerConfigurationValue* value;
    std::optional<ServerConfigurationSpan> span;
};

// The first argument of the directive's last entry, placed at that entry.
std::optional<LastValue> last_directive_value(const ServerConfigurationBlock& block,
                                              std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->back().args.empty()) {
        return std::nullopt;
    }
    const auto& entry = entries->back();
    return LastValue{&entry.args[0], entry.span ? entry.span : entry.args[0].span};
}

const ServerConfigurationDirectiveEntry* first_entry(const ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

bool first_argument_is_false(const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.empty()) {
        return false;
    }
    const bool* b = entry.args[0].as_boolean();
    return b != nullptr && !*b;
}

bool is_plain(const LastValue& v, std::string_view text) {
    const std::string* s = v.value->as_string();
    return s != nullptr && *s == text;
}

void advise(core::ValidationContext& context, std::string message,
            std::optional<ServerConfigurationSpan> span) {
    context.diagnostics.push_back(
        core::ConfigurationDiagnostic{core::DiagnosticKind::BestPracticeViolation,
                                      std::move(message), context.scope, std::move(span)});
}

}  // namespace

void check_tls_best_practices(const ServerConfigurationBlock& block,
                              core::ValidationContext& context) {
    // The ceiling in force is the first entry's, the one the settings reader takes.
    if (const auto* max = first_entry(block, "max_version"); max && !max->args.empty()) {
        const std::string* text = max->args[0].as_string();
        if (text != nullptr && *text == "TLSv1.2") {
            advise(context,
                   "`max_version TLSv1.2` disables TLS 1.3; prefer allowing TLS 1.3 unless legacy "
                   "clients require TLS 1.2 only",
                   max->span ? max->span : max->args[0].span);
        }
    }

    const auto* client_auth = first_entry(block, "client_auth");
    if (client_auth != nullptr && !first_argument_is_false(*client_auth)) {
        if (auto v = last_directive_value(block, "client_auth_required")) {
            const bool* b = v->value->as_boolean();
            if (b != nullptr && !*b) {
                advise(context,
                       "`client_auth_required false` allows unauthenticated connections; if "
                       "possible, prefer denying unauthenticated connections",
                       v->span);
            }
        }
        auto ca = last_directive_value(block, "client_auth_ca");
        if (!ca) {
            advise(context,
                   "`client_auth true` without `client_auth_ca` uses the default public webpki "
                   "roots; prefer a private CA bundle file for mTLS",
                   block.span);
        } else if (is_plain(*ca, "system") || is_plain(*ca, "webpki")) {
            advise(context,
                   "`client_auth_ca` uses a public trust store; for mTLS, prefer a private CA "
                   "bundle file that only trusts your client certificates",
                   ca->span);
        }
    }

    if (const auto* ocsp = first_entry(block, "ocsp")) {
        constexpr std::string_view kOcspOff =
            "`ocsp` is disabled; keep OCSP stapling enabled for better TLS privacy, "
            "performance, and revocation behavior";
        if (first_argument_is_false(*ocsp)) {
            advise(context, std::string(kOcspOff), core::directive_entry_span(*ocsp));
        } else if (ocsp->children) {
            const auto* enabled = first_entry(*ocsp->children, "enabled");
            if (enabled != nullptr && first_argument_is_false(*enabled)) {
                advise(context, std::string(kOcspOff), core::directive_entry_span(*enabled));
            }
        }
    }

    const auto* tickets = first_entry(block, "ticket_keys");
    if (tickets == nullptr || first_argument_is_false(*tickets) || !tickets->children) {
        return;
    }
    const ServerConfigurationBlock& sub = *tickets->children;
    const auto* rotate = first_entry(sub, "auto_rotate");
    const bool auto_rotate = rotate != nullptr && !first_argument_is_false(*rotate);
    if (!auto_rotate) {
        advise(context,
               "`ticket_keys` is configured without `auto_rotate`; enable automatic rotation for "
               "production session ticket keys",
               core::directive_entry_span(*tickets));
    }
    if (auto v = last_directive_value(sub, "max_keys")) {
        const std::int64_t* n = v->value->as_number();
        if (n != nullptr && (*n < 2 || *n > 5)) {
            advise(context,
                   "`ticket_keys.max_keys` should be between 2 and 5 so rotation keeps overlap "
                   "without retaining too many old keys",
                   v->span);
        }
    }
    if (auto_rotate) {
        if (auto v = last_directive_value(sub, "rotation_interval")) {
            auto interval = core::value_as_duration(*v->value);
            if (interval && *interval > std::chrono::seconds(86400)) {
                advise(context,
                       "`ticket_keys.rotation_interval` is longer than 24 hours; rotate session "
                       "ticket keys every 12-24 hours in production",
                       v->span);
            }
        }
    }
}

}  // namespace tarvex::tls
