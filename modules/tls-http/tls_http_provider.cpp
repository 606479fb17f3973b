#include "modules/tls-http/tls_http_provider.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "core/duration.hpp"
#include "core/layered_configuration.hpp"
#include "modules/ocsp-stapler/ocsp_service.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/session_tickets.hpp"
#include "types/tls/tls_server_config.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls_http {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;

const ServerConfigurationDirectiveEntry* first_entry(const ServerConfigurationBlock& block,
                                                     std::string_view name) {
    const auto* entries = block.find(name);
    return entries == nullptr || entries->empty() ? nullptr : &entries->front();
}

bool switched_on(const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.empty())
        return true;
    const bool* b = entry.args[0].as_boolean();
    return b == nullptr || *b;
}

bool flag(const ServerConfigurationBlock& block, std::string_view name) {
    const auto* entry = first_entry(block, name);
    return entry != nullptr && switched_on(*entry);
}

constexpr std::string_view kMissingUrl =
    "Invalid `tls-http` configuration: `tls-http` module requires certificate URL endpoint";

}  // namespace

std::optional<core::ServerConfigurationSpan> directive_span(const ServerConfigurationBlock& block,
                                                            std::string_view name) {
    const auto* entry = first_entry(block, name);
    if (entry == nullptr)
        return std::nullopt;
    return core::directive_entry_span(*entry);
}

core::ValidationResult validate_tls_http_block(const ServerConfigurationBlock& block,
                                               core::ValidationContext& context) {
    enum class Rule { Text, Interval, Flag };
    static constexpr std::pair<std::string_view, Rule> rules[] = {
        {"url", Rule::Text},
        {"refresh_interval", Rule::Interval},
        {"no_verification", Rule::Flag},
        {"on_demand", Rule::Flag},
        {"on_demand_ask", Rule::Text},
        {"on_demand_ask_auth", Rule::Text},
        {"on_demand_ask_no_verification", Rule::Flag},
    };
    for (const auto& [name, rule] : rules) {
        const auto* entries = block.find(name);
        if (entries == nullptr)
            continue;
        context.mark_handled(name);
        for (const auto& entry : *entries) {
            std::optional<std::string> fault;
            if (rule == Rule::Flag) {
                if (entry.args.size() > 1 ||
                    (entry.args.size() == 1 && !entry.args[0].is_boolean()))
                    fault = fmt::format(
                        "Invalid directive '{}': argument count or type mismatch "
                        "(expected one of the valid signatures)",
                        name);
            } else if (entry.args.size() > 1) {
                fault = core::argument_count_message(name, 1, entry.args.size());
            } else if (entry.args.size() == 1) {
                const auto& v = entry.args[0];
                const bool bad = rule == Rule::Interval
                                     ? (v.is_float() || v.is_boolean())
                                     : (v.is_number() || v.is_float() || v.is_boolean());
                if (bad)
                    fault = "Invalid directive: argument type mismatch at position 0";
            }
            if (fault)
                return core::validation_error(std::move(*fault), core::directive_entry_span(entry));
        }
    }
    if (block.directives->empty())
        return {};
    auto advise = [&](std::string message, std::optional<core::ServerConfigurationSpan> span) {
        context.diagnostics.push_back(
            core::ConfigurationDiagnostic{core::DiagnosticKind::BestPracticeViolation,
                                          std::move(message), context.scope, std::move(span)});
    };
    if (const auto* url = first_entry(block, "url"); url && !url->args.empty()) {
        const std::string* text = url->args[0].as_string();
        if (text != nullptr && text->starts_with("http://"))
            advise(
                "`url` uses plain HTTP for a certificate endpoint that returns private keys; "
                "use HTTPS with authentication in production",
                url->args[0].span);
    }
    if (flag(block, "no_verification"))
        advise(
            "`no_verification` disables TLS certificate verification for the certificate "
            "endpoint; keep verification enabled unless the endpoint is strictly internal and "
            "otherwise authenticated",
            tls_http::directive_span(block, "no_verification"));
    if (flag(block, "on_demand") && !block.has("on_demand_ask"))
        advise(
            "`on_demand` without `on_demand_ask` allows certificate fetching for arbitrary "
            "hostnames; configure `on_demand_ask` to approve requests",
            tls_http::directive_span(block, "on_demand"));
    if (flag(block, "on_demand_ask_no_verification"))
        advise(
            "`on_demand_ask_no_verification` disables TLS verification for the approval "
            "endpoint; keep verification enabled unless the endpoint is strictly internal and "
            "otherwise authenticated",
            tls_http::directive_span(block, "on_demand_ask_no_verification"));
    return {};
}

Result<TlsHttpConfig> read_tls_http_config(const ServerConfigurationBlock& block) {
    TlsHttpConfig config;
    const auto* url = first_entry(block, "url");
    if (url == nullptr || url->args.empty())
        return make_error(std::string(kMissingUrl));
    auto text = tls::value_as_static_text(url->args[0]);
    if (!text || !boost::urls::parse_uri_reference(*text))
        return make_error(std::string(kMissingUrl));
    config.url = std::move(*text);
    if (const auto* interval = first_entry(block, "refresh_interval");
        interval && !interval->args.empty()) {
        const auto& v = interval->args[0];
        if (const auto* n = v.as_number()) {
            // A negative count reads as a practically endless interval.
            config.refresh_interval = std::chrono::seconds(static_cast<std::int64_t>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), 946080000ULL)));
        } else if (const auto* f = v.as_float()) {
            if (*f >= 0 && *f < 946080000.0)
                config.refresh_interval =
                    std::chrono::nanoseconds(static_cast<std::int64_t>(*f * 1e9));
        } else if (const auto* s = v.as_string()) {
            if (auto parsed = core::parse_duration(*s))
                config.refresh_interval = *parsed;
        }
    }
    config.no_verification = flag(block, "no_verification");
    config.on_demand = flag(block, "on_demand");
    config.on_demand_ask_no_verification = flag(block, "on_demand_ask_no_verification");
    config.on_demand_ask = tls::directive_string_value(block, "on_demand_ask");
    config.on_demand_ask_auth = tls::directive_string_value(block, "on_demand_ask_auth");
    return config;
}

DatedKey DatedKey::of(tls::SharedCertifiedKey key) {
    DatedKey dated{std::move(key)};
    if (dated.key && !dated.key->chain.empty())
        if (const auto validity = tls::certificate_validity(dated.key->chain.front()))
            dated.not_after = validity->not_after;
    return dated;
}

tls::SharedCertifiedKey DatedKey::while_valid() const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now <= not_after ? key : nullptr;
}

void PollQueue::push(PollRequest request) {
    std::lock_guard guard(lock_);
    pending_.push_back(std::move(request));
}

std::vector<PollRequest> PollQueue::take() {
    std::lock_guard guard(lock_);
    return std::exchange(pending_, {});
}

PollQueue& poll_queue() {
    static PollQueue* queue = new PollQueue();
    return *queue;
}

void TlsHttpOnDemandState::request(std::string name, std::uint16_t port) {
    std::function<void()> wake;
    {
        std::lock_guard guard(queue_lock_);
        if (queue_.size() >= kMaxPending) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queue_.emplace_back(std::move(name), port);
        wake = wake_;
    }
    if (wake)
        wake();
}

std::deque<std::pair<std::string, std::uint16_t>> TlsHttpOnDemandState::take_requests() {
    std::lock_guard guard(queue_lock_);
    return std::exchange(queue_, {});
}

void TlsHttpOnDemandState::set_waker(std::function<void()> wake) {
    std::lock_guard guard(queue_lock_);
    wake_ = std::move(wake);
}

void TlsHttpOnDemandState::register_config(TlsHttpOnDemandConfig config) {
    std::lock_guard guard(config_lock_);
    // The first on-demand host of a port decides for it within one generation; what a
    // generation that never started left behind does not count.
    auto [it, inserted] = pending_configs_.try_emplace(config.port, config);
    if (!inserted && it->second.alive.expired())
        it->second = std::move(config);
}

void TlsHttpOnDemandState::publish_configs() {
    std::lock_guard guard(config_lock_);
    configs_.clear();
    for (auto& [port, config] : pending_configs_)
        if (!config.alive.expired())
            configs_.emplace(port, std::move(config));
    pending_configs_.clear();
}

std::optional<TlsHttpOnDemandConfig> TlsHttpOnDemandState::config_for_port(std::uint16_t port) {
    std::lock_guard guard(config_lock_);
    auto it = configs_.find(port);
    if (it == configs_.end())
        return std::nullopt;
    return it->second;
}

bool TlsHttpOnDemandState::has_configs() {
    std::lock_guard guard(config_lock_);
    return !configs_.empty();
}

std::shared_ptr<TlsHttpOnDemandState> on_demand_state() {
    static const std::shared_ptr<TlsHttpOnDemandState> state =
        std::make_shared<TlsHttpOnDemandState>();
    return state;
}

namespace {

// Server names differ in letter case and by a final dot without naming another host (the
// connection chose the host by this same form): one certificate and one fetch serve them all.
std::string on_demand_name(std::string_view server_name) {
    while (!server_name.empty() && server_name.back() == '.')
        server_name.remove_suffix(1);
    std::string name(server_name);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

}  // namespace

tls::SharedCertifiedKey TlsHttpOnDemandResolver::resolve(const tls::ClientHello& hello) const {
    if (!hello.server_name)
        return nullptr;
    const std::string name = on_demand_name(*hello.server_name);
    if (name.empty())
        return nullptr;
    {
        std::shared_lock guard(state_->sni_cert_lock, std::try_to_lock);
        if (guard.owns_lock()) {
            auto it = state_->certificates.find(name);
            if (it != state_->certificates.end())
                return it->second.while_valid();
        }
    }
    state_->request(name, port_);
    return nullptr;
}

Result<void> TlsHttpProvider::build(tls::TlsProviderContext& context) {
    const ServerConfigurationBlock& block = context.tls_block();
    const tls::TlsSettings settings = tls::parse_tls_settings(block);
    auto config = read_tls_http_config(block);
    if (!config)
        return tl::unexpected(config.error());
    auto base = tls::build_server_config(settings);
    if (!base)
        return tl::unexpected(base.error());
    auto ticketer = tls::build_session_ticketer(block);
    auto status = std::make_shared<StatusSlot>();
    const std::string host = tls::host_label(context.host_name, context.host_address);
    std::shared_ptr<const tls::CertificateResolver> resolver;
    std::shared_ptr<CertificateSlot> slot;
    if (config->on_demand) {
        auto state = on_demand_state();
        auto on_demand = std::make_shared<TlsHttpOnDemandResolver>(state, context.port);
        state->register_config(TlsHttpOnDemandConfig{*config, host, context.port, on_demand});
        resolver = std::move(on_demand);
    } else {
        slot = std::make_shared<CertificateSlot>();
        resolver = std::make_shared<TlsHttpResolver>(slot);
    }
    resolver = ocsp_stapler::wrap_for_stapling(std::move(resolver), settings.ocsp);
    auto server = std::make_shared<const tls::TlsServerConfig>(
        tls::finish_server_config(*base, std::move(resolver), context.alpn, std::move(ticketer)));
    context.acceptor = std::make_shared<TlsHttpAcceptor>(std::move(server), status, slot);
    if (slot)
        poll_queue().push(PollRequest{host, std::move(*config), slot, status});
    return {};
}

}  // namespace tarvex::tls_http
