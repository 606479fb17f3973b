/*
 * These tests pin how a configuration adapter is chosen, what the validation pass reports, and how
 * the runtime settings are read from layered configuration. The adapter tests feed a small map of
 * fakes to the choosing functions, which is enough because a choice needs names and file
 * extensions but no loading. The validation tests build configurations by hand and pass in their
 * own validators and scope loader, then compare the rendered diagnostics word for word. Changing a
 * message, the order of findings or the fallback for a missing span therefore shows up here.
 */
#include "entrypoint/commands.hpp"

#include <gtest/gtest.h>

#include "entrypoint/run_command.hpp"
#include "entrypoint/validation_pass.hpp"

namespace tarvex::entrypoint {
namespace {

// Offers a fixed extension list and fails any load. A choice that tried to load the file would
// meet the "not here" error, so the passing cases show that choosing rests on names and
// extensions.
class FakeAdapter : public core::ConfigurationAdapter {
  public:
    explicit FakeAdapter(std::vector<std::string> extensions) : extensions_(std::move(extensions)) {}
    core::ConfigurationLoadResult load(const core::AdapterParameters&) const override {
        return tl::unexpected(core::ConfigurationLoadError::plain("not here"));
    }
    std::vector<std::string> file_extensions() const override { return extensions_; }

  private:
    std::vector<std::string> extensions_;
};

// The two extension lists share no entry, so a lookup has at most one match and the order in which
// the map is walked can't change a result.
core::ConfigurationAdapters builtin_adapters() {
    core::ConfigurationAdapters adapters;
    adapters["tarvexconf"] = std::make_shared<FakeAdapter>(std::vector<std::string>{"conf", "tarvex"});
    adapters["json"] = std::make_shared<FakeAdapter>(std::vector<std::string>{"json"});
    return adapters;
}

TEST(AdapterChoice, ByOptionOrByExtension) {
    auto adapters = builtin_adapters();
    struct Case {
        const char* path;
        std::optional<std::string> option;
        std::optional<std::string> expected;
    } cases[] = {
        {"./tarvex.conf", {}, "tarvexconf"},
        {"/etc/site.tarvex", {}, "tarvexconf"},
        {"x.json", {}, "json"},
        {"X.JSON", {}, std::nullopt},       // extensions compare exactly
        {"x.yaml", {}, std::nullopt},
        {".conf", {}, std::nullopt},        // a leading dot is no extension
        {"dir/..", {}, std::nullopt},
        {"noext", {}, std::nullopt},
        {"x.yaml", "json", "json"},         // the option wins without a lookup
        {"x.conf", "nosuch", "nosuch"},
    };
    for (const auto& c : cases) {
        // The path is streamed into the failure text because the loop runs all rows on one line of
        // code, which alone would not tell which row failed.
        EXPECT_EQ(select_adapter_name(c.path, c.option, adapters), c.expected) << c.path;
    }
}

// Covers how the parameters are filled: explicit pairs replace the file parameter, and the file is
// passed on just when no pair was found. The last two checks tell the two failures apart.
TEST(AdapterChoice, FileParameterOnlyWithoutOtherPairs) {
    {
        auto adapters = builtin_adapters();
        // With no options at all the path falls back to ./tarvex.conf, whose extension also
        // settles the adapter.
        auto chosen = choose_adapter({}, adapters);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->parameters, (core::AdapterParameters{{"file", "./tarvex.conf"}}));
    }
    {
        auto adapters = builtin_adapters();
        // The text is cut at semicolons, spaces around key and value are trimmed, and blank pieces
        // are dropped: "watch = 1 ;; ;" leaves the single pair watch and 1. The path a.conf still
        // picks the adapter, although it is absent from the parameters.
        auto chosen = choose_adapter({"a.conf", "watch = 1 ;; ;", {}}, adapters);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->parameters, (core::AdapterParameters{{"watch", "1"}}));
    }
    {
        auto adapters = builtin_adapters();
        // Text without an equals sign gives no pair and no error, so the result is the same as
        // with no parameter text: the file alone.
        auto chosen = choose_adapter({"a.conf", "no pairs here", {}}, adapters);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->parameters, (core::AdapterParameters{{"file", "a.conf"}}));
    }
    auto adapters = builtin_adapters();
    // No option is given and no adapter lists yaml, so the name can't be determined.
    EXPECT_EQ(choose_adapter({"a.yaml", {}, {}}, adapters).error().message(),
              "Configuration adapter not specified and could not be determined from file "
              "extension");
    // Here the option is taken over the known extension conf, and it is the later lookup of "yaml"
    // in the map that fails. Hence the different message.
    EXPECT_EQ(choose_adapter({"a.conf", {}, "yaml"}, adapters).error().message(),
              "Configuration adapter not found");
}

// Builds a directive entry at the given line, column 1, of t.conf. Giving each entry its own line
// lets the expected texts show which entry a finding came from.
core::ServerConfigurationDirectiveEntry entry(std::uint64_t line,
                                              std::vector<core::ServerConfigurationValue> args = {}) {
    core::ServerConfigurationDirectiveEntry e;
    e.args = std::move(args);
    e.span = core::ServerConfigurationSpan{line, 1, std::string("t.conf")};
    return e;
}

// Claims one directive name, fails on another.
class ClaimingValidator : public core::ConfigurationValidator {
  public:
    // An empty fail_on means this validator accepts any block.
    ClaimingValidator(std::string claim, std::string fail_on = {})
        : claim_(std::move(claim)), fail_on_(std::move(fail_on)) {}
    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override {
        // The claim is made just when the block has the directive, and before the failure check,
        // so it is recorded in the context even if this same call then returns an error.
        if (block.has(claim_)) context.mark_handled(claim_);
        if (!fail_on_.empty() && block.has(fail_on_)) {
            return core::validation_error("Invalid `" + fail_on_ + "`");
        }
        return {};
    }

  private:
    std::string claim_, fail_on_;
};

// Lists each host block of the http ports as a scope of the "http" protocol, which is what makes
// the protocol validators run on it.
class ScopeLoader : public core::ModuleLoader {
  public:
    void collect_validation_scopes(const core::ServerConfiguration& configuration,
                                   core::ValidationScopes& scopes) override {
        // The call to at() throws when there is no "http" key, so a test that uses this loader
        // must add an http port first.
        for (const auto& port : configuration.ports.at("http")) {
            for (const auto& [filters, block] : port.hosts) {
                // The host name becomes the scope's label and ends up in the diagnostics as 'http
                // example.com'. A host without a name filter gets an empty label.
                scopes["http"].emplace_back(filters.host.value_or(""), block);
            }
        }
    }
};

TEST(ValidationPass, EmptyConfigurationIsInvalid) {
    core::ServerConfiguration configuration;
    // A default configuration has no ports, directives or matchers, so the pass returns before it
    // touches the empty validator lists or the null providers.
    auto result = validate_configuration({}, configuration, {}, {}, nullptr);
    EXPECT_FALSE(result.valid);
    ASSERT_EQ(result.diagnostics.size(), 1u);
    EXPECT_EQ(core::to_string(result.diagnostics[0]),
              "Invalid configuration (global configuration): Empty configuration provided");
    // A missing span and scope are written as null rather than left out, so a reader of the JSON
    // finds the same keys in each finding.
    EXPECT_EQ(diagnostics_to_json(result),
              "{\n  \"valid\": false,\n  \"diagnostics\": [\n    {\n      \"kind\": \"Invalid "
              "configuration\",\n      \"message\": \"Empty configuration provided\",\n      "
              "\"span\": null,\n      \"scope\": null\n    }\n  ]\n}");
}

TEST(ValidationPass, UnclaimedDirectivesPerEntryAndScopesStartUnclaimed) {
    core::ServerConfiguration configuration;
    core::ServerConfigurationBlock global;
    global.directives_mut()["tcp"].push_back(entry(1));
    global.directives_mut()["bogus"] = {entry(2), entry(3), entry(4)};
    configuration.global_config = std::make_shared<const core::ServerConfigurationBlock>(global);
    core::ServerConfigurationBlock host;
    host.directives_mut()["tcp"].push_back(entry(10));  // claimed globally, not here
    host.directives_mut()["root"].push_back(entry(11));
    core::ServerConfigurationPort port;
    port.hosts.emplace_back(core::ServerConfigurationHostFilters{{}, "example.com"}, host);
    configuration.ports["http"].push_back(port);

    core::ModuleLoaders loaders{std::make_shared<ScopeLoader>()};
    core::ConfigurationValidators validators{std::make_shared<ClaimingValidator>("tcp")};
    core::ProtocolValidators protocol{
        {"http", {std::make_shared<ClaimingValidator>("root")}}};
    auto result = validate_configuration(loaders, configuration, validators, protocol, nullptr);
    // Unknown directives are findings but don't make the configuration invalid.
    EXPECT_TRUE(result.valid);
    std::vector<std::string> texts;
    for (const auto& d : result.diagnostics) texts.push_back(core::to_string(d));
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "Unknown directive (global configuration in file 't.conf' at line 2, column "
                  "1): `bogus` is unused in the block",
                  "Unknown directive (global configuration in file 't.conf' at line 3, column "
                  "1): `bogus` is unused in the block",
                  "Unknown directive (global configuration in file 't.conf' at line 4, column "
                  "1): `bogus` is unused in the block",
                  "Unknown directive (block 'http example.com' in file 't.conf' at line 10, "
                  "column 1): `tcp` is unused in the block",
              }));
}

// An error stops the pass at once. The second validator doesn't run, the host scope isn't visited,
// and the search for unused directives is skipped, so `broken`, which nobody claimed, yields the
// one error and no unknown-directive finding.
TEST(ValidationPass, ValidatorErrorEndsThePass) {
    core::ServerConfiguration configuration;
    core::ServerConfigurationBlock global;
    global.span = core::ServerConfigurationSpan{1, 1, {}};
    global.directives_mut()["broken"].push_back(entry(5));
    configuration.global_config = std::make_shared<const core::ServerConfigurationBlock>(global);
    core::ServerConfigurationPort port;
    port.hosts.emplace_back(core::ServerConfigurationHostFilters{}, core::ServerConfigurationBlock{});
    configuration.ports["http"].push_back(port);
    core::ModuleLoaders loaders{std::make_shared<ScopeLoader>()};
    core::ConfigurationValidators validators{
        std::make_shared<ClaimingValidator>("x", "broken"),
        std::make_shared<ClaimingValidator>("never")};
    auto result = validate_configuration(loaders, configuration, validators, {}, nullptr);
    EXPECT_FALSE(result.valid);
    ASSERT_EQ(result.diagnostics.size(), 1u);
    EXPECT_EQ(core::to_string(result.diagnostics[0]),
              "Invalid configuration (global configuration at line 1, column 1): Invalid `broken`");
}

// When runtime is given more than once, the last entry counts as a whole and the earlier ones are
// not merged in.
TEST(RuntimeSettings, ReadFromTheLastRuntimeBlock) {
    auto block_with = [](std::vector<std::pair<std::string, core::ServerConfigurationDirectiveEntry>> d) {
        core::ServerConfigurationBlock b;
        for (auto& [name, e] : d) b.directives_mut()[name].push_back(e);
        return b;
    };
    using V = core::ServerConfigurationValue;
    core::ServerConfigurationDirectiveEntry first_runtime;
    // A directive without arguments reads as switched on, which the second half of the test checks
    // on its own.
    first_runtime.children = block_with({{"io_uring", entry(1)}});
    core::ServerConfigurationDirectiveEntry last_runtime;
    // Values that can't be a CPU number are skipped one by one: from 2, -1, "x" and 3 the list
    // keeps 2 and 3, in order.
    last_runtime.children = block_with({{"io_uring", entry(2, {V::boolean(false)})},
                                        {"cpu_affinity", entry(3, {V::number(2), V::number(-1),
                                                                   V::string("x"), V::number(3)})}});
    core::ServerConfigurationBlock global;
    global.directives_mut()["runtime"] = {first_runtime, last_runtime};
    core::LayeredConfiguration layered(std::make_shared<const core::ConfigurationLayers>(
        core::ConfigurationLayers{std::make_shared<const core::ServerConfigurationBlock>(global)}));
    EXPECT_EQ(read_runtime_settings(layered),
              (RuntimeSettings{false, std::vector<std::uint64_t>{2, 3}}));

    // The earlier entry alone gives true for io_uring, so the false above really came from the
    // later entry. Without cpu_affinity the list is nullopt, not empty.
    core::ServerConfigurationBlock bare;
    bare.directives_mut()["runtime"] = {first_runtime};
    core::LayeredConfiguration on(std::make_shared<const core::ConfigurationLayers>(
        core::ConfigurationLayers{std::make_shared<const core::ServerConfigurationBlock>(bare)}));
    EXPECT_EQ(read_runtime_settings(on), (RuntimeSettings{true, std::nullopt}));
    // A configuration with no layers gives the default settings.
    EXPECT_EQ(read_runtime_settings(core::LayeredConfiguration()), RuntimeSettings{});
}

}  // namespace
}  // namespace tarvex::entrypoint
