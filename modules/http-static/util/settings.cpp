/*
 * Looks directives up in the layers of a configuration. Each visitor returns true to stop at the
 * layer that decides and false to go on to the next, and a directive's last entry in a layer is
 * the one that counts.
 */
#include "modules/http-static/util/settings.hpp"

namespace tarvex::http_static {

const core::ServerConfigurationValue* setting_value(const core::LayeredConfiguration& configuration,
                                                    std::string_view directive) {
    const core::ServerConfigurationValue* found = nullptr;
    configuration.visit_layers([&](const core::ServerConfigurationBlock& block) {
        const auto* entries = block.find(directive);
        if (entries == nullptr || entries->empty() || entries->back().args.empty())
            return false;
        // Points at the argument inside the block, not at a copy, so it is valid only while that
        // block lives unchanged.
        found = &entries->back().args.front();
        return true;
    });
    return found;
}

bool setting_on_unless_false(const core::LayeredConfiguration& configuration,
                             std::string_view directive) {
    const core::ServerConfigurationValue* value = setting_value(configuration, directive);
    const bool* flag = value ? value->as_boolean() : nullptr;
    // A missing directive and a value that is not a Boolean both give a null flag, hence on.
    return flag == nullptr || *flag;
}

bool setting_flag(const core::LayeredConfiguration& configuration, std::string_view directive) {
    bool on = false;
    configuration.visit_layers([&](const core::ServerConfigurationBlock& block) {
        const auto* entries = block.find(directive);
        if (entries == nullptr || entries->empty())
            return false;
        // Unlike in setting_value, a bare entry decides here: it turns the flag on even if an
        // outer layer says false.
        const auto& args = entries->back().args;
        const bool* flag = args.empty() ? nullptr : args.front().as_boolean();
        on = flag == nullptr || *flag;
        return true;
    });
    return on;
}

}  // namespace tarvex::http_static
