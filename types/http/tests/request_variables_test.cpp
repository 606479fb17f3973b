/*
 * Pins down how a variable name resolves against an HttpContext, and how the query, cookie and
 * certificate lookups choose and decode a value. Most tests build a context with context_for,
 * change the fields under test and read names through var, which turns the result into an optional
 * string. Two outcomes are kept apart throughout: an empty string for a name that resolves to
 * nothing much, and nullopt for a name without a value. The helper lookups also run directly on
 * tables of raw input, and the certificates they need are generated in memory.
 */
#include "types/http/request_variables.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/http/ip_address.hpp"
#include "types/http/trace_context.hpp"

namespace tarvex::http {
namespace {

// The resolver may hand back text borrowed from the context, so the result is turned into an owned
// string before it is compared. A missing value stays nullopt, which lets the tests tell absent
// from empty.
std::optional<std::string> var(const HttpContext& context, std::string_view name) {
    auto v = resolve_request_variable(context, name);
    if (!v) {
        return std::nullopt;
    }
    return std::move(*v).to_string();
}

// The parse result is dereferenced unchecked, so the target must be a valid request target. The
// PATCH method and HTTP/2 version set here are what later expectations such as "PATCH" and
// "HTTP/2.0" rely on.
HttpContext context_for(std::string_view target) {
    HttpContext context;
    context.request.emplace();
    context.request->method = "PATCH";
    context.request->uri = *Uri::parse(target);
    context.request->version = HttpVersion::Http2;
    return context;
}

TEST(RequestVariables, BuiltInNames) {
    HttpContext context = context_for("/p?q=1");
    context.local_address = SocketAddress{*parse_ip_address("2001:db8::1"), 443};
    context.remote_address = SocketAddress{*parse_ip_address("::ffff:192.0.2.1"), 50123};
    context.auth_user = "alice";
    context.host = "example.com";
    // The target "/p?q=1" carries no scheme, so this flag is what makes request.scheme read
    // "https".
    context.encrypted = true;
    context.extensions.insert(RequestTrace{"4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7",
                                           std::nullopt, std::nullopt, 1});

    // No ClientCertificates extension was inserted, hence the empty text expected for mtls.cn.
    const std::pair<const char*, const char*> cases[] = {
        {"server.ip", "2001:db8::1"},
        {"server.port", "443"},
        {"remote.ip", "192.0.2.1"},
        {"remote.port", "50123"},
        {"auth.user", "alice"},
        {"request.method", "PATCH"},
        {"request.scheme", "https"},
        {"request.version", "HTTP/2.0"},
        {"request.uri", "/p?q=1"},
        {"request.uri.path", "/p"},
        {"request.uri.query", "q=1"},
        {"request.host", "example.com"},
        {"trace.id", "4bf92f3577b34da6a3ce929d0e0e4736"},
        {"trace.spanid", "00f067aa0ba902b7"},
        {"mtls.cn", ""},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(var(context, name), expected) << name;
    }
}

// Names answered from the context itself, request.host among them, give an empty string when
// unset, and the scheme falls back to "http". Names that read the request are absent without one,
// exactly like an unknown name.
TEST(RequestVariables, MissingFactsAreEmptyAndMissingRequestIsAbsent) {
    HttpContext context;  // no request, no addresses, nothing set
    for (const char* name : {"server.ip", "server.port", "remote.ip", "remote.port", "auth.user",
                             "request.host", "trace.id", "trace.spanid", "mtls.cn"}) {
        EXPECT_EQ(var(context, name), "") << name;
    }
    EXPECT_EQ(var(context, "request.scheme"), "http");
    for (const char* name : {"request.method", "request.version", "request.uri", "request.uri.path",
                             "request.uri.query", "request.uri.query.a", "request.header.host",
                             "request.cookie.a", "no.such.variable"}) {
        EXPECT_FALSE(var(context, name)) << name;
    }
}

// As long as received_uri is set, the URI names read it and not the request's own URI, so "/new"
// must not show up in any of these results.
TEST(RequestVariables, ReceivedUriWinsOverTheRewrittenOne) {
    HttpContext context = context_for("/new");
    context.received_uri = *Uri::parse("/old?x=1");
    EXPECT_EQ(var(context, "request.uri"), "/old?x=1");
    EXPECT_EQ(var(context, "request.uri.query"), "x=1");
    EXPECT_EQ(var(context, "request.uri.query.x"), "1");
    EXPECT_EQ(var(context, "request.uri.path"), "/old");

    // A taken-over request still has its received URI.
    context.request.reset();
    EXPECT_EQ(var(context, "request.uri.path"), "/old");
    EXPECT_FALSE(var(context, "request.method"));

    context.received_uri = *Uri::parse("http://h?a=b");
    EXPECT_EQ(var(context, "request.uri"), "/?a=b");
    // The authority form has no path at all, so both names give an empty string, not nullopt.
    context.received_uri = *Uri::parse("h:443");
    EXPECT_EQ(var(context, "request.uri"), "");
    EXPECT_EQ(var(context, "request.uri.path"), "");
}

// With no received URI the request's own one is written in full, keeping scheme and host and
// gaining a "/" where an absolute target has no path. A target without a query gives an empty
// request.uri.query.
TEST(RequestVariables, UriOfTheRequestInFull) {
    EXPECT_EQ(var(context_for("http://example.com"), "request.uri"), "http://example.com/");
    EXPECT_EQ(var(context_for("http://example.com/a?b"), "request.uri"), "http://example.com/a?b");
    EXPECT_EQ(var(context_for("example.com:443"), "request.uri"), "example.com:443");
    EXPECT_EQ(var(context_for("*"), "request.uri"), "*");
    EXPECT_EQ(var(context_for("/a"), "request.uri.query"), "");
}

// Escapes are decoded when the result is valid UTF-8, as with "%C3%A9". "%FF" would not be, so
// "/a%FFb" comes back as written, and so does the incomplete triplet in "/a%2".
TEST(RequestVariables, PathIsDecodedOnlyToValidUtf8) {
    EXPECT_EQ(var(context_for("/caf%C3%A9"), "request.uri.path"), "/caf\xc3\xa9");
    EXPECT_EQ(var(context_for("/a%FFb"), "request.uri.path"), "/a%FFb");
    EXPECT_EQ(var(context_for("/a%2"), "request.uri.path"), "/a%2");
    EXPECT_EQ(var(context_for("/%41?%41=1"), "request.uri.path"), "/A");
}

// Names are decoded before they are compared, so "%61=2" answers to "a", while a name that does
// not decode to UTF-8 is passed over. The split is at the first "=", which leaves "1=2" as the
// value in "a=1=2". A name without "=" has no value, whereas "a=" has an empty one. Case matters,
// and "+" is not turned into a space.
TEST(RequestVariables, QueryParameters) {
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {"a=1&a=2", "a", "1"},
        {"a", "a", std::nullopt},
        {"x=1&%61=2", "a", "2"},
        {"a=%ZZ", "a", "%ZZ"},
        {"a=%FF", "a", std::nullopt},
        {"a=%FF&a=2", "a", std::nullopt},  // the first match decides
        {"%FF=1&a=3", "a", "3"},
        {"a=b+c", "a", "b+c"},
        {"a=", "a", ""},
        {"=x", "", "x"},
        {"a=1=2", "a", "1=2"},
        {"&&a=1&", "a", "1"},
        {"b=1", "a", std::nullopt},
        {"caf%C3%A9=yes", "caf\xc3\xa9", "yes"},
        {"A=1", "a", std::nullopt},
    };
    for (const auto& [query, name, expected] : cases) {
        SCOPED_TRACE(std::string(query) + " / " + name);
        auto v = find_query_parameter(query, name);
        EXPECT_EQ(v ? std::optional<std::string>(std::string(v->view())) : std::nullopt, expected);
    }
    // Through the resolver, repeated prefixes collapse.
    HttpContext context = context_for("/?a=1");
    EXPECT_EQ(var(context, "request.uri.query.a"), "1");
    EXPECT_EQ(var(context, "request.uri.query.request.uri.query.a"), "1");
    EXPECT_FALSE(var(context_for("/"), "request.uri.query.a"));
}

// Values are percent-decoded, quotes are kept as part of the value, and the first of two equal
// names wins. A pair without "=" gives nothing, and neither does a value that decodes to invalid
// UTF-8.
TEST(RequestVariables, Cookies) {
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {"a=1; b=2", "b", "2"},
        {"  a = 1 ;b=2", "a", std::nullopt},  // only the pair is trimmed: the name is "a "
        {"a=1;b=%41", "b", "A"},
        {"session", "session", std::nullopt},
        {"x=1; x=2", "x", "1"},
        {"x=%FF", "x", std::nullopt},
        {"x=\"q\"", "x", "\"q\""},
        {"x=caf\xc3\xa9", "x", std::nullopt},  // not visible ASCII
        {"", "x", std::nullopt},
    };
    for (const auto& [header, name, expected] : cases) {
        SCOPED_TRACE(header);
        auto v = find_cookie(header, name);
        EXPECT_EQ(v ? std::optional<std::string>(std::string(v->view())) : std::nullopt, expected);
    }
    // The two cookies sit on separate lines whose field names differ in case, so finding both
    // shows that the lookup goes on past the first line.
    HttpContext context = context_for("/");
    context.request->headers.append("Cookie", "a=1");
    context.request->headers.append("cookie", "b=2");  // HTTP/2 may split cookies into lines
    EXPECT_EQ(var(context, "request.cookie.a"), "1");
    EXPECT_EQ(var(context, "request.cookie.b"), "2");
    EXPECT_FALSE(var(context, "request.cookie.c"));
}

// An underscore in the variable name matches a hyphen in the field name and case is ignored, so
// "X_Real_IP" finds "x-real-ip". An empty header is present with an empty value, a header with
// bytes outside visible ASCII counts as absent, and a repeated one gives its first line.
TEST(RequestVariables, Headers) {
    HttpContext context = context_for("/");
    auto& h = context.request->headers;
    h.append("User-Agent", "test/1");
    h.append("x-real-ip", "192.0.2.1");
    h.append("x-empty", "");
    h.append("x-binary", "caf\xc3\xa9");
    h.append("x-multi", "first");
    h.append("x-multi", "second");
    EXPECT_EQ(var(context, "request.header.User_Agent"), "test/1");
    EXPECT_EQ(var(context, "request.header.X_Real_IP"), "192.0.2.1");
    EXPECT_EQ(var(context, "request.header.x-empty"), "");
    EXPECT_FALSE(var(context, "request.header.x-binary"));
    EXPECT_EQ(var(context, "request.header.x-multi"), "first");
    EXPECT_FALSE(var(context, "request.header.x-missing"));
    // Header values come back without a copy.
    EXPECT_TRUE(resolve_request_variable(context, "request.header.user-agent")->is_borrowed());
}

// A built-in prefix claims its names even when it finds nothing: "request.header.x-missing" stays
// absent although a custom variable with exactly that name exists.
TEST(RequestVariables, CustomVariablesNeverShadowBuiltIns) {
    HttpContext context = context_for("/");
    context.variables["canary.variant"] = "b";
    context.variables["request.method"] = "shadow";
    context.variables["request.header.x-missing"] = "shadow";
    EXPECT_EQ(var(context, "canary.variant"), "b");
    EXPECT_EQ(var(context, "request.method"), "PATCH");
    EXPECT_FALSE(var(context, "request.header.x-missing"));
    EXPECT_FALSE(var(context, "canary.other"));
}

// The path info is the file pipeline's once it found a file; before that a custom variable of
// the name stands.
TEST(RequestVariables, PathInfoComesFromTheFilePipeline) {
    HttpContext context = context_for("/");
    EXPECT_FALSE(var(context, "request.path_info"));
    context.variables["request.path_info"] = "/custom";
    EXPECT_EQ(var(context, "request.path_info"), "/custom");
    context.path_info = "/extra";
    EXPECT_EQ(var(context, "request.path_info"), "/extra");
    // An empty path info still counts as set, so it hides "/custom" and the result is an empty
    // string.
    context.path_info = "";
    EXPECT_EQ(var(context, "request.path_info"), "");
}

TEST(RequestVariables, VersionTexts) {
    HttpContext context = context_for("/");
    const std::pair<HttpVersion, const char*> cases[] = {
        {HttpVersion::Http09, "HTTP/0.9"}, {HttpVersion::Http10, "HTTP/1.0"},
        {HttpVersion::Http11, "HTTP/1.1"}, {HttpVersion::Http3, "HTTP/3.0"},
        {HttpVersion::Other, "unknown"},
    };
    // One context serves all cases, since the version is looked up afresh on each call.
    for (const auto& [version, text] : cases) {
        context.request->version = version;
        EXPECT_EQ(var(context, "request.version"), text);
    }
}

// A self-signed certificate whose subject has the given (type, text) attributes in order.
std::vector<std::uint8_t> certificate(
    std::vector<std::pair<int, std::pair<int, std::string>>> rdns) {
    // The deleters release the key and the certificate at the end of the function, so only the DER
    // buffer below needs freeing by hand.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // X.509 versions are encoded from zero, so 2 stands for version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    // This pointer belongs to the certificate. Entries added through it change the subject in
    // place, and it must not be freed separately.
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [nid, typed] : rdns) {
        const auto& [type, text] = typed;
        // A location of -1 with set 0 appends each attribute as a new component, which keeps the
        // subject in the order the caller gave.
        X509_NAME_add_entry_by_NID(name, nid, type,
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()), -1, 0);
    }
    // Taking the subject as issuer makes the certificate self-signed. Signing has to come last,
    // because the signature covers the names, dates and key set before it.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    // Starting from a null pointer makes i2d_X509 allocate the buffer itself. The bytes are copied
    // into the vector before that buffer is released.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// A common name counts here when it is a PrintableString. In the first certificate the UTF8String
// one comes earlier but is passed over, and the search goes on to "client-1".
TEST(RequestVariables, ClientCertificateCommonName) {
    const auto printable = certificate({{NID_organizationName, {V_ASN1_PRINTABLESTRING, "Org"}},
                                        {NID_commonName, {V_ASN1_UTF8STRING, "utf8 name"}},
                                        {NID_commonName, {V_ASN1_PRINTABLESTRING, "client-1"}}});
    const auto utf8_only = certificate({{NID_commonName, {V_ASN1_UTF8STRING, "client-2"}}});
    const auto no_cn = certificate({{NID_organizationName, {V_ASN1_PRINTABLESTRING, "Org"}}});

    EXPECT_EQ(certificate_common_name(printable), "client-1");
    EXPECT_FALSE(certificate_common_name(utf8_only));
    EXPECT_FALSE(certificate_common_name(no_cn));
    EXPECT_FALSE(certificate_common_name(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}));
    // The certificate must fill the whole input: one extra byte after it is enough for no result,
    // just as a cut-off one gives none.
    auto trailing = printable;
    trailing.push_back(0);
    EXPECT_FALSE(certificate_common_name(trailing));
    auto truncated = printable;
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(certificate_common_name(truncated));

    HttpContext context = context_for("/");
    // Each insert of ClientCertificates takes the place of the one before, so the three
    // expectations below see three different lists. The first element is the leaf.
    context.extensions.insert(ClientCertificates{{printable, utf8_only}});
    EXPECT_EQ(var(context, "mtls.cn"), "client-1");
    context.extensions.insert(ClientCertificates{{utf8_only, printable}});  // only the leaf counts
    EXPECT_EQ(var(context, "mtls.cn"), "");
    context.extensions.insert(ClientCertificates{});
    EXPECT_EQ(var(context, "mtls.cn"), "");
}

}  // namespace
}  // namespace tarvex::http
