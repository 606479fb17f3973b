/*
 * Pins how textual DNS record values are parsed, which error a bad value gets and how a parsed
 * record is written back. The table test sends each value through parse_record_value and, when it
 * parses, on through presentation, so a row checks either an exact error text or the written form.
 * The second test looks inside the parsed variants, where the written form would not show how
 * fields were split, and also covers TXT values longer than one DNS string.
 */
#include "modules/dns-providers/record_values.hpp"

#include <gtest/gtest.h>

namespace tarvex::dns_providers {
namespace {

using T = dns::DnsRecordType;

TEST(RecordValues, ParseOrFailWithTheFixedMessages) {
    // Rows also fix where writing does not mirror the input. Numbers may carry a plus that is
    // dropped, so "+5 mail example" becomes "5 mail example". CAA flags shrink to the critical
    // bit: 128 stays 128 while 1 is written as 0. An HTTPS priority that is no number becomes 0,
    // whereas MX refuses "ten". A double space in SRV makes an empty field and is refused. The
    // presentation column is not read for rows that expect an error.
    const struct {
        T type;
        std::string_view value;
        std::string_view error;         // empty: parses
        std::string_view presentation;  // of the parsed record, TXT quoted
    } cases[] = {
        {T::A, "192.0.2.1", "", "192.0.2.1"},
        {T::A, "192.0.2.256", "invalid IPv4 address syntax", ""},
        {T::A, "0192.000.002.001", "invalid IPv4 address syntax", ""},
        {T::A, "::1", "invalid IPv4 address syntax", ""},
        {T::AAAA, "2001:db8::1", "", "2001:db8::1"},
        {T::AAAA, "::ffff:192.0.2.1", "", "::ffff:192.0.2.1"},
        {T::AAAA, "2001:db8::g", "invalid IPv6 address syntax", ""},
        {T::AAAA, "192.0.2.1", "invalid IPv6 address syntax", ""},
        {T::CNAME, "target.example.", "", "target.example."},
        {T::NS, "ns1.example", "", "ns1.example"},
        {T::TXT, "v=spf1 \"quoted\" -all", "", "\"v=spf1 \\\"quoted\\\" -all\""},
        {T::TXT, "", "", "\"\""},
        {T::MX, "10 mail.example", "", "10 mail.example"},
        {T::MX, "+5 mail example", "", "5 mail example"},
        {T::MX, "10 ", "", "10 "},
        {T::MX, "10", "invalid MX record", ""},
        {T::MX, "ten mail.example", "invalid MX priority", ""},
        {T::MX, "65536 mail.example", "invalid MX priority", ""},
        {T::MX, "-1 mail.example", "invalid MX priority", ""},
        {T::SRV, "10 20 443 target.example", "", "10 20 443 target.example"},
        {T::SRV, "+1 +2 +3 t", "", "1 2 3 t"},
        {T::SRV, "10  20 443 target.example", "invalid SRV record", ""},
        {T::SRV, "10 20 443", "invalid SRV record", ""},
        {T::SRV, "10 20 65536 t", "invalid SRV record", ""},
        {T::SRV, "10 20 443 t extra", "invalid SRV record", ""},
        {T::CAA, "0 issue ca.example", "", "0 issue \"ca.example\""},
        {T::CAA, "128 issuewild ca.example", "", "128 issuewild \"ca.example\""},
        {T::CAA, "1 iodef mailto:a@b", "", "0 iodef \"mailto:a@b\""},
        {T::CAA, "0 issue", "invalid CAA record", ""},
        {T::CAA, "0", "invalid CAA record", ""},
        {T::CAA, "0 contactemail a@b", "invalid CAA record", ""},
        {T::CAA, "0 Issue ca.example", "invalid CAA record", ""},
        {T::CAA, "256 issue ca.example", "invalid CAA flags", ""},
        {T::CAA, " issue ca.example", "invalid CAA flags", ""},
        {T::TLSA, "3 1 1 abCDef", "", "3 1 1 abcdef"},
        {T::TLSA, "3 1 1 abc", "invalid TLSA record", ""},
        {T::TLSA, "4 1 1 abcd", "invalid TLSA record", ""},
        {T::TLSA, "3 2 1 abcd", "invalid TLSA record", ""},
        {T::TLSA, "3 1 3 abcd", "invalid TLSA record", ""},
        {T::TLSA, "3 1 1 abzz", "invalid TLSA record", ""},
        {T::TLSA, "03 1 1 abcd", "invalid TLSA record", ""},
        {T::HTTPS, "1 . alpn=\"h2,h3\" port=8443", "", "1 . alpn=\"h2,h3\" port=\"8443\""},
        {T::HTTPS, "one svc.example alpn=h2", "", "0 svc.example alpn=\"h2\""},
        {T::HTTPS, "1 svc.example no-default-alpn", "", "1 svc.example no-default-alpn"},
        {T::HTTPS, "1 svc.example", "invalid HTTPS record", ""},
        {T::HTTPS, "1", "invalid HTTPS record", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_record_value(c.type, c.value);
        if (c.error.empty()) {
            // A row that parses when it should fail, or the reverse, stops the whole table, since
            // there is no record or error to look at. A wrong text is only noted and the next rows
            // still run.
            ASSERT_TRUE(parsed) << c.value << ": " << parsed.error();
            EXPECT_EQ(parsed->type, c.type);
            EXPECT_EQ(presentation(*parsed, true), c.presentation) << c.value;
        } else {
            ASSERT_FALSE(parsed) << c.value;
            EXPECT_EQ(parsed.error(), c.error) << c.value;
        }
    }
}

TEST(RecordValues, StructuredFields) {
    // Flag 128 sets critical, and what follows the tag stays one value: "; account=1" is not split
    // off into parameters.
    auto caa = parse_record_value(T::CAA, "128 issue ca.example; account=1");
    ASSERT_TRUE(caa);
    const auto& c = std::get<CaaRecord>(caa->data);
    EXPECT_TRUE(c.critical);
    EXPECT_EQ(c.value, "ca.example; account=1");
    EXPECT_TRUE(c.parameters.empty());

    // Parameters keep their order, quotes around a value are removed, and a key without an equals
    // sign gets an empty value.
    auto https = parse_record_value(T::HTTPS, "2 svc.example alpn=\"h2\" ech");
    ASSERT_TRUE(https);
    const auto& h = std::get<HttpsRecord>(https->data);
    EXPECT_EQ(h.priority, 2);
    EXPECT_EQ(h.target, "svc.example");
    ASSERT_EQ(h.parameters.size(), 2u);
    EXPECT_EQ(h.parameters[0], (std::pair<std::string, std::string>{"alpn", "h2"}));
    EXPECT_EQ(h.parameters[1], (std::pair<std::string, std::string>{"ech", ""}));

    auto tlsa = parse_record_value(T::TLSA, "3 1 1 00ff");
    ASSERT_TRUE(tlsa);
    // Each pair of hex digits gives one byte, and a leading zero byte is kept.
    EXPECT_EQ(std::get<TlsaRecord>(tlsa->data).data, (std::vector<std::uint8_t>{0x00, 0xff}));

    // Long TXT values are written as several strings of at most 255 bytes.
    auto txt = parse_record_value(T::TXT, std::string(300, 'a'));
    // 300 bytes split into 255 and 45, each part in its own quotes with a space between. A DNS
    // character string has a one-byte length, hence the limit.
    EXPECT_EQ(presentation(*txt, true),
              "\"" + std::string(255, 'a') + "\" \"" + std::string(45, 'a') + "\"");
    // Without quoting the value comes back whole, with no break at byte 255.
    EXPECT_EQ(presentation(*txt, false), std::string(300, 'a'));
}

}  // namespace
}  // namespace tarvex::dns_providers
