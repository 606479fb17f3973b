/*
 * Flattens the layered configuration into one record the stages can read without walking the
 * layers again. derive gathers the abort switch, networks, status rules and links,
 * read_response_config hands out the stored record, and address_refused applies the two address
 * lists to a client. Names, links and rule values are views or pointers into the layers, so the
 * record must not be used after the layers are gone. Entries that cannot be used are passed over
 * without an error, since reporting them is the validator's work.
 */
#include "modules/http-response/response_config.hpp"

namespace tarvex::http_response {

namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Every layer, most specific first.
template <typename Visit>
void for_every_layer_entry(const core::LayeredConfiguration& configuration, std::string_view name,
                           Visit&& visit) {
    const core::ConfigurationLayers& layers = configuration.layers();
    // The counter runs one above the index, so the unsigned value stops cleanly at 0 and an empty
    // layer list gives no pass at all. The last layer is visited first.
    for (std::size_t i = layers.size(); i > 0; --i) {
        if (const auto* entries = layers[i - 1]->find(name)) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                visit(entry);
            }
        }
    }
}

// Only a first value of false turns an entry off: a bare directive and a first value of another
// type both count as on.
bool simple_on(const ServerConfigurationDirectiveEntry& entry) {
    if (entry.args.empty()) {
        return true;
    }
    const bool* flag = entry.args.front().as_boolean();
    return flag == nullptr || *flag;
}

// Adds to the list without clearing it. Values that are not strings or do not parse are dropped.
void read_networks(const core::LayeredConfiguration& configuration, std::string_view name,
                   std::vector<http::IpNetwork>& out) {
    core::for_each_directive_entry(configuration, name,
                                   [&](const ServerConfigurationDirectiveEntry& entry) {
                                       for (const ServerConfigurationValue& value : entry.args) {
                                           if (const std::string* text = value.as_string()) {
                                               if (auto network = http::parse_ip_network(*text)) {
                                                   out.push_back(*network);
                                               }
                                           }
                                       }
                                   });
}

// The first value of the block's first entry of the sub-directive, when that entry has one.
const ServerConfigurationValue* first_value(const ServerConfigurationBlock& block,
                                            std::string_view name) {
    const auto* entries = block.find(name);
    if (entries == nullptr || entries->empty() || entries->front().args.empty()) {
        return nullptr;
    }
    return &entries->front().args.front();
}

}  // namespace

bool abort_entry_on(const ServerConfigurationDirectiveEntry& entry) {
    if (simple_on(entry)) {
        return true;
    }
    // Reached only when the first value is false. `abort false { abort }` is on and `abort false {
    // abort false }` is off; blocks inside the inner entry are not looked at.
    if (entry.children) {
        const auto* inner = entry.children->find("abort");
        return inner != nullptr && !inner->empty() && simple_on(inner->front());
    }
    return false;
}

ResponseModuleConfig ResponseModuleConfig::derive(const core::LayeredConfiguration& configuration) {
    ResponseModuleConfig config;
    for_every_layer_entry(configuration, "abort", [&](const ServerConfigurationDirectiveEntry& e) {
        // One entry that is on in any layer is enough; a later entry that is off does not clear
        // the switch.
        config.abort = config.abort || abort_entry_on(e);
    });
    read_networks(configuration, "block", config.block);
    read_networks(configuration, "allow", config.allow);

    for_every_layer_entry(configuration, "status", [&](const ServerConfigurationDirectiveEntry& e) {
        if (e.args.empty()) {
            return;
        }
        const std::int64_t* code = e.args.front().as_number();
        // Keeps the cast below from wrapping: 65536 would become 0. The stage applies its own,
        // narrower range when a rule matches.
        if (code == nullptr || *code < 0 || *code > 65535) {
            return;
        }
        StatusRule rule;
        rule.code = static_cast<std::uint16_t>(*code);
        if (e.children) {
            const ServerConfigurationBlock& block = *e.children;
            if (const ServerConfigurationValue* name = first_value(block, "name")) {
                if (const std::string* text = name->as_string(); text && !text->empty()) {
                    rule.name = *text;
                }
            }
            rule.url = first_value(block, "url");
            rule.location = first_value(block, "location");
            rule.body = first_value(block, "body");
            if (const ServerConfigurationValue* regex = first_value(block, "regex")) {
                if (const std::string* text = regex->as_string()) {
                    auto compiled = http::process_pattern_cache().get(*text);
                    if (!compiled) {
                        return;  // the validator reports it; the rule is left out
                    }
                    rule.pattern = std::move(*compiled);
                }
            }
        }
        // Counted from the rules kept so far, so a skipped entry takes no number: if the second of
        // three rules fails to compile, the others get 1 and 2. The position appears in the
        // identifier of an unnamed rule, such as "status-404-rule-2". As the stage takes the first
        // match, the order of this list also decides which rule wins.
        rule.position = config.rules.size() + 1;
        config.rules.push_back(std::move(rule));
    });

    for_every_layer_entry(configuration, "early_hints",
                          [&](const ServerConfigurationDirectiveEntry& e) {
                              if (!e.children) {
                                  return;
                              }
                              if (const auto* links = e.children->find("link")) {
                                  for (const ServerConfigurationDirectiveEntry& link : *links) {
                                      for (const ServerConfigurationValue& value : link.args) {
                                          if (const std::string* text = value.as_string()) {
                                              config.links.push_back(*text);
                                          }
                                      }
                                  }
                              }
                          });
    return config;
}

std::shared_ptr<const ResponseModuleConfig> read_response_config(
    const core::LayeredConfiguration& configuration) {
    return core::settings_for<ResponseModuleConfig>(configuration);
}

bool address_refused(const ResponseModuleConfig& config, const boost::asio::ip::address& address) {
    // An IPv4 client seen through an IPv6 socket arrives in mapped form and has to be unwrapped
    // before it can match an IPv4 network.
    const boost::asio::ip::address client = http::unmap_ipv4(address);
    auto in = [&](const std::vector<http::IpNetwork>& list) {
        for (const http::IpNetwork& network : list) {
            if (network.contains(client)) {
                return true;
            }
        }
        return false;
    };
    // An empty allow list restricts nobody, but one with entries refuses every client outside it.
    // Being on it does not skip the block list: with a /8 allowed and one host inside it blocked,
    // that host is refused, its neighbours pass, and clients outside the /8 are refused.
    if (!config.allow.empty() && !in(config.allow)) {
        return true;
    }
    return in(config.block);
}

}  // namespace tarvex::http_response
