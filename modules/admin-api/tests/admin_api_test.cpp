#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdlib>

#include "core/server_counters.hpp"
#include "modules/admin-api/admin_api_config.hpp"
#include "modules/admin-api/admin_endpoints.hpp"
#include "modules/admin-api/admin_listener.hpp"
#include "modules/admin-api/json_body.hpp"
#include "modules/admin-api/redaction.hpp"
#include "modules/admin-api/request_checks.hpp"

namespace tarvex::admin_api {
namespace {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;
using Value = ServerConfigurationValue;

ServerConfigurationDirectiveEntry entry(std::vector<Value> args,
                                        std::optional<ServerConfigurationBlock> children = {}) {
    return {std::move(args), std::move(children), std::nullopt};
}

ServerConfigurationBlock block(
    std::vector<std::pair<std::string, std::vector<ServerConfigurationDirectiveEntry>>> items) {
    ServerConfigurationBlock b;
    for (auto& [name, entries] : items)
        b.directives_mut()[name] = std::move(entries);
    return b;
}

std::string redacted(const ServerConfigurationBlock& b) {
    return sorted_json(redact_configuration_block(b, false));
}

TEST(Redaction, HidesSecretNamesUsersAndCredentialsInArguments) {
    auto tls = block({{"cert", {entry({Value::string("/c.pem")})}},
                      {"key", {entry({Value::string("/k.pem")})}},
                      {"provider", {entry({Value::string("manual")})}}});
    auto users = block({{"alice", {entry({Value::string("$pbkdf2$x")})}},
                        {"bob", {entry({}, block({{"nested", {entry({Value::string("x")})}}}))}}});
    auto b = block({
        {"tls", {entry({Value::string("on")}, tls)}},
        {"ticket_keys", {entry({}, block({{"file", {entry({Value::string("/t")})}}}))}},
        {"users", {entry({}, users)}},
        {"Users", {entry({}, block({{"carol", {entry({Value::string("shown")})}}}))}},
        {"AUTH_TOKEN", {entry({Value::string("s3cret")})}},
        {"eab", {entry({Value::string("kid")})}},
        {"eabx", {entry({Value::string("shown")})}},
        {"request_header",
         {entry({Value::string("Authorization"), Value::string("Basic abc")}),
          entry({Value::string("X-Other"), Value::string("shown")}),
          entry({Value::string("+Authorization"), Value::string("Bearer abc")}),
          entry({Value::string("-cookie"), Value::string("sid")}),
          entry({Value::string("X-Auth-Token"), Value::string("t")}),
          entry({Value::string("/api/token"), Value::string("/shown")})}},
        {"upstream",
         {entry({Value::string("https://u:pw@host:1/p"), Value::string("ftp://nouser@h")})}},
        {"numbers",
         {entry({Value::number(-3), Value::floating(NAN), Value::floating(1.5),
                 Value::boolean(true)})}},
        {"text",
         {entry({Value::interpolated({core::InterpolationPart::literal("a-"),
                                      core::InterpolationPart::variable("env.HOME")})})}},
    });
    EXPECT_EQ(
        redacted(b),
        R"({"AUTH_TOKEN":"[redacted]","Users":[{"args":[],"children":{"carol":[{"args":["shown"]}]}}],)"
        R"("eab":"[redacted]","eabx":[{"args":["shown"]}],"numbers":[{"args":[-3,null,1.5,true]}],)"
        R"("request_header":[{"args":["Authorization","[redacted]"]},{"args":["X-Other","shown"]},)"
        R"({"args":["+Authorization","[redacted]"]},{"args":["-cookie","[redacted]"]},)"
        R"({"args":["X-Auth-Token","[redacted]"]},{"args":["/api/token","/shown"]}],)"
        R"("text":[{"args":["a-{{env.HOME}}"]}],"ticket_keys":"[redacted]",)"
        R"("tls":[{"args":["on"],"children":{"cert":"[redacted]","key":"[redacted]","provider":[{"args":["manual"]}]}}],)"
        R"("upstream":[{"args":["https://u:[redacted]@host:1/p","ftp://[redacted]@h"]}],)"
        R"("users":[{"args":[],"children":{"alice":"[redacted]","bob":"[redacted]"}}]})");
    EXPECT_EQ(redacted(ServerConfigurationBlock{}), "{}");
}

TEST(Redaction, NameFragmentsAndUrls) {
    for (std::string_view name : {"key", "ssl_certificate", "password_file", "client_secret",
                                  "proxy_authorization", "credentials_file", "ask_auth_url",
                                  "service_account_json", "htpasswd", "bearer", "api_KEY"}) {
        EXPECT_TRUE(is_sensitive_name(name)) << name;
    }
    for (std::string_view name : {"root", "listen", "eabx", "auth", "users"})
        EXPECT_FALSE(is_sensitive_name(name)) << name;
    const std::pair<std::string_view, std::string_view> urls[] = {
        {"redis://:pw@h/0 and http://a:b@c", "redis://:[redacted]@h/0 and http://a:[redacted]@c"},
        {"http://host:80/a@b", "http://host:80/a@b"},
        // A user information without a password is a token as often as a name.
        {"https://ghp_T0KEN@github.com/o/r.git", "https://[redacted]@github.com/o/r.git"},
        {"http://user:@h/ http://@h/", "http://user:@h/ http://@h/"},
        {"http://u:p@ss@h/", "http://u:[redacted]@h/"},
        {"https://h/get?name=a&api_key=K&Token=T#f",
         "https://h/get?name=a&api_key=[redacted]&Token=[redacted]#f"},
        {"https://h/?next=http://u:pw@x/&token=t",
         "https://h/?next=http://u:[redacted]@x/&token=[redacted]"},
        {"https://h/?token=", "https://h/?token="},
        {"/var/www?token=x", "/var/www?token=x"},
    };
    for (auto [text, shown] : urls)
        EXPECT_EQ(redact_url_credentials(text), shown) << text;
}

TEST(RequestChecks, BearerToken) {
    struct Case {
        std::optional<std::string_view> header;
        bool accepted;
    };
    const Case cases[] = {
        {std::nullopt, false},     {"Bearer tok", true},    {"bearer tok", false},
        {"Bearer  tok", false},    {"Bearer toj", false},   {"Bearer tok ", false},
        {"Bearer to\x80k", false}, {"Bearer", false},       {"Basic tok", false},
        {"Bearer tokk", false},    {"Bearer to\tk", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authorization_accepted(c.header, "tok"), c.accepted)
            << c.header.value_or("(none)");
    EXPECT_FALSE(authorization_accepted("Bearer ", ""));
}

TEST(RequestChecks, HostAndOrigin) {
    for (std::string_view host :
         {"localhost", "LOCALHOST:8081", "127.0.0.1", "10.1.2.3:80", "[::1]:8081", "[2001:db8::1]"})
        EXPECT_TRUE(host_allowed(host)) << host;
    EXPECT_TRUE(host_allowed(std::nullopt));
    for (std::string_view host :
         {"evil.example", "localhost.evil", "127.0.0.1.nip.io", "[::1", "localhost:x", ""})
        EXPECT_FALSE(host_allowed(host)) << host;

    struct OriginCase {
        std::optional<std::string_view> origin, sec_fetch_site, host;
        bool allowed;
    };
    const OriginCase origins[] = {
        {std::nullopt, std::nullopt, "localhost:8081", true},
        {"http://localhost:8081", std::nullopt, "localhost:8081", true},
        {"http://LOCALHOST:8081", "same-origin", "localhost:8081", true},
        {"http://127.0.0.1", std::nullopt, "127.0.0.1:80", true},
        {"http://[::1]:8081", "none", "[::1]:8081", true},
        {"http://localhost:1", std::nullopt, std::nullopt, true},
        {"http://[::1]:1", std::nullopt, std::nullopt, true},
        // Another page on this machine is another origin.
        {"http://localhost:3000", std::nullopt, "localhost:8081", false},
        {"http://127.0.0.1:8081", std::nullopt, "localhost:8081", false},
        {"http://localhost:8081", "same-site", "localhost:8081", false},
        {std::nullopt, "same-site", "localhost:8081", false},
        {"https://localhost:8081", std::nullopt, "localhost:8081", false},
        {"https://127.0.0.1", "same-origin", std::nullopt, false},
        {"http://evil.example", std::nullopt, "evil.example", false},
        {"http://evil.example", std::nullopt, std::nullopt, false},
        {"null", std::nullopt, "localhost:8081", false},
        {"http://10.0.0.1", std::nullopt, std::nullopt, false},
        {std::nullopt, "cross-site", std::nullopt, false},
    };
    for (const auto& c : origins)
        EXPECT_EQ(reload_origin_allowed(c.origin, c.sec_fetch_site, c.host), c.allowed)
            << c.origin.value_or("(none)") << " " << c.sec_fetch_site.value_or("(none)") << " "
            << c.host.value_or("(none)");
}

TEST(Settings, AddressesPathsAndLabels) {
    EXPECT_EQ(endpoint_text(*parse_socket_address("127.0.0.1:8081")), "127.0.0.1:8081");
    EXPECT_EQ(endpoint_text(*parse_socket_address("[::1]:0")), "[::1]:0");
    for (std::string_view bad : {"localhost:8081", "127.0.0.1", "127.0.0.1:65536", "::1:80",
                                 "[::1]", "1.2.3:80", "127.0.0.1:+80", ":80"})
        EXPECT_FALSE(parse_socket_address(bad)) << bad;

    EXPECT_EQ(request_path("/status?x=1"), "/status");
    EXPECT_EQ(request_path("?x"), "/");
    EXPECT_EQ(request_path("http://h:1/reload?q"), "/reload");
    EXPECT_EQ(request_path("http://h:1"), "/");
    EXPECT_EQ(request_path("example.com:443"), "");
    for (std::string_view m : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
        EXPECT_EQ(method_label(m), m);
    for (std::string_view m : {"TRACE", "CONNECT", "get", "PURGE", "QUERY"})
        EXPECT_EQ(method_label(m), "_other");
    for (std::string_view p : {"/health", "/status", "/config", "/reload", "/runtime"})
        EXPECT_EQ(path_label(p), p);
    for (std::string_view p : {"/status/", "/STATUS", "/", "", "*", "/made-up", "/reload/x"})
        EXPECT_EQ(path_label(p), "_other") << p;

    auto global = block({{"admin",
                          {entry({}, block({{"health", {entry({Value::boolean(false)})}},
                                            {"status", {entry({})}},
                                            {"auth_token", {entry({Value::string("")})}}}))}}});
    auto settings = read_admin_settings(global);
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->health);
    EXPECT_TRUE(settings->status && settings->config && settings->reload && settings->runtime);
    EXPECT_EQ(settings->auth_token, "");
    EXPECT_EQ(endpoint_text(settings->listen), "127.0.0.1:8081");
    EXPECT_FALSE(read_admin_settings(block({{"admin", {entry({Value::boolean(false)})}}})));
    EXPECT_TRUE(read_admin_settings(block({{"admin", {entry({Value::boolean(true)})}}})));
    EXPECT_FALSE(read_admin_settings(ServerConfigurationBlock{}));
}

TEST(AdminSettings, TokenWithAMissingVariableAcceptsNothing) {
    using Part = core::InterpolationPart;
    ::setenv("TARVEX_ADMIN_UNIT_TOKEN", "from-env", 1);
    ::unsetenv("TARVEX_ADMIN_UNIT_UNSET");
    auto token = [](std::vector<Part> parts) {
        return read_admin_settings(
            block({{"admin",
                    {entry({}, block({{"auth_token",
                                       {entry({Value::interpolated(std::move(parts))})}}}))}}}));
    };
    auto set = token({Part::variable("env.TARVEX_ADMIN_UNIT_TOKEN")});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->auth_token, "from-env");
    EXPECT_TRUE(set->unresolved_token_variables.empty());
    // As written, the token would be "{{env.TARVEX_ADMIN_UNIT_UNSET}}", or "pre-" and that.
    for (auto parts :
         {std::vector<Part>{Part::variable("env.TARVEX_ADMIN_UNIT_UNSET")},
          std::vector<Part>{Part::literal("pre-"), Part::variable("env.TARVEX_ADMIN_UNIT_UNSET")},
          std::vector<Part>{Part::variable("host")}}) {
        auto unset = token(parts);
        ASSERT_TRUE(unset);
        EXPECT_EQ(unset->auth_token, "");
        EXPECT_EQ(unset->unresolved_token_variables.size(), 1u);
        EXPECT_FALSE(
            authorization_accepted("Bearer {{" + parts.back().text + "}}", *unset->auth_token));
    }
}

AdminResponse handle(AdminRequest request, AdminApiConfig settings) {
    boost::asio::io_context io;
    AdminApiState state;
    state.settings = std::make_shared<const AdminApiConfig>(std::move(settings));
    state.configuration = std::make_shared<const core::ServerConfiguration>();
    auto done = boost::asio::co_spawn(io, handle_admin_request(std::move(request), state),
                                      boost::asio::use_future);
    io.run();
    return done.get();
}

TEST(Endpoints, RoutesAndAuthentication) {
    AdminApiConfig open;
    AdminApiConfig locked;
    locked.auth_token = "tok";
    AdminApiConfig no_health;
    no_health.auth_token = "tok";
    no_health.health = false;
    struct Case {
        std::string method, path;
        std::optional<std::string> authorization;
        const AdminApiConfig* settings;
        unsigned status;
    };
    const Case cases[] = {
        {"GET", "/health", std::nullopt, &open, 200},
        {"GET", "/health", "Bearer wrong", &open, 200},
        {"GET", "/health", std::nullopt, &locked, 200},
        {"GET", "/health", "Bearer tok", &no_health, 404},
        {"GET", "/health", std::nullopt, &no_health, 404},
        {"GET", "/status", std::nullopt, &locked, 401},
        {"GET", "/nothing", std::nullopt, &locked, 401},
        {"GET", "/nothing", "Bearer tok", &locked, 404},
        {"GET", "/status", "Bearer tok", &locked, 200},
        {"HEAD", "/health", std::nullopt, &open, 404},
        {"GET", "/health/", std::nullopt, &open, 404},
        {"GET", "/HEALTH", std::nullopt, &open, 404},
        {"POST", "/status", std::nullopt, &open, 404},
        {"PUT", "/reload", std::nullopt, &open, 404},
        {"GET", "/runtime", std::nullopt, &open, 200},
        {"GET", "/reload", std::nullopt, &open, 200},
        {"GET", "/config", std::nullopt, &open, 200},
    };
    for (const auto& c : cases) {
        AdminRequest request;
        request.method = c.method;
        request.path = c.path;
        request.authorization = c.authorization;
        auto response = handle(request, *c.settings);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
        if (response.status == 401) {
            EXPECT_EQ(response.header_name, "www-authenticate");
            EXPECT_EQ(response.body, "Unauthorized");
        }
        if (response.status == 404) {
            EXPECT_EQ(response.body, "Not found");
        }
    }
    AdminApiConfig empty_token;
    empty_token.auth_token = "";
    EXPECT_EQ(handle({"GET", "/status", "Bearer ", {}, {}, {}}, empty_token).status, 401u);
    EXPECT_EQ(handle({"GET", "/health", {}, {}, {}, {}}, empty_token).status, 200u);
    // Without a token a foreign name in Host, or a cross-site reload, is refused.
    EXPECT_EQ(handle({"GET", "/config", {}, "evil.example", {}, {}}, open).status, 403u);
    EXPECT_EQ(handle({"GET", "/config", {}, "evil.example", {}, {}}, locked).status, 401u);
    EXPECT_EQ(handle({"POST", "/reload", {}, "localhost", "http://evil.example", {}}, open).status,
              403u);
}

TEST(Endpoints, HealthTurnsUnavailableOnceShutdownIsRaised) {
    boost::asio::io_context io;
    AdminApiState state;
    state.settings = std::make_shared<const AdminApiConfig>();
    state.configuration = std::make_shared<const core::ServerConfiguration>();
    state.shutdown = core::SHUTDOWN_SIGNAL.current();
    auto ask = [&] {
        auto done = boost::asio::co_spawn(
            io, handle_admin_request({"GET", "/health", {}, {}, {}, {}}, state),
            boost::asio::use_future);
        io.restart();
        io.run();
        return done.get();
    };
    EXPECT_EQ(ask().status, 200u);
    core::raise_signal(core::SHUTDOWN_SIGNAL);
    auto answer = ask();
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, "Service unavailable");
}

TEST(Endpoints, StatusMembersInByteOrder) {
    core::server_counters().queue_length.fetch_sub(5);
    auto body = status_body();
    core::server_counters().queue_length.fetch_add(5);
    auto object = boost::json::parse(body).as_object();
    std::vector<std::string> keys;
    for (const auto& m : object)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "config_drift", "config_drift_hints_enabled", "config_file_hash",
                  "config_file_mtime", "connections_active", "observability_event_queue_len",
                  "observability_events_dropped", "reloads", "requests_total", "uptime_sec"}));
    EXPECT_EQ(object["observability_event_queue_len"].as_int64(), 0);

    // The hash is a JSON string whatever it holds.
    auto& hash = core::server_counters().config_file_hash;
    const std::string kept = hash.get();
    for (const std::string text : {"9605557c3df679c2", "a\"b\\c\x01\xc3\xa9"}) {
        hash.set(text);
        EXPECT_EQ(boost::json::parse(status_body()).at("config_file_hash").as_string(), text);
    }
    hash.set(kept);
}

TEST(Endpoints, ConfigPortsAndFilters) {
    core::ServerConfiguration configuration;
    core::ServerConfigurationPort with_number;
    with_number.port = 8080;
    core::ServerConfigurationHostFilters v6;
    v6.ip = boost::asio::ip::make_address("2001:db8:0:0:0:0:0:1");
    v6.host = "example.com";
    core::ServerConfigurationHostFilters mapped;
    mapped.ip = boost::asio::ip::make_address("::ffff:10.0.0.1");
    with_number.hosts.push_back({v6, ServerConfigurationBlock{}});
    with_number.hosts.push_back({mapped, ServerConfigurationBlock{}});
    with_number.hosts.push_back({{}, ServerConfigurationBlock{}});
    configuration.ports["http"] = {with_number, core::ServerConfigurationPort{}};
    EXPECT_EQ(
        config_body(configuration),
        R"({"global_config":{},"ports":{"http":[{"hosts":[)"
        R"({"config":{},"filters":{"host":"example.com","ip":"2001:db8::1"}},)"
        R"({"config":{},"filters":{"ip":"::ffff:10.0.0.1"}},{"config":{},"filters":{}}],"port":8080},)"
        R"({"hosts":[]}]}})");
    EXPECT_EQ(config_body(core::ServerConfiguration{}), R"({"global_config":{},"ports":{}})");
}

}  // namespace
}  // namespace tarvex::admin_api
