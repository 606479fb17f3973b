/*
 * Checks how the client's address is picked from X-Forwarded-For or Forwarded lines, and how the
 * settings for that choice are read from configuration. The first half builds settings directly
 * and runs the choice against header lines; the second half builds directive entries and
 * configuration layers and reads settings back from them. The helpers settings, entry and layer
 * keep the cases short. In both halves an empty optional means that no address or no settings
 * could be had.
 */
#include "types/http/client_ip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "types/http/http_context.hpp"

namespace tarvex::http {
namespace {

using core::InterpolationPart;
using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Each network text must parse, since the result is dereferenced unchecked; bad texts belong in
// the tests that go through entry.
ClientIpSettings settings(ClientIpHeader header, std::vector<std::string> networks) {
    ClientIpSettings s;
    s.header = header;
    for (const auto& n : networks) {
        s.trusted_networks.push_back(*parse_ip_network(n));
    }
    return s;
}

// One choice: the connecting peer, the header lines in the order received, and the address
// expected, or nullopt when none may be taken from the header.
struct ChoiceCase {
    const char* name;
    ClientIpHeader header;
    std::string peer;
    std::vector<std::string> lines;
    std::optional<std::string> chosen;
};

TEST(ChooseClientAddress, TakesTheRightmostUntrustedEntry) {
    const auto X = ClientIpHeader::XForwardedFor;
    const auto F = ClientIpHeader::Forwarded;
    const ChoiceCase cases[] = {
        {"single proxy", X, "10.1.2.3", {"203.0.113.7"}, "203.0.113.7"},
        {"trusted hop appended", X, "10.1.2.3", {"203.0.113.7, 10.1.2.3"}, "203.0.113.7"},
        // The client wrote the left part; it must not pick its own address.
        {"spoofed left entry", X, "10.1.2.3", {"1.2.3.4, 203.0.113.7"}, "203.0.113.7"},
        {"blanks around", X, "10.1.2.3", {"  192.0.2.9  "}, "192.0.2.9"},
        {"every entry trusted", X, "10.1.2.3", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},
        {"lines read as one list", X, "10.1.2.3", {"6.6.6.6", "203.0.113.7"}, "203.0.113.7"},
        {"empty entries skipped", X, "10.1.2.3", {"203.0.113.7,, "}, "203.0.113.7"},
        {"untrusted peer", X, "192.0.2.1", {"203.0.113.7"}, std::nullopt},
        {"mapped peer is IPv4", X, "::ffff:10.1.2.3", {"203.0.113.7"}, "203.0.113.7"},
        {"entry with port", X, "10.1.2.3", {"192.0.2.9:80"}, std::nullopt},
        {"leading zero", X, "10.1.2.3", {"01.2.3.4"}, std::nullopt},
        {"unreadable hop stops the walk", X, "10.1.2.3", {"203.0.113.7, junk"}, std::nullopt},
        {"non-text line", X, "10.1.2.3", {"203.0.113.7\x80"}, std::nullopt},
        {"no header", X, "10.1.2.3", {}, std::nullopt},
        {"only commas", X, "10.1.2.3", {" , "}, std::nullopt},
        {"IPv6 client", X, "10.1.2.3", {"2001:db8::1"}, "2001:db8::1"},

        {"forwarded quoted v6",
         F,
         "10.1.2.3",
         {"for=\"[2001:db8::1]\";proto=https"},
         "2001:db8::1"},
        {"forwarded two elements",
         F,
         "10.1.2.3",
         {"for=192.0.2.1, for=198.51.100.2"},
         "198.51.100.2"},
        {"forwarded trusted hop",
         F,
         "10.1.2.3",
         {"for=198.51.100.2, for=10.0.0.9"},
         "198.51.100.2"},
        {"forwarded with port", F, "10.1.2.3", {"for=192.0.2.60:4711"}, std::nullopt},
        {"forwarded obfuscated", F, "10.1.2.3", {"for=_hidden"}, std::nullopt},
        {"forwarded capitals", F, "10.1.2.3", {"FOR=192.0.2.1"}, std::nullopt},
        {"forwarded no for", F, "10.1.2.3", {"proto=https"}, std::nullopt},
        {"forwarded comma in quotes", F, "10.1.2.3", {"for=192.0.2.1;x=\"a,b\""}, "192.0.2.1"},
        {"forwarded by first", F, "10.1.2.3", {"by=10.0.0.1; for=192.0.2.1"}, "192.0.2.1"},
        {"forwarded lone quote", F, "10.1.2.3", {"for=\""}, std::nullopt},
        {"forwarded unbalanced quotes",
         F,
         "10.1.2.3",
         {"for=\"192.0.2.1, for=10.0.0.1"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = settings(c.header, {"10.0.0.0/8"});
        HeaderMap headers;
        for (const auto& line : c.lines) {
            // Appending keeps earlier lines of the same name, which the case with two lines relies
            // on: its rightmost entry is the one on the last line.
            headers.append(std::string(client_ip_header_name(c.header)), line);
        }
        auto chosen = choose_client_address(s, *parse_ip_address(c.peer), headers);
        if (c.chosen) {
            ASSERT_TRUE(chosen);
            EXPECT_EQ(format_ip(*chosen), *c.chosen);
        } else {
            // The message dereferences chosen, which is fine because the streamed part is
            // evaluated only when the expectation fails, and then chosen holds an address.
            EXPECT_FALSE(chosen) << format_ip(*chosen);
        }
    }
}

// Without trusted networks the peer itself is untrusted, so its header is ignored even though it
// holds a well-formed address.
TEST(ChooseClientAddress, EmptyTrustListTrustsNobody) {
    HeaderMap headers;
    headers.append("x-forwarded-for", "203.0.113.7");
    EXPECT_FALSE(choose_client_address(settings(ClientIpHeader::XForwardedFor, {}),
                                       *parse_ip_address("10.1.2.3"), headers));
}

// A comma inside quotes does not split, and blank elements are dropped. The value loses its quotes
// and then a matching pair of brackets, so a lone "[" stays as it is. An empty quoted value is
// still a value, unlike a missing one, and "fore" does not count as "for".
TEST(ForwardedParsing, SplitsElementsOutsideQuotes) {
    EXPECT_EQ(split_forwarded_elements("for=a, for=\"b,c\" ,, for=d,"),
              (std::vector<std::string_view>{"for=a", "for=\"b,c\"", "for=d"}));
    EXPECT_EQ(forwarded_for_value("proto=http; for=\"[::1]\""), "::1");
    EXPECT_EQ(forwarded_for_value("for=\"\""), "");
    EXPECT_EQ(forwarded_for_value("for=["), "[");
    EXPECT_FALSE(forwarded_for_value("fore=1"));
}

// Builds one directive entry. Each inner list of proxies becomes its own trusted_proxy entry
// inside the block; with_block=false leaves children unset, which differs from a block whose
// trusted_proxy list is empty.
ServerConfigurationDirectiveEntry entry(std::vector<ServerConfigurationValue> args,
                                        std::vector<std::vector<std::string>> proxies = {},
                                        bool with_block = true) {
    ServerConfigurationDirectiveEntry e;
    e.args = std::move(args);
    if (with_block) {
        ServerConfigurationBlock block;
        // This reference points into block, so the list must be filled before block is moved into
        // the entry below.
        auto& list = block.directives_mut()["trusted_proxy"];
        for (const auto& p : proxies) {
            ServerConfigurationDirectiveEntry pe;
            for (const auto& a : p)
                pe.args.push_back(ServerConfigurationValue::string(a));
            list.push_back(std::move(pe));
        }
        e.children = std::move(block);
    }
    return e;
}

// Header names match in any case, as the three spellings here show. A number, an unsupported
// header name or a missing argument gives no settings.
TEST(ClientIpSettingsFromEntry, ReadsHeaderKindAndTrustedNetworks) {
    HttpContext context;
    auto s = client_ip_settings_from_entry(
        entry({ServerConfigurationValue::string("X-Forwarded-For")},
              {{"10.0.0.0/8", "10.0.0.1/8", "nonsense"}, {"2001:db8::/32", "192.0.2.1"}}),
        context);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->header, ClientIpHeader::XForwardedFor);
    // Five texts in two trusted_proxy entries leave three networks: both entries feed one list,
    // and a text such as "nonsense" is dropped without losing the rest. The size is asserted first
    // because the next line indexes the third network.
    ASSERT_EQ(s->trusted_networks.size(), 3u);
    EXPECT_EQ(s->trusted_networks[2].prefix_length, 32);

    // A directive without a block is still valid; it yields an empty trust list, with which no
    // peer's header is believed.
    auto f = client_ip_settings_from_entry(
        entry({ServerConfigurationValue::string("forwarded")}, {}, /*with_block=*/false), context);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header, ClientIpHeader::Forwarded);
    EXPECT_TRUE(f->trusted_networks.empty());

    // The header name may come from a variable.
    context.variables["hdr"] = "FORWARDED";
    auto v = client_ip_settings_from_entry(
        entry({ServerConfigurationValue::interpolated({InterpolationPart::variable("hdr")})}),
        context);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header, ClientIpHeader::Forwarded);

    EXPECT_FALSE(client_ip_settings_from_entry(
        entry({ServerConfigurationValue::string("x-real-ip")}), context));
    EXPECT_FALSE(
        client_ip_settings_from_entry(entry({ServerConfigurationValue::number(1)}), context));
    EXPECT_FALSE(client_ip_settings_from_entry(entry({}), context));
}

}  // namespace
}  // namespace tarvex::http

namespace tarvex::http {
namespace {

// Makes one configuration layer. With no entries the directive is left out altogether instead of
// being stored as an empty list, so the layer counts as one that never mentions it.
std::shared_ptr<const core::ServerConfigurationBlock> layer(
    std::vector<core::ServerConfigurationDirectiveEntry> entries) {
    core::ServerConfigurationBlock block;
    if (!entries.empty()) {
        block.directives_mut()["client_ip_from_header"] = std::move(entries);
    }
    // Every layer carries this unrelated directive, so a layer without client_ip_from_header is
    // still not an empty block.
    block.directives_mut()["root"] = {};
    return std::make_shared<const core::ServerConfigurationBlock>(std::move(block));
}

TEST(ReadClientIpSettings, TakesTheLastEntryOfTheMostSpecificLayerThatHasOne) {
    using core::ServerConfigurationValue;
    HttpContext context;
    EXPECT_FALSE(read_client_ip_settings(context));  // the empty configuration

    // Layers are pushed from the outermost to the most specific, so the search starts at the back
    // of this vector.
    auto layers = std::make_shared<core::ConfigurationLayers>();
    layers->push_back(
        layer({entry({ServerConfigurationValue::string("forwarded")}, {{"10.0.0.0/8"}})}));
    layers->push_back(
        layer({entry({ServerConfigurationValue::string("forwarded")}),
               entry({ServerConfigurationValue::string("x-forwarded-for")}, {{"192.0.2.0/24"}})}));
    layers->push_back(layer({}));  // a location without the directive
    context.configuration = core::LayeredConfiguration(layers);
    auto s = read_client_ip_settings(context);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->header, ClientIpHeader::XForwardedFor);
    ASSERT_EQ(s->trusted_networks.size(), 1u);
    EXPECT_EQ(format_ip(s->trusted_networks[0].address), "192.0.2.0");

    // The most specific entry switches the feature off; nothing falls back to outer layers.
    layers->push_back(layer({entry({ServerConfigurationValue::string("x-real-ip")})}));
    context.configuration = core::LayeredConfiguration(layers);
    // A layer lacking the directive is passed over, but an entry that is present and unusable ends
    // the search with no settings.
    EXPECT_FALSE(read_client_ip_settings(context));
}

}  // namespace
}  // namespace tarvex::http
