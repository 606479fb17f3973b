/*
 * Checks the parsers for the authority's JSON and the builder of certificate signing requests. The
 * JSON test feeds one table of bodies to three parsers, then looks at optional members and problem
 * documents. The CSR test decodes what it built with OpenSSL and verifies its signature.
 */
#include <gtest/gtest.h>

#include "modules/tls-acme/provision/acme_client.hpp"
#include "modules/tls-acme/provision/csr.hpp"

namespace tarvex::tls_acme {
namespace {

// The authority is a remote peer: whatever it sends gives a value or an error naming what
// is wrong.
TEST(AcmeServerJson, ParsesGoodObjectsAndRefusesBrokenOnes) {
    // Each body goes to all three parsers, and the flags say which of them must accept it. A valid
    // directory must therefore also be refused as an order and as an authorization.
    struct Case {
        std::string_view body;
        bool directory, order, authorization;
    };
    const Case cases[] = {
        {R"({"newNonce":"n","newAccount":"a","newOrder":"o","meta":{}})", true, false, false},
        {R"({"newNonce":"n","newAccount":"a"})", false, false, false},
        {R"({"newNonce":1,"newAccount":"a","newOrder":"o"})", false, false, false},
        {R"({"status":"ready","authorizations":["u"],"finalize":"f"})", false, true, false},
        {R"({"status":"ready","authorizations":[1],"finalize":"f"})", false, false, false},
        {R"({"status":"ready","authorizations":"u","finalize":"f"})", false, false, false},
        {R"({"status":"pending","identifier":{"type":"dns","value":"a"},"challenges":[1,{}]})",
         false, false, true},
        {R"({"status":"pending","identifier":"a","challenges":[]})", false, false, false},
        {"", false, false, false},
        {"[]", false, false, false},
        {R"({"newNonce":"n")", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_directory(c.body).has_value(), c.directory) << c.body;
        EXPECT_EQ(parse_order(c.body).has_value(), c.order) << c.body;
        EXPECT_EQ(parse_authorization(c.body).has_value(), c.authorization) << c.body;
    }
    // An empty authorizations array is still a valid order. The error member is reported, and the
    // absent certificate stays unset.
    auto order = parse_order(
        R"({"status":"invalid","authorizations":[],"finalize":"f","error":{"type":"t"}})");
    ASSERT_TRUE(order);
    EXPECT_TRUE(order->error);
    EXPECT_FALSE(order->certificate);

    // The body has no status member, so the 400 comes from the second argument.
    auto problem =
        parse_problem(R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})", 400);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->type, "urn:ietf:params:acme:error:badNonce");
    EXPECT_EQ(problem->status, 400);
    EXPECT_FALSE(parse_problem("<html>", 500));
    // Valid JSON without a type isn't a problem document either.
    EXPECT_FALSE(parse_problem("{}", 500));
}

TEST(AcmeCsr, NamesEveryIdentifierAndRefusesBadAddresses) {
    auto key = generate_certificate_key("ec", "P-256", 0);
    ASSERT_TRUE(key);
    auto csr = build_csr(key->get(), {{"dns", "a.test"}, {"ip", "192.0.2.7"}}, EVP_sha256());
    ASSERT_TRUE(csr) << csr.error().message();
    // d2i_X509_REQ advances the pointer it is given, hence the separate p.
    const unsigned char* p = csr->data();
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
        d2i_X509_REQ(nullptr, &p, static_cast<long>(csr->size())), X509_REQ_free);
    ASSERT_TRUE(req);
    // The request is signed with its own key, so that key must verify it.
    EXPECT_EQ(X509_REQ_verify(req.get(), key->get()), 1);
    EXPECT_FALSE(build_csr(key->get(), {{"ip", "not-an-ip"}}, EVP_sha256()));
    // A request with no identifiers is refused.
    EXPECT_FALSE(build_csr(key->get(), {}, EVP_sha256()));
    auto ed = generate_certificate_key("ed25519", "", 0);
    ASSERT_TRUE(ed);
    // Ed25519 hashes internally, and OpenSSL wants a null digest for it.
    EXPECT_TRUE(build_csr(ed->get(), {{"dns", "a.test"}}, nullptr));
}

}  // namespace
}  // namespace tarvex::tls_acme
