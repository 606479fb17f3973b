/*
 * Tests how a content coding is chosen from the Accept-Encoding value, the user agent and the
 * media type, and which codings are listed when precompressed files may be used. Separate cases
 * cover the weights, the agents that get no coding for some types, and the list of extensions that
 * are not worth compressing.
 */
#include "modules/http-static/util/negotiation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvex::http_static {
namespace {

using C = Coding;

TEST(Negotiation, AcceptEncodingWalk) {
    struct Case {
        std::optional<std::string_view> accept;
        bool precompressed;
        Negotiation expected;
    };
    // Each expectation is the chosen coding, then the ordered list, which stays empty unless
    // precompressed is set. Equal weights fall back on a fixed preference, so "gzip, br" gives br,
    // while weights of 1.0 and 0.5 put gzip first. Names match by exact case, so GZIP leaves
    // identity.
    const Case cases[] = {
        {"gzip, br", false, {C::Br, {}}},
        {"gzip, br", true, {C::Br, {C::Br, C::Gzip}}},
        {"gzip;q=1.0, br;q=0.5", true, {C::Gzip, {C::Gzip, C::Br}}},
        {"identity, gzip", false, {C::Gzip, {}}},
        {"*", false, {C::Zstd, {}}},
        {"*", true, {C::Zstd, {C::Zstd, C::Br, C::Gzip, C::Deflate, C::Identity}}},
        {"GZIP", false, {C::Identity, {}}},
        {"br, identity", true, {C::Br, {C::Br, C::Identity}}},
        {"identity;q=1, br;q=0.5", true, {C::Identity, {C::Identity, C::Br}}},
        {"br;q=0, gzip", false, {C::Gzip, {}}},
        {"br;level=5, gzip", false, {C::Gzip, {}}},
        // An element without a weight takes the next weight to its right: one group.
        {"deflate, gzip;q=0.1", true, {C::Gzip, {C::Gzip, C::Deflate}}},
        {"", false, {C::Identity, {}}},
        {std::nullopt, true, {C::Identity, {}}},
        {"gzip\x80", false, {C::Identity, {}}},
    };
    for (const Case& c : cases) {
        NegotiationInput input{"curl/8", c.accept, "text/css", c.precompressed};
        EXPECT_EQ(negotiate_coding(input), c.expected) << c.accept.value_or("(none)");
    }
}

TEST(Negotiation, OldBrowserRule) {
    struct Case {
        std::string_view agent;
        std::string_view media_type;
        bool coded;
    };
    // Versions 4.06 and 4.08 get no coding for the types tried here, whereas 4.76 and w3m lose it
    // for text/html but keep it for other text. The agent that names MSIE keeps it for text/html
    // too.
    const Case cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "text/html", true},
        {"Mozilla/4.76 [en]", "text/html", false},
        {"Mozilla/4.76 [en]", "text/css", true},
        {"Mozilla/4.08 [en]", "text/css", false},
        {"Mozilla/4.06", "text/javascript", false},
        {"Mozilla/4.09", "text/javascript", true},
        {"w3m/0.5.3", "text/html", false},
        {"w3m/0.5.3", "text/plain", true},
        {"Mozilla/5.0", "text/html", true},
        {"Mozilla/4.76\x01", "text/html", true},  // unusable: counts as empty
    };
    for (const Case& c : cases) {
        NegotiationInput input{c.agent, "gzip", c.media_type, false};
        EXPECT_EQ(negotiate_coding(input).coding, c.coded ? C::Gzip : C::Identity)
            << c.agent << " " << c.media_type;
    }
    EXPECT_EQ(negotiate_coding({"Mozilla/4.08", "gzip", std::nullopt, false}).coding, C::Identity);
    EXPECT_TRUE(is_old_msie("Mozilla/4.0 (compatible; MSIE 6.0)"));
    EXPECT_FALSE(is_old_msie("MSIE 6.0"));
}

TEST(Negotiation, NonCompressibleExtensionsAreExact) {
    // Comparing neighbours is enough to rule out duplicates only because the list has just been
    // shown to be sorted.
    EXPECT_TRUE(
        std::is_sorted(NON_COMPRESSIBLE_EXTENSIONS.begin(), NON_COMPRESSIBLE_EXTENSIONS.end()));
    EXPECT_EQ(
        std::adjacent_find(NON_COMPRESSIBLE_EXTENSIONS.begin(), NON_COMPRESSIBLE_EXTENSIONS.end()),
        NON_COMPRESSIBLE_EXTENSIONS.end());
    for (std::string_view ext : {"jpg", "7z", "vbox-extpack", "zst", "png", "woff2x"}) {
        EXPECT_EQ(is_non_compressible_extension(ext), ext != "woff2x") << ext;
    }
    // The match is by exact case, so a caller has to lower the extension first.
    EXPECT_FALSE(is_non_compressible_extension("JPG"));
    EXPECT_FALSE(is_non_compressible_extension("js"));
    EXPECT_FALSE(is_non_compressible_extension(""));
}

}  // namespace
}  // namespace tarvex::http_static
