#include "types/dns/dns_provider.hpp"

#include <gtest/gtest.h>

namespace tarvex::dns {
namespace {

// Both operations finish at once with a default result; co_return is what makes them coroutines,
// as the awaitable return type needs.
class FixedClient final : public DnsClient {
  public:
    explicit FixedClient(std::uint32_t ttl) : ttl_(ttl) {}
    std::uint32_t min_ttl() const override { return ttl_; }
    boost::asio::awaitable<DnsResult> add(const DnsRecordUpdate&) const override {
        co_return DnsResult{};
    }
    boost::asio::awaitable<DnsResult> remove(std::string, DnsRecordType) const override {
        co_return DnsResult{};
    }

  private:
    std::uint32_t ttl_;
};

class FixedProvider final : public DnsProvider {
  public:
    explicit FixedProvider(std::uint32_t ttl) : ttl_(ttl) {}
    std::string_view name() const override { return "fixed"; }
    // The client is delivered through the context, while the return value only reports success. A
    // "fail" directive in the block makes the build fail on demand.
    Result<void> build(DnsProviderContext& context) const override {
        if (context.block.has("fail")) {
            return make_error("cannot build");
        }
        context.client = std::make_shared<FixedClient>(ttl_);
        return {};
    }

  private:
    std::uint32_t ttl_;
};

TEST(DnsProvider, TypesErrorsAndTexts) {
    const std::pair<DnsRecordType, std::string_view> cases[] = {
        {DnsRecordType::A, "A"},         {DnsRecordType::AAAA, "AAAA"},
        {DnsRecordType::CNAME, "CNAME"}, {DnsRecordType::TXT, "TXT"},
        {DnsRecordType::MX, "MX"},       {DnsRecordType::NS, "NS"},
        {DnsRecordType::SRV, "SRV"},     {DnsRecordType::CAA, "CAA"},
        {DnsRecordType::TLSA, "TLSA"},   {DnsRecordType::HTTPS, "HTTPS"}};
    for (auto [type, text] : cases) {
        EXPECT_EQ(to_string(type), text);
    }
    // Pins the enum's storage to one byte.
    static_assert(sizeof(DnsRecordType) == 1);
    DnsProviderError error("no zone");
    EXPECT_EQ(error.display(), "DNS provider error: no zone");
    EXPECT_EQ(error.debug(), "DnsProviderError(\"no zone\")");
}

TEST(DnsProvider, RegistryFindsFirstExactNameAndBuilds) {
    core::TypedRegistries registries;
    // An unknown name gives null from the lookup, while build_dns_client below turns the same
    // situation into an error.
    EXPECT_EQ(find_dns_provider(registries, "fixed"), nullptr);
    register_dns_provider(registries, "fixed", [] { return std::make_shared<FixedProvider>(30); });
    // A second registration under a taken name does not replace the first: the client built below
    // reports 30, not 99.
    register_dns_provider(registries, "fixed", [] { return std::make_shared<FixedProvider>(99); });
    EXPECT_EQ(find_dns_provider(registries, "Fixed"), nullptr);

    core::ServerConfigurationBlock block;
    auto built = build_dns_client(registries, "fixed", block);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(built->has_value());
    // Two dereferences are needed, one for the Result and one for the optional inside it, before
    // the client pointer is reached.
    EXPECT_EQ((**built)->min_ttl(), 30u);

    auto missing = build_dns_client(registries, "Fixed", block);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "unknown DNS provider 'Fixed'");

    // An empty entry is enough, since the provider only asks whether the directive exists. Its
    // error text must arrive unchanged.
    block.directives_mut()["fail"].push_back({});
    auto failed = build_dns_client(registries, "fixed", block);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "cannot build");
}

}  // namespace
}  // namespace tarvex::dns
