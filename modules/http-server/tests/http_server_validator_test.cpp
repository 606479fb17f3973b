/*
 * Feeds small configuration snippets to HttpServerValidator and checks its error, its diagnostics
 * and the directive names it marks as handled. Most blocks are parsed from text, either as the
 * global block or as the body of a single host; one is put together by hand. Each validation gets
 * a new context, in which the global flag and the scope label influence which checks apply. The
 * validator writes diagnostics and handled names into that context, and Outcome keeps it, so they
 * can be examined after the call.
 */
#include "modules/http-server/http_server_validator.hpp"

#include <gtest/gtest.h>

#include "modules/http-server/config/tests/config_fixture.hpp"

namespace tarvex::http_server {
namespace {

using core::ServerConfigurationBlock;
using core::ValidationContext;

// The `manual` TLS provider's validator as far as these tests need it.
class CertKeyValidator final : public core::ProviderValidator {
  public:
    core::ValidationResult validate(const ServerConfigurationBlock&,
                                    ValidationContext& context) const override {
        // Nothing is checked here; the two names are only claimed, and validation succeeds
        // whatever the block holds.
        context.mark_handled("cert");
        context.mark_handled("key");
        return {};
    }
};

ValidationContext make_context(bool global, std::optional<std::string> scope) {
    ValidationContext context;
    context.global_block = global;
    context.scope = std::move(scope);
    auto providers = std::make_shared<core::ProviderValidators>();
    // The key is a pair of provider name and kind, in that order.
    providers->emplace(core::ProviderValidatorKey{"manual", "tls"},
                       std::make_shared<CertKeyValidator>());
    context.provider_validators = providers;
    return context;
}

// An empty error means that validation succeeded. Diagnostics are collected either way, so a block
// can be accepted and still have some.
struct Outcome {
    std::string error;
    std::vector<std::string> diagnostics;
    ValidationContext context;
};

// The default scope has no host part. PlainHttpAdvisoryForPublicHostNames shows that such a scope
// raises no HTTP-only advisory, so the other tests list just the diagnostics they are about.
Outcome validate_block(const ServerConfigurationBlock& block, bool global,
                       std::optional<std::string> scope = "http port 80") {
    Outcome out{{}, {}, make_context(global, std::move(scope))};
    // The context is passed by reference and filled during the call, so it has to be the one
    // stored in the outcome and not a temporary.
    auto result = HttpServerValidator().validate(block, out.context);
    if (!result) {
        out.error = result.error().message;
    }
    for (const auto& d : out.context.diagnostics) {
        // Kind and message are joined into one string, for example "Unknown directive: `foo` is
        // unused in the block".
        out.diagnostics.push_back(std::string(core::to_string(d.kind)) + ": " + d.message);
    }
    return out;
}

Outcome validate_text(std::string_view text, bool global,
                      std::optional<std::string> scope = "http port 80") {
    if (global) {
        // Braces without a host name in front make a global block, whereas the other branch needs
        // a host name. The same directive can thus be tested in both places, where it may be
        // treated differently.
        auto config = testing::parse_config("{ " + std::string(text) + " }");
        return validate_block(*config.global_config, true, std::move(scope));
    }
    auto config = testing::parse_config("fixture.test { " + std::string(text) + " }");
    return validate_block(testing::only_host(config), false, std::move(scope));
}

// Messages differ by the kind of mistake: a wrong number of arguments gives expected and actual
// counts, a wrong type gives the position counted from 0, and directives with several accepted
// forms only say that none fits. In `protocols h2 "h{{x}}"` the interpolated string is the second
// argument, hence position 1.
TEST(HttpServerValidator, HardFaults) {
    struct Case {
        bool global;
        std::string text;
        std::string error;
    };
    // Range rows lie outside the accepted interval: 1000 is below 16384, and 2147483648 is one
    // above the largest window size. A negative window size gets a message of its own instead of
    // the range message. `timeout true` is a type error although `timeout false` is accepted, as
    // the advisory table shows. An empty `protocols` is refused, and so is h1 together with h2c.
    const Case cases[] = {
        {true, "default_http_port 80 443",
         "Invalid directive 'default_http_port': expected 1 argument(s), got 2"},
        {true, "default_http_port \"80\"",
         "Invalid directive: argument type mismatch at position 0"},
        {true, "default_http_port 70000", "default_http_port must be a number between 0 and 65535"},
        {true, "default_https_port -1", "default_https_port must be a number between 0 and 65535"},
        {true, "default_https_port 1 2 3",
         "Invalid directive 'default_https_port': expected 1 argument(s), got 3"},
        {false, "tls \"a\"",
         "Invalid directive 'tls': argument count or type mismatch (expected one of the valid "
         "signatures)"},
        {false, "tls a b c",
         "Invalid directive 'tls': argument count or type mismatch (expected one of the valid "
         "signatures)"},
        {false, "http 1 { }", "Invalid directive 'http': expected 0 argument(s), got 1"},
        {false, "http { protocols h2 \"h{{x}}\" }",
         "Invalid directive 'http': invalid type for 'protocols' subdirective at position 1"},
        {false, "http { protocols h1 h2c }",
         "Plaintext HTTP/1.x and HTTP/2 over cleartext are mutually exclusive"},
        {false, "http { protocols }", "http.protocols must enable at least one supported protocol"},
        {false, "http { options_allowed_methods GET POST }",
         "Invalid directive 'http': expected 1 argument(s) in 'options_allowed_methods' "
         "subdirective, got 2"},
        {false, "http { timeout 1.5 }",
         "Invalid directive 'http': invalid type for 'timeout' subdirective at position 0"},
        {false, "http { timeout true }",
         "Invalid directive 'http': invalid type for 'timeout' subdirective at position 0"},
        {false, "http { timeout }",
         "Invalid directive 'http': expected 1 argument(s) in 'timeout' subdirective, got 0"},
        {false, "http { h1_enable_early_hints 1 }",
         "Invalid directive 'http': argument count or type mismatch in 'h1_enable_early_hints' "
         "subdirective (expected one of the valid signatures)"},
        {false, "http { h2_max_frame_size \"x\" }",
         "Invalid directive 'http': invalid type for 'h2_max_frame_size' subdirective at position "
         "0"},
        {false, "http { h2_max_frame_size 1000 }",
         "http.h2_max_frame_size must be between 16384 and 16777215"},
        {false, "http { h2_initial_window_size 2147483648 }",
         "http.h2_initial_window_size must be between 0 and 2147483647"},
        {false, "http { h2_initial_window_size -5 }",
         "http.h2_initial_window_size must be a non-negative integer"},
        {false, "http { h3_qpack_blocked_streams true }",
         "Invalid directive 'http': invalid type for 'h3_qpack_blocked_streams' subdirective at "
         "position 0"},
        {false, "http { trace { generate 1 } }",
         "Invalid directive 'trace': argument count or type mismatch in 'generate' subdirective "
         "(expected one of the valid signatures)"},
        {false, "http { trace_sampling 1 }",
         "The `trace_sampling` directive requires a mode argument"},
        {false, "root", "Invalid directive 'root': expected 1 argument(s), got 0"},
        {false, "root 1", "Invalid directive: argument type mismatch at position 0"},
        {false, "disable_symlinks 1",
         "Invalid directive 'disable_symlinks': argument count or type mismatch (expected one of "
         "the valid signatures)"},
        {false, "disable_symlinks \"{{x}}\"",
         "Invalid directive 'disable_symlinks': argument count or type mismatch (expected one of "
         "the valid signatures)"},
        {false, "admin_email a b",
         "Invalid directive 'admin_email': expected 1 argument(s), got 2"},
        {false, "trailing_slash_redirect yes",
         "Invalid directive: argument type mismatch at position 0"},
        {false, "https_redirect true false",
         "Invalid directive 'https_redirect': expected 1 argument(s), got 2"},
        {false, "client_ip_from_header a b",
         "Invalid directive 'client_ip_from_header': expected 1 argument, got 2"},
        {false, "client_ip_from_header 1",
         "Invalid directive 'client_ip_from_header': argument type mismatch"},
        {false, "client_ip_from_header x-forwarded-for { foo 1 }",
         "Invalid directive 'client_ip_from_header': unknown nested directive 'foo'"},
        {false, "client_ip_from_header x-forwarded-for { trusted_proxy }",
         "Invalid directive 'trusted_proxy': expected at least one IP or CIDR"},
        {false, "client_ip_from_header x-forwarded-for { trusted_proxy 8 }",
         "Invalid directive 'trusted_proxy': argument type mismatch"},
        {false, "client_ip_from_header x-forwarded-for { trusted_proxy \"10.0.0.1/8\" }",
         "Invalid directive 'trusted_proxy': '10.0.0.1/8' is not a valid IP or CIDR"},
        {false, "if nope { }", "Undefined matcher 'nope' for `if` block"},
        {false, "if nope", "`if` directive must have a block"},
        {false, "if_not nope { }", "Undefined matcher 'nope' for `if_not` block"},
        {false, "location /a", "`location` directive must have a block"},
        {false, "location /a { location /b }", ""},
        {false, "handle_error 404", "`handle_error` directive must have a block"},
        // Patterns the engine cannot run (look-around, back-references) are refused up front.
        {false, "match m { request.uri.path ~ \"(?<!a)b\" }\nif m { }",
         "Invalid regular expression '(?<!a)b' in matcher 'm': invalid perl operator: (?<"},
        {false, "match m { request.uri.path !~ \"(a)\\\\1\" }\nif_not m { }",
         "Invalid regular expression '(a)\\1' in matcher 'm': invalid escape sequence: \\1"},
    };
    // One row expects no error: a `location` without a block is refused directly in the host, but
    // not reported from there when it is nested in another `location`. In the last row the
    // backslashes are halved twice, by C++ and by the configuration string, so the pattern that
    // arrives is (a)\1.
    for (const Case& c : cases) {
        Outcome out = validate_text(c.text, c.global);
        EXPECT_EQ(out.error, c.error) << c.text;
    }
}

TEST(HttpServerValidator, ErrorsCarryTheEntrysPosition) {
    auto config = testing::parse_config(
        "fixture.test {\n  root /a\n  match m { a ~ \"(?=x)\" }\n  if m { }\n}", "sites.conf");
    ValidationContext context = make_context(false, "http port 80");
    auto result = HttpServerValidator().validate(testing::only_host(config), context);
    ASSERT_FALSE(result);
    // The position is optional in an error, so its presence is asserted before it is read.
    ASSERT_TRUE(result.error().span);
    EXPECT_EQ(result.error().span->file, "sites.conf");
    EXPECT_EQ(result.error().span->line, 3u) << "the matcher that holds the pattern";
}

TEST(HttpServerValidator, AdvisoriesAndUnknownSubdirectives) {
    struct Case {
        bool global;
        std::string text;
        std::vector<std::string> diagnostics;
    };
    // These prefixes have to equal the kind's name plus the colon and space that validate_block
    // puts in front of the message.
    const std::string bp = "Best practice violation: ";
    const std::string unknown = "Unknown directive: ";
    // Advisories do not stop validation. `url_sanitize` is reported as unused in a host but not in
    // the global block. A repeated unknown name is reported once for each entry, and unknown names
    // inside `trace` are found too. `trace` in the method list matches TRACE despite its case, and
    // `protocol_proxy` without an argument counts as enabled. A `client_ip_from_header` without a
    // block and one with an empty block get different messages.
    const Case cases[] = {
        {true, "default_http_port false", {}},
        {true,
         "default_http_port false\ndefault_https_port false",
         {bp + "`default_http_port false` and `default_https_port false` disable implicit "
               "listeners for host blocks without explicit ports"}},
        {false,
         "http { timeout false }",
         {bp + "`timeout false` disables request pipeline timeouts; configure a bounded timeout to "
               "reduce slow request resource exhaustion"}},
        {false,
         "http { url_sanitize false }",
         {bp + "`url_sanitize false` disables request path traversal normalization before routing; "
               "keep URL sanitization enabled unless a specific backend requires raw paths",
          unknown + "`url_sanitize` is unused in the block"}},
        {true,
         "http { url_sanitize false }",
         {bp + "`url_sanitize false` disables request path traversal normalization before routing; "
               "keep URL sanitization enabled unless a specific backend requires raw paths"}},
        {false,
         "http { url_reject_backslash 1 }",
         {unknown + "`url_reject_backslash` is unused in the block"}},
        {false,
         "http { foo 1\nfoo 2 }",
         {unknown + "`foo` is unused in the block", unknown + "`foo` is unused in the block"}},
        {false, "http { trace { bar } }", {unknown + "`bar` is unused in the block"}},
        {false,
         "http { options_allowed_methods \"GET, trace\" }",
         {bp + "`options_allowed_methods` advertises TRACE or CONNECT; avoid exposing methods you "
               "do not intentionally support"}},
        {false,
         "http { protocol_proxy }",
         {bp + "`protocol_proxy` trusts client-provided PROXY protocol addresses; enable it only "
               "on listeners reachable exclusively by trusted load balancers"}},
        {false, "http { protocol_proxy false }", {}},
        {false,
         "client_ip_from_header x-forwarded-for",
         {bp + "`client_ip_from_header` should include a nested `trusted_proxy` block so untrusted "
               "clients cannot spoof forwarded client IP headers"}},
        {false,
         "client_ip_from_header x-forwarded-for { }",
         {bp + "`client_ip_from_header` should include `trusted_proxy` ranges for the reverse "
               "proxies allowed to supply client IP headers"}},
        {false,
         "client_ip_from_header forwarded { trusted_proxy \"10.0.0.0/8\" \"0.0.0.0/0\" }",
         {bp + "`trusted_proxy` trusts every source address; restrict forwarded client IP headers "
               "to reverse proxies you control"}},
        {false,
         "location /a { }\nlocation /a { }\nlocation /b { }",
         {bp + "`location` block with duplicate pathname: /a"}},
        {true, "location /a { }\nlocation /a { }", {}},
        {false, "tls false", {}},
    };
    for (const Case& c : cases) {
        Outcome out = validate_text(c.text, c.global);
        // Each row must be accepted, so a hard error cannot hide behind diagnostics that happen to
        // match.
        EXPECT_EQ(out.error, "") << c.text;
        // The whole list is compared, so extra diagnostics and a changed order fail as well.
        EXPECT_EQ(out.diagnostics, c.diagnostics) << c.text;
    }
}

// A directive counts as handled only where it is valid: `default_http_port` is claimed in the
// global block but not in a host.
TEST(HttpServerValidator, ClaimsWhatItReads) {
    Outcome host = validate_text(
        "root /a\nindex a b\ndefault_http_port 80\nmatch m { a == 1 }\nlocation /x { if m { } }\n"
        "client_ip_from_header forwarded { trusted_proxy 10.0.0.1 }\nother 1",
        false);
    EXPECT_EQ(host.error, "");
    // Names are asked for without their parent. `trusted_proxy` and `if` occur only inside other
    // blocks here and are claimed all the same.
    for (std::string_view name :
         {"root", "index", "if", "location", "client_ip_from_header", "trusted_proxy"}) {
        EXPECT_TRUE(host.context.is_handled(name)) << name;
    }
    EXPECT_FALSE(host.context.is_handled("default_http_port")) << "global only";
    EXPECT_FALSE(host.context.is_handled("other"));

    Outcome global = validate_text("default_http_port 80\ndefault_https_port 8443", true);
    EXPECT_TRUE(global.context.is_handled("default_http_port"));
    EXPECT_TRUE(global.context.is_handled("default_https_port"));
}

// The host is taken from the scope label and not from the parsed block, which is named
// fixture.test throughout. Upper-case letters and an ip part after the host make no difference.
TEST(HttpServerValidator, PlainHttpAdvisoryForPublicHostNames) {
    const std::string advisory =
        "Best practice violation: HTTP-only deployment detected. Ensure TLS termination is "
        "performed by an upstream proxy or load balancer.";
    EXPECT_EQ(validate_text("root /a", false, "http port 80 host example.com").diagnostics,
              std::vector<std::string>{advisory});
    EXPECT_EQ(
        validate_text("root /a", false, "http port 80 host Example.COM ip 10.0.0.1").diagnostics,
        std::vector<std::string>{advisory});
    // No advisory is due for localhost, names below it, loopback addresses, or scopes that name
    // only an IP or no host at all.
    for (const char* scope :
         {"http port 80 host localhost", "http port 80 host api.localhost",
          "http port 80 host 127.0.0.2", "http port 80 ip 10.0.0.1", "http port 80"}) {
        EXPECT_TRUE(validate_text("root /a", false, scope).diagnostics.empty()) << scope;
    }
    // The host is public as in the first case, but the block has a tls directive and the scope is
    // port 443, so the deployment is not HTTP-only.
    EXPECT_TRUE(
        validate_text("tls a b", false, "http port 443 host example.com").diagnostics.empty());
}

// The value ends up in an `Allow` header, where a line break would end the header early. The block
// is built directly, which puts the raw newline into the value without relying on how the parser
// treats strings.
TEST(HttpServerValidator, AllowedMethodsMustBeAHeaderValue) {
    core::ServerConfigurationDirectiveEntry methods;
    methods.args.push_back(core::ServerConfigurationValue::string("GET\nPOST"));
    ServerConfigurationBlock http;
    // The blocks are assembled from the inside out. push_back copies its argument, so an entry has
    // to be complete before it is added; later changes to the local variable would not reach the
    // block.
    http.directives_mut()["options_allowed_methods"].push_back(methods);
    core::ServerConfigurationDirectiveEntry http_entry;
    http_entry.children = http;
    ServerConfigurationBlock host;
    host.directives_mut()["http"].push_back(http_entry);
    EXPECT_EQ(validate_block(host, false).error,
              "`options_allowed_methods` value is not a valid `Allow` header value; it must not "
              "contain control bytes or line breaks");
}

}  // namespace
}  // namespace tarvex::http_server
