#include "modules/http-proxy/stream_tunnel.hpp"

#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tarvex::http_proxy {
namespace {

TEST(WebSocketHandshake, AcceptIsTheDigestOfTheKeyAndTheProtocolsGuid) {
    // The handshake's own example: the key a client sends and the answer a server must give.
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_NE(websocket_accept("dGhlIHNhbXBsZSBub25jZR=="),
              websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="));
}

TEST(WebSocketHandshake, KeysAreSixteenFreshBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string key = make_websocket_key();
        ASSERT_EQ(key.size(), 24u) << key;
        unsigned char decoded[18];
        EXPECT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()),
                                  static_cast<int>(key.size())),
                  18)  // 16 bytes and the two of the padding
            << key;
        EXPECT_TRUE(key.ends_with("==")) << key;
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tarvex::http_proxy
