/*
 * Rejects requests from banned addresses and reports events that may lead to a ban. Settings are
 * derived from the layered configuration; on the way in the stage attaches them to the request,
 * looks up the client's ban and may report a custom event. On the way out it reads the attached
 * configuration again and reports responses whose status is listed. Ban lookups go to the registry
 * the stage holds, while events go through the process-wide sink. The coroutine entry points wrap
 * the plain ones, so both run the same logic.
 */
#include "modules/http-abuseban/abuse_protection_stage.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/duration.hpp"
#include "types/http/header_map.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/request_log.hpp"

namespace tarvex::http_abuseban {

namespace obs = observability;
using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

namespace {

constexpr std::string_view kTarget = "tarvex-http-abuseban";

// Null when the directive is absent or its first entry has no arguments. If the directive is
// repeated, only the first entry is read. The pointer refers into the block and must not outlive
// it.
const ServerConfigurationValue* first_arg(const ServerConfigurationBlock& block,
                                          std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return nullptr;
    }
    return &entries->front().args[0];
}

// Cuts off fractions, so 1500 ms gives 1 and anything under a second gives 0. A missing and an
// unreadable value both give nullopt, and each caller decides whether that means a default or a
// rejection.
std::optional<std::uint64_t> whole_seconds(const ServerConfigurationValue* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    auto duration = core::value_as_duration(*value);
    if (!duration) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(*duration).count());
}

// Both fields are required: events must be a positive number and window a readable duration. There
// are no defaults here, unlike for error-rate thresholds, and the caller drops the whole
// configuration on nullopt.
std::optional<AbuseThreshold> parse_threshold_block(const ServerConfigurationBlock& block,
                                                    http::AbuseEventKind kind) {
    const ServerConfigurationValue* events = first_arg(block, "events");
    const std::int64_t* n = events ? events->as_number() : nullptr;
    if (n == nullptr || *n <= 0) {
        return std::nullopt;
    }
    auto window = whole_seconds(first_arg(block, "window"));
    if (!window) {
        return std::nullopt;
    }
    return AbuseThreshold{static_cast<std::uint64_t>(*n), *window, kind};
}

// Decimal digits with an optional leading "+", from 100 to 599.
std::optional<std::uint16_t> parse_status_code(std::string_view text) {
    // One plus is removed, so "+404" reads as 404, while "++404" fails the digit check.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Five digits keep the value at 99999 or below, so from_chars cannot overflow and its result
    // needs no check. Leading zeros pass: "00404" gives 404.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < 100 || value > 599) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Nullopt means the block cannot be used at all, which differs from a configuration switched off
// by false: that one is returned with enabled unset. log_rejections is an optional second output
// and may be null.
std::optional<AbuseProtectionConfig> read_abuse_protection(
    const ServerConfigurationDirectiveEntry& entry, bool* log_rejections) {
    // Set first so that every return below, including the early ones, leaves a defined value.
    if (log_rejections != nullptr) {
        *log_rejections = false;
    }
    if (!entry.args.empty()) {
        // Only a literal false switches protection off, and it does so even if a block follows.
        // Any other first argument is passed over.
        if (const bool* flag = entry.args[0].as_boolean(); flag && !*flag) {
            AbuseProtectionConfig disabled;
            disabled.enabled = false;
            disabled.thresholds = default_thresholds();
            return disabled;
        }
    }
    AbuseProtectionConfig config;
    if (!entry.children) {
        // The directive alone, or with true: protection with the defaults of an empty block.
        config.thresholds = default_thresholds();
        return config;
    }
    const ServerConfigurationBlock& block = *entry.children;
    if (log_rejections != nullptr) {
        // The bare directive and a non-boolean argument both count as true; only an explicit false
        // keeps the log off.
        if (const auto* entries = block.find("log_rejections"); entries && !entries->empty()) {
            const auto& args = entries->front().args;
            const bool* flag = args.empty() ? nullptr : args[0].as_boolean();
            *log_rejections = flag == nullptr || *flag;
        }
    }
    // A missing or unreadable duration becomes 900 seconds, which is 15 minutes.
    config.ban_duration = whole_seconds(first_arg(block, "ban_duration")).value_or(900);
    // Repeated directives add up, each giving a threshold of its own. The result is grouped by
    // kind in this order, not in the order written.
    for (auto [name, kind] :
         {std::pair{"rate_limit_threshold", http::AbuseEventKind::RateLimitExceeded},
          std::pair{"brute_force_threshold", http::AbuseEventKind::BruteForceFailure},
          std::pair{"custom_threshold", http::AbuseEventKind::Custom}}) {
        if (const auto* entries = block.find(name)) {
            for (const ServerConfigurationDirectiveEntry& threshold : *entries) {
                // An entry without a block is skipped, whereas one with an incomplete block
                // rejects the configuration.
                if (!threshold.children) {
                    continue;
                }
                auto parsed = parse_threshold_block(*threshold.children, kind);
                if (!parsed) {
                    return std::nullopt;
                }
                config.thresholds.push_back(*parsed);
            }
        }
    }
    if (const auto* entries = block.find("error_rate_threshold")) {
        for (const ServerConfigurationDirectiveEntry& threshold : *entries) {
            if (!threshold.children) {
                continue;
            }
            const ServerConfigurationBlock& sub = *threshold.children;
            // Missing parts fall back one by one: events keeps the struct's own default if absent
            // or not positive, window becomes 60 seconds and the status list becomes 404.
            ErrorRateThreshold parsed;
            if (const ServerConfigurationValue* events = first_arg(sub, "events")) {
                if (const std::int64_t* n = events->as_number(); n && *n > 0) {
                    parsed.events = static_cast<std::uint64_t>(*n);
                }
            }
            parsed.window = whole_seconds(first_arg(sub, "window")).value_or(60);
            if (const auto* codes = sub.find("status_codes")) {
                for (const ServerConfigurationDirectiveEntry& line : *codes) {
                    for (const ServerConfigurationValue& arg : line.args) {
                        const std::string* text = arg.as_string();
                        if (text == nullptr) {
                            continue;
                        }
                        auto code = parse_status_code(*text);
                        // One code outside 100 to 599, or with other characters, rejects the
                        // entire configuration rather than just this threshold.
                        if (!code) {
                            return std::nullopt;
                        }
                        parsed.status_codes.push_back(*code);
                    }
                }
            }
            if (parsed.status_codes.empty()) {
                parsed.status_codes.push_back(404);
            }
            config.error_rate_thresholds.push_back(std::move(parsed));
        }
    }
    // Looks only at the three event kinds above. A block with nothing but error_rate_threshold
    // therefore gets the default thresholds as well.
    if (config.thresholds.empty()) {
        config.thresholds = default_thresholds();
    }
    if (const auto* entries = block.find("allowlist")) {
        for (const ServerConfigurationDirectiveEntry& line : *entries) {
            for (const ServerConfigurationValue& arg : line.args) {
                if (const std::string* text = arg.as_string()) {
                    // Text that does not parse as a network is left out and does not reject the
                    // configuration, unlike a bad status code.
                    if (auto network = http::parse_ip_network(*text)) {
                        config.allowlist.push_back(*network);
                    }
                }
            }
        }
    }
    return config;
}

// Condenses the layers into what the stage needs per request. The two directives are searched
// separately, so they may come from different layers. The entry pointer refers into the
// configuration and is used only within this call.
AbuseProtectionSettings AbuseProtectionSettings::derive(
    const core::LayeredConfiguration& configuration) {
    AbuseProtectionSettings settings;
    const ServerConfigurationDirectiveEntry* effective = nullptr;
    // A layer's directive is taken whole: thresholds and allowlists from different layers are not
    // merged.
    configuration.visit_layers([&](const ServerConfigurationBlock& block) {
        if (const auto* entries = block.find("abuse_protection"); entries && !entries->empty()) {
            effective = &entries->front();
            return true;
        }
        return false;
    });
    if (effective != nullptr) {
        // A rejected configuration leaves settings.config null, which run_sync treats like an
        // absent directive.
        if (auto config = read_abuse_protection(*effective, &settings.log_rejections)) {
            settings.config = std::make_shared<const AbuseProtectionConfig>(std::move(*config));
        }
    }
    configuration.visit_layers([&](const ServerConfigurationBlock& block) {
        const auto* entries = block.find("abuse_event");
        // The last entry in a layer counts here, while abuse_protection uses the first. A layer
        // whose last entry has no argument passes the search on; an argument that is not a string
        // ends it without an event name.
        if (entries == nullptr || entries->empty() || entries->back().args.empty()) {
            return false;
        }
        if (const std::string* name = entries->back().args[0].as_string()) {
            settings.custom_event = *name;
        }
        return true;
    });
    return settings;
}

AbuseProtectionStage::AbuseProtectionStage(std::shared_ptr<AbuseRegistry> registry)
    : registry_(std::move(registry)) {}

// The ban is looked up by client address, so the stage that settles the address has to come first.
// Running ahead of the other three keeps a banned client from getting a cached response or costing
// a rate-limit or password check.
std::vector<core::StageConstraint> AbuseProtectionStage::constraints() const {
    return {core::StageConstraint::after("client_ip_from_header"),
            core::StageConstraint::before("cache"), core::StageConstraint::before("rate_limit"),
            core::StageConstraint::before("basicauth")};
}

// Either directive is enough, because a custom event is reported even where no protection is
// configured.
bool AbuseProtectionStage::is_applicable(const ServerConfigurationBlock* block) const {
    return block != nullptr && (core::block_has_directive(*block, "abuse_protection") ||
                                core::block_has_directive(*block, "abuse_event"));
}

// Handles the request on its way in. It stops with a 403 for a banned address and otherwise
// continues, after reporting an expired ban or a custom event if there is one.
core::StageResult AbuseProtectionStage::run_sync(http::HttpContext& context) {
    const std::shared_ptr<const AbuseProtectionSettings> settings =
        core::settings_for<AbuseProtectionSettings>(context.configuration);
    // Attached ahead of the ban lookup, so run_inverse_sync can find the configuration however the
    // lookup ends. The shared pointer keeps it alive for as long as the request holds it.
    if (settings->config) {
        context.extensions.insert(AttachedAbuseConfig{settings->config});
    }
    if (settings->config && context.remote_address) {
        const boost::asio::ip::address& client = context.remote_address->ip;
        // The enabled flag is not tested in this stage; the registry gets the whole configuration
        // with the address. Of the possible results, only Banned ends the request.
        BanLookup result = registry_->lookup_ban(client, *settings->config);
        if (auto* banned = std::get_if<Banned>(&result)) {
            // Truncated to whole seconds: 59.9 seconds left gives "59", and the last fraction of a
            // second gives "0".
            const auto remaining = static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(banned->remaining).count());
            http::HeaderMap headers;
            headers.append("retry-after", std::to_string(remaining));
            context.response = http::HttpResponse::builtin_error(403, std::move(headers));
            const std::string address = http::format_ip(normalise_address(client));
            if (settings->log_rejections) {
                obs::emit_request_log(
                    context, kTarget, obs::log_level::Debug,
                    fmt::format("Ban rejection: IP {} - {}", address, banned->reason),
                    "Ban rejection",
                    {{"client.address", address},
                     {"tarvex.abuseban.reason", banned->reason},
                     {"tarvex.abuseban.remaining_secs", remaining}});
            }
            // Metrics are sent only if the request has an emitter, whatever log_rejections says.
            // The reason is an attribute but the address is not, as that would create a separate
            // series for each client.
            if (context.emitter) {
                obs::MetricEvent event;
                event.name = "tarvex.abuseban.rejected";
                event.unit = "{request}";
                event.description = "Requests rejected due to IP ban.";
                event.instrument = obs::InstrumentKind::counter();
                event.value = std::uint64_t{1};
                event.attributes = {{"tarvex.abuseban.reason", banned->reason}};
                event.exemplar_context = http::get_request_trace_context(context);
                obs::emit_event(*context.emitter, std::move(event));
            }
            // The outcome is recorded twice, in the request's attributes and in its log fields.
            // The remaining time is signed in the first and unsigned in the second, and error.type
            // goes to the attributes alone.
            http::RequestAttributes& attributes = http::request_attributes_mut(context);
            attributes["tarvex.abuseban.action"] = std::string_view("rejected");
            attributes["tarvex.abuseban.reason"] = banned->reason;
            attributes["tarvex.abuseban.remaining_secs"] = remaining;
            attributes["error.type"] = std::string_view("ip_banned");
            http::RequestLogFields& fields = http::request_log_fields_mut(context);
            fields["tarvex.abuseban.action"] = std::string("rejected");
            fields["tarvex.abuseban.reason"] = banned->reason;
            fields["tarvex.abuseban.remaining_secs"] = static_cast<std::uint64_t>(remaining);
            // Returning here also means that a banned client's request reports no custom event
            // below.
            return core::StageControl::Stop;
        }
        // The ban has run out, so its end is reported and the request goes on as if there had been
        // none.
        if (auto* expired = std::get_if<Expired>(&result)) {
            registry_->report_expired(context, normalise_address(client), expired->reason);
        }
        // Marks requests that passed the lookup, including one whose ban has just expired. Without
        // a configuration or a client address the field is not set here.
        http::request_attributes_mut(context)["tarvex.abuseban.action"] = std::string_view("skip");
        http::request_log_fields_mut(context)["tarvex.abuseban.action"] = std::string("skip");
    }
    // Does not depend on settings->config, so a honeypot path can report events with abuse_event
    // alone. Each request that gets this far reports one.
    if (settings->custom_event && context.remote_address) {
        // The sink is null if none has been published, and the event is then dropped.
        if (http::AbuseEventSink* sink = http::abuse_event_sink()) {
            http::AbuseEvent event;
            event.message = fmt::format("Custom abuse event: {}", *settings->custom_event);
            event.client_address = context.remote_address->ip;
            event.kind = http::AbuseEventKind::Custom;
            sink->record_event(event, context);
        }
    }
    return core::StageControl::Continue;
}

// The returned optional is always filled, since nothing in the stage has to wait; run gives the
// same result as a coroutine.
std::optional<core::StageResult> AbuseProtectionStage::run_now(http::HttpContext& context) {
    return run_sync(context);
}

boost::asio::awaitable<core::StageResult> AbuseProtectionStage::run(http::HttpContext& context) {
    co_return run_sync(context);
}

// Reports a response whose status is on an error-rate list. It works from the configuration
// attached by run_sync and does not derive settings again.
void AbuseProtectionStage::run_inverse_sync(http::HttpContext& context) {
    const AttachedAbuseConfig* attached = context.extensions.get<AttachedAbuseConfig>();
    if (attached == nullptr || !attached->config ||
        attached->config->error_rate_thresholds.empty()) {
        return;
    }
    // A request that ends without a response counts as 404, and so does a response that is neither
    // of the two forms read below. An aborted one carries no status and reports nothing.
    std::uint16_t status = 404;
    if (context.response) {
        if (context.response->is_abort()) {
            return;
        }
        if (const auto* message = context.response->as_custom()) {
            status = message->status;
        } else if (const auto* error = context.response->as_builtin_error()) {
            status = error->status;
        }
    }
    const auto& thresholds = attached->config->error_rate_thresholds;
    // Several thresholds may list the same status, yet only one event is sent. It carries the
    // status, so the receiver can tell which thresholds it concerns.
    const bool listed = std::any_of(thresholds.begin(), thresholds.end(), [&](const auto& t) {
        return std::find(t.status_codes.begin(), t.status_codes.end(), status) !=
               t.status_codes.end();
    });
    if (!listed || !context.remote_address) {
        return;
    }
    if (http::AbuseEventSink* sink = http::abuse_event_sink()) {
        http::AbuseEvent event;
        event.message = fmt::format("Error rate: {} responses", status);
        event.client_address = context.remote_address->ip;
        event.status = status;
        event.kind = http::AbuseEventKind::ErrorRate;
        sink->record_event(event, context);
    }
}

boost::asio::awaitable<core::InverseResult> AbuseProtectionStage::run_inverse(
    http::HttpContext& context) {
    run_inverse_sync(context);
    co_return core::InverseResult{};
}

}  // namespace tarvex::http_abuseban
