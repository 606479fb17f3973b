/*
 * Runs the registered DNS validators over hand-built blocks and checks the two ways they answer.
 * The returned result carries at most one error, with its message and position. The context
 * collects diagnostics, such as advice on secrets and reports of unknown names, and these can be
 * present although validation succeeds. Directives are given line numbers by the tests, so a
 * reported position can be traced to the directive that caused it.
 */
#include "modules/dns-providers/api_validator.hpp"

#include <gtest/gtest.h>

#include "core/provider_validation.hpp"
#include "modules/dns-providers/dns_providers_loader.hpp"

namespace tarvex::dns_providers {
namespace {

using core::ServerConfigurationValue;
using Value = ServerConfigurationValue;

// One setting together with the line it pretends to stand on.
struct Directive {
    std::string name;
    Value value;
    std::uint64_t line;
};

// Gives each entry a span in "sites.conf" at its directive's line. Directives with the same name
// are appended as separate entries, each with its own position.
core::ServerConfigurationBlock block_of(std::vector<Directive> directives) {
    core::ServerConfigurationBlock block;
    for (auto& d : directives) {
        core::ServerConfigurationDirectiveEntry entry;
        entry.span = core::ServerConfigurationSpan{d.line, 5, std::string("sites.conf")};
        entry.args.push_back(std::move(d.value));
        block.directives_mut()[d.name].push_back(std::move(entry));
    }
    return block;
}

// Makes a value consisting of a single variable, so env("T") refers to env.T. It counts as
// present, but its text is not spelled out in the block.
Value env(std::string name) {
    return Value::interpolated({core::InterpolationPart::variable("env." + name)});
}

// Returns the context along with the result, because the diagnostics are written into it during
// validation.
struct Outcome {
    core::ValidationResult result;
    core::ValidationContext context;
};

// Validates a block in the scope example.com with the validators the module loader registers. The
// provider directive in the block, together with "dns", selects which one applies.
Outcome validate(std::vector<Directive> directives) {
    core::ProviderValidators validators;
    DnsProvidersModuleLoader().register_provider_validators(validators);
    Outcome out;
    // The context shares a const copy, so it stays valid after the local validators are gone.
    out.context.provider_validators = std::make_shared<const core::ProviderValidators>(validators);
    out.context.scope = "example.com";
    out.result = core::validate_provider_block(block_of(std::move(directives)), out.context, "dns");
    return out;
}

// Covers absent settings, settings of the wrong type and values outside a fixed choice. OVH
// endpoints are matched in exact case, so OVH-EU fails although ovh-eu is in the list.
TEST(ApiValidator, RequiredAndChoiceSettingsFailAtTheirPositions) {
    const struct {
        std::vector<Directive> block;
        std::string message;
        // Empty when the directive is absent, since there is no entry to point at. A directive
        // that is present but wrong is reported at its own line, such as 3 for the numeric
        // account_id.
        std::optional<std::uint64_t> line;
    } cases[] = {
        {{{"provider", Value::string("cloudflare"), 1}},
         "Missing or invalid directive 'api_key' for 'cloudflare' DNS provider",
         std::nullopt},
        {{{"provider", Value::string("dnsimple"), 1},
          {"oauth_token", env("T"), 2},
          {"account_id", Value::number(42), 3}},
         "Missing or invalid directive 'account_id' for 'dnsimple' DNS provider",
         3},
        {{{"provider", Value::string("route53"), 1}, {"access_key_id", Value::boolean(true), 4}},
         "Missing or invalid directive 'access_key_id' for 'route53' DNS provider",
         4},
        {{{"provider", Value::string("ovh"), 1},
          {"application_key", env("A"), 2},
          {"application_secret", env("B"), 3},
          {"consumer_key", env("C"), 4},
          {"endpoint", Value::string("ovh-us"), 5}},
         "Invalid value 'ovh-us' for directive 'endpoint' in 'ovh' DNS provider: must be one of "
         "'ovh-eu', "
         "'ovh-ca', 'kimsufi-eu', 'kimsufi-ca', 'soyoustart-eu', 'soyoustart-ca'",
         5},
        {{{"provider", Value::string("ovh"), 1},
          {"application_key", env("A"), 2},
          {"application_secret", env("B"), 3},
          {"consumer_key", env("C"), 4},
          {"endpoint", Value::string("OVH-EU"), 5}},
         "Invalid value 'OVH-EU' for directive 'endpoint' in 'ovh' DNS provider: must be one of "
         "'ovh-eu', "
         "'ovh-ca', 'kimsufi-eu', 'kimsufi-ca', 'soyoustart-eu', 'soyoustart-ca'",
         5},
        // Only what the build can sign with passes.
        {{{"provider", Value::string("rfc2136"), 1},
          {"server", Value::string("udp://127.0.0.1:53"), 2},
          {"key_name", Value::string("k"), 3},
          {"key_secret", env("S"), 4},
          {"key_algorithm", Value::string("HMAC-MD5"), 5}},
         "Invalid value 'HMAC-MD5' for directive 'key_algorithm' in 'rfc2136' DNS provider: must "
         "be one of "
         "'HMAC-SHA256', 'HMAC-SHA384', 'HMAC-SHA512'",
         5},
    };
    for (const auto& c : cases) {
        auto out = validate(c.block);
        ASSERT_FALSE(out.result) << c.message;
        EXPECT_EQ(out.result.error().message, c.message);
        if (c.line) {
            ASSERT_TRUE(out.result.error().span);
            EXPECT_EQ(out.result.error().span->line, *c.line);
        } else {
            EXPECT_FALSE(out.result.error().span);
        }
        // A block that fails gets no secret advice.
        for (const auto& d : out.context.diagnostics) {
            // Just this kind is ruled out; other diagnostics may accompany the error.
            EXPECT_NE(d.kind, core::DiagnosticKind::BestPracticeViolation) << d.message;
        }
    }
}

// The algorithm is compared without regard to case. A choice given through a variable passes,
// because its value cannot be compared with the list at this point.
TEST(ApiValidator, AlgorithmsInAnyCaseAndInterpolatedChoicesPass) {
    for (const char* algorithm : {"hmac-sha256", "HMAC-SHA384", "Hmac-Sha512"}) {
        auto out = validate({{"provider", Value::string("rfc2136"), 1},
                             {"server", Value::string("udp://127.0.0.1:53"), 2},
                             {"key_name", Value::string("k"), 3},
                             {"key_secret", Value::string("c2VjcmV0"), 4},
                             {"key_algorithm", Value::string(algorithm), 5}});
        EXPECT_TRUE(out.result) << algorithm << ": " << out.result.error().message;
        // key_secret is not one of the secret names.
        EXPECT_TRUE(out.context.diagnostics.empty());
    }
    // The same endpoint directive that fails with a literal outside the list is accepted here as a
    // variable.
    auto out = validate({{"provider", Value::string("ovh"), 1},
                         {"application_key", env("A"), 2},
                         {"application_secret", env("B"), 3},
                         {"consumer_key", env("C"), 4},
                         {"endpoint", env("OVH_ENDPOINT_NAME"), 5}});
    EXPECT_TRUE(out.result);
}

// Validation succeeds here, and the findings arrive as diagnostics. A name can earn both kinds:
// password gets advice for its literal value and is also reported as unknown.
TEST(ApiValidator, SecretsInPlainTextGetAdviceAndUnknownNamesAreReported) {
    core::ServerConfigurationBlock block = block_of({{"provider", Value::string("cloudflare"), 1},
                                                     {"api_key", Value::string("plain"), 2},
                                                     {"token", env("TOKEN"), 4},
                                                     {"password", Value::string("x"), 5},
                                                     {"zone_hint", Value::string("y"), 6}});
    core::ServerConfigurationDirectiveEntry second;
    second.span = core::ServerConfigurationSpan{3, 5, std::string("sites.conf")};
    second.args.push_back(Value::string("again"));
    block.directives_mut()["api_key"].push_back(second);

    core::ProviderValidators validators;
    DnsProvidersModuleLoader().register_provider_validators(validators);
    core::ValidationContext context;
    context.provider_validators = std::make_shared<const core::ProviderValidators>(validators);
    context.scope = "example.com";
    ASSERT_TRUE(core::validate_provider_block(block, context, "dns"));

    // Pairs the quoted directive name with its line, 0 standing for a diagnostic without a
    // position.
    std::vector<std::pair<std::string, std::uint64_t>> advice;
    std::vector<std::string> unknown;
    for (const auto& d : context.diagnostics) {
        if (d.kind == core::DiagnosticKind::BestPracticeViolation) {
            EXPECT_EQ(d.scope, "example.com");
            // The message starts with the name in backticks. The search from index 1 finds the
            // closing one, at 8 for `api_key`, and the first 9 characters are the quoted name.
            advice.emplace_back(d.message.substr(0, d.message.find('`', 1) + 1),
                                d.span ? d.span->line : 0);
        } else if (d.kind == core::DiagnosticKind::UnknownDirective) {
            unknown.push_back(d.message);
        }
    }
    // Sorted by line, which is different for each expected entry, so the comparison does not
    // depend on the order of reporting.
    std::sort(advice.begin(), advice.end(), [](auto& a, auto& b) { return a.second < b.second; });
    // token is missing here because its value is a variable, and zone_hint because its name does
    // not mark it as a secret.
    EXPECT_EQ(advice, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {"`api_key`", 2}, {"`api_key`", 3}, {"`password`", 5}}));
    // Looking at the front element also requires that advice is reported ahead of the unknown
    // names.
    EXPECT_NE(context.diagnostics.front().message.find(
                  "appears to contain a DNS provider secret directly in configuration; prefer "
                  "environment "
                  "variable interpolation or another secret-management path"),
              std::string::npos);
    // password and token are scanned, not claimed; the unclaimed names are reported.
    ASSERT_EQ(unknown.size(), 3u);
    EXPECT_NE(
        std::find_if(unknown.begin(), unknown.end(),
                     [](auto& m) { return m.find("`zone_hint` is unused") != std::string::npos; }),
        unknown.end());
}

// Validators are keyed by provider name and the word "dns", with the name matched in exact case.
TEST(ApiValidator, KindsAreRegisteredUnderTheirExactNames) {
    core::ProviderValidators validators;
    DnsProvidersModuleLoader().register_provider_validators(validators);
    // Must change whenever a provider validator is added or dropped.
    EXPECT_EQ(validators.size(), 11u);
    EXPECT_TRUE(validators.count({"cloudflare", "dns"}));
    EXPECT_FALSE(validators.count({"Cloudflare", "dns"}));
}

}  // namespace
}  // namespace tarvex::dns_providers
