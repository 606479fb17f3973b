/*
 * Checks how the http settings of a host block and of the global block become HttpHostOptions and
 * trace options, and which error texts bad values give. Configurations are written as text,
 * translated by parse_config, and passed to parse_http_options or parse_trace_options with the
 * block from only_host. The tables cover one setting or a small group per row, with a check or an
 * exact message beside it.
 */
#include "modules/http-server/config/http_host_options.hpp"

#include <gtest/gtest.h>

#include "modules/http-server/config/tests/config_fixture.hpp"

namespace tarvex::http_server {
namespace {

using testing::only_host;
using testing::parse_config;

// The text must contain an http host, because only_host reports a failure otherwise. Some texts
// have no global block, so the tests count on the translation to set global_config even then.
Result<HttpHostOptions> options_of(std::string_view text) {
    auto config = parse_config(text);
    return parse_http_options(*config.global_config, only_host(config));
}

TEST(HttpHostOptions, DefaultsWithoutAnyHttpBlock) {
    auto options = options_of("example.com { root /srv }");
    ASSERT_TRUE(options);
    EXPECT_EQ(*options, HttpHostOptions{});
    // Comparing with a default-constructed value would still pass after a default had changed, so
    // two of the defaults are also pinned by value.
    EXPECT_EQ(options->timeout, std::chrono::seconds(300));
    EXPECT_EQ(options->protocols, (HttpProtocolSet{true, true, false, true}));

    auto config = parse_config("example.com { root /srv }");
    auto host = only_host(config);
    // The host is passed by pointer because the same function also serves callers that have no
    // host block, as the last test does with nullptr.
    auto trace = parse_trace_options(*config.global_config, &host);
    EXPECT_TRUE(trace.generate);
    EXPECT_FALSE(trace.trust_request);
    EXPECT_FALSE(trace.sampler);
}

TEST(HttpHostOptions, HostBlockIsLaidOverTheGlobalOneNameByName) {
    auto options = options_of(
        "{ http { timeout 10; h2_max_frame_size 20000 } }\n"
        "example.com { http { h2_max_frame_size 32768 } }");
    ASSERT_TRUE(options) << options.error().message();
    // The host block has no timeout of its own, so the 10 seconds come from the global block,
    // while its 32768 replaces the global 20000.
    EXPECT_EQ(options->timeout, std::chrono::seconds(10));
    EXPECT_EQ(options->h2_max_frame_size, 32768u);

    // An explicit false counts as a value: it removes the deadline, where leaving the name out
    // would give the global 10 seconds.
    auto no_deadline =
        options_of("{ http { timeout 10 } }\nexample.com { http { timeout false } }");
    ASSERT_TRUE(no_deadline);
    EXPECT_FALSE(no_deadline->timeout);
}

TEST(HttpHostOptions, ReadsEveryField) {
    struct Case {
        std::string http;
        std::function<bool(const HttpHostOptions&)> check;
    };
    // A timeout that can't be read falls back to 300 seconds without an error, unlike the sizes
    // and counts in ErrorTexts. A flag without an argument means true.
    const Case cases[] = {
        {"timeout \"1m\"", [](auto& o) { return o.timeout == std::chrono::seconds(60); }},
        {"timeout \"soon\"", [](auto& o) { return o.timeout == std::chrono::seconds(300); }},
        {"timeout true", [](auto& o) { return o.timeout == std::chrono::seconds(300); }},
        {"protocols h2",
         [](auto& o) {
             // Naming protocols replaces the default set instead of adding to it, so the other
             // three are off.
             return o.protocols == HttpProtocolSet{false, true, false, false};
         }},
        {"protocols h2c",
         [](auto& o) {
             return o.protocols == HttpProtocolSet{false, false, true, false};
         }},
        {"protocol_proxy", [](auto& o) { return o.protocol_proxy; }},
        {"protocol_proxy false", [](auto& o) { return !o.protocol_proxy; }},
        {"h1_enable_early_hints \"yes\"", [](auto& o) { return o.h1_enable_early_hints; }},
        {"h2_enable_connect_protocol; h3_enable_connect_protocol true",
         [](auto& o) { return o.h2_enable_connect_protocol && o.h3_enable_connect_protocol; }},
        {"h2_initial_window_size 0; h2_max_concurrent_streams 4294967295",
         [](auto& o) {
             // Zero is a set value, not an absent one, and 4294967295 is the largest 32-bit
             // number; one more is refused in ErrorTexts.
             return o.h2_initial_window_size == 0u && o.h2_max_concurrent_streams == 4294967295u;
         }},
        {"h3_qpack_max_table_capacity 9000000000; h3_max_field_section_size 0",
         [](auto& o) {
             // 9000000000 does not fit in 32 bits, so this field must be wider. A setting that is
             // not named stays empty.
             return o.h3_qpack_max_table_capacity == 9000000000ull &&
                    o.h3_max_field_section_size == 0u && !o.h3_qpack_blocked_streams;
         }},
    };
    for (const Case& c : cases) {
        auto options = options_of("example.com { http { " + c.http + " } }");
        ASSERT_TRUE(options) << c.http << ": " << options.error().message();
        EXPECT_TRUE(c.check(*options)) << c.http;
    }
}

TEST(HttpHostOptions, ErrorTexts) {
    struct Case {
        std::string http;
        std::string message;
    };
    // Several rows sit one past a limit, such as 2147483648. In the last row "first" means the
    // order in which fields are read, not written: protocols is reported although the bad list
    // size stands before it.
    const Case cases[] = {
        {"protocols h1 h2c", "Plaintext HTTP/1.x and HTTP/2 over cleartext are mutually exclusive"},
        {"protocols H2", "Unsupported HTTP protocol 'H2'"},
        {"protocols 2", "http.protocols values must be strings"},
        {"protocols \"h{{x}}\"", "http.protocols values must be strings"},
        {"protocols", "http.protocols must enable at least one supported protocol"},
        {"h2_max_frame_size 1024", "http.h2_max_frame_size must be between 16384 and 16777215"},
        {"h2_initial_window_size 2147483648",
         "http.h2_initial_window_size must be between 0 and 2147483647"},
        {"h2_max_concurrent_streams 4294967296",
         "http.h2_max_concurrent_streams must be a non-negative integer"},
        {"h2_initial_window_size \"big\"", "http.h2_initial_window_size must be a number"},
        {"h3_qpack_blocked_streams -1",
         "http.h3_qpack_blocked_streams must be a non-negative integer"},
        {"h3_max_field_section_size 1.5", "http.h3_max_field_section_size must be a number"},
        // The first failing field wins.
        {"h2_max_header_list_size -1; protocols H9", "Unsupported HTTP protocol 'H9'"},
    };
    for (const Case& c : cases) {
        auto options = options_of("example.com { http { " + c.http + " } }");
        ASSERT_FALSE(options) << c.http;
        EXPECT_EQ(options.error().message(), c.message) << c.http;
    }
}

TEST(HttpHostOptions, ConnectionOptionsErrorNamesTheHostBlock) {
    core::ServerConfigurationBlock host;
    // The span is taken apart step by step: first the file goes, then the whole span, which leaves
    // empty parentheses in the text.
    host.span = core::ServerConfigurationSpan{12, 1, "sites.conf"};
    EXPECT_EQ(connection_options_error(host, Error("http.x must be a number")).message(),
              "Can't determine HTTP connection options (in file 'sites.conf' at line 12, "
              "column 1): http.x must be a number");
    host.span->file.reset();
    EXPECT_EQ(connection_options_error(host, Error("e")).message(),
              "Can't determine HTTP connection options (at line 12, column 1): e");
    host.span.reset();
    EXPECT_EQ(connection_options_error(host, Error("e")).message(),
              "Can't determine HTTP connection options (): e");
}

TEST(HttpTraceOptions, EachOptionFallsBackOnItsOwn) {
    auto config = parse_config(
        "{ http { trace { generate false; trust_request false } trace_sampling always_off } }\n"
        "example.com { http { trace { trust_request true } } }");
    auto host = only_host(config);
    auto trace = parse_trace_options(*config.global_config, &host);
    EXPECT_TRUE(trace.trust_request);
    // The host's trace block sets trust_request alone. If it replaced the global trace block as a
    // whole, generate would return to its default, true.
    EXPECT_FALSE(trace.generate) << "generate comes from the global trace block";
    ASSERT_TRUE(trace.sampler);
    EXPECT_EQ(trace.sampler->mode, observability::TraceSamplingMode::AlwaysOff);

    auto port = parse_trace_options(*config.global_config, nullptr);
    EXPECT_FALSE(port.generate);
    EXPECT_FALSE(port.trust_request);
}

}  // namespace
}  // namespace tarvex::http_server
