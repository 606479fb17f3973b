/*
 * Exercises the ACME cache from the name of an entry to its bytes on disk. Keys are checked
 * against the naming rule and derived from names and authority, then certificate and account
 * records are written as JSON and parsed back, with broken input refused. The last test stores,
 * replaces, reads and removes an entry in a real folder. That folder sits under a temporary
 * directory named after the process id, so runs at the same time do not share entries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "modules/tls-acme/cache.hpp"

namespace tarvex::tls_acme {
namespace {

TEST(AcmeCacheKeys, FollowTheKeyRule) {
    // 255 characters pass and 256 fail below, so the length limit is inclusive.
    const std::string longest(255, 'a');
    for (std::string_view good :
         {std::string_view("a"), std::string_view("a.b"), std::string_view(longest)}) {
        EXPECT_TRUE(is_valid_cache_key(good)) << good;
    }
    const std::string too_long(256, 'a');
    // The embedded NUL case passes its length of 3 explicitly. Built from the literal alone, the
    // view would end at the NUL and test the valid key "a" instead.
    for (std::string_view bad :
         {std::string_view(""), std::string_view(too_long), std::string_view(".a"),
          std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3),
          std::string_view("a..b"), std::string_view("..")}) {
        EXPECT_FALSE(is_valid_cache_key(bad)) << bad;
    }
}

TEST(AcmeCacheKeys, CertificateKeyIgnoresNameOrderButNotTheAuthority) {
    const std::string a = certificate_cache_key({"b.example", "a.example"}, "", "https://ca/dir");
    EXPECT_EQ(a, certificate_cache_key({"a.example", "b.example"}, "", "https://ca/dir"));
    EXPECT_NE(a, certificate_cache_key({"a.example", "b.example"}, "", "https://other/dir"));
    // The middle argument is part of what is hashed: the same names at the same authority with
    // ";PKCS_ED25519" give a different entry.
    EXPECT_NE(a,
              certificate_cache_key({"a.example", "b.example"}, ";PKCS_ED25519", "https://ca/dir"));
    EXPECT_TRUE(a.starts_with("certificate_"));
    // The hash part is 22 characters here and also for an empty input, so its length does not
    // depend on the names.
    EXPECT_EQ(a.size(), std::string("certificate_").size() + 22);
    EXPECT_EQ(cache_key_hash("").size(), 22u);
    EXPECT_NE(account_cache_key({"mailto:a@x"}, "https://ca/dir"),
              account_cache_key({}, "https://ca/dir"));
}

TEST(AcmeCacheRecords, ReadAnyOrderAndRefuseBrokenOnes) {
    const CertificateCacheData data{"CHAIN", "KEY"};
    EXPECT_EQ(write_certificate_cache_data(data),
              R"({"certificate_chain_pem":"CHAIN","private_key_pem":"KEY"})");
    struct Case {
        std::string_view bytes;
        bool ok;
    };
    // Objects may list members in any order and carry unknown ones, and an array is read by
    // position, chain first. A missing or repeated member, a value that is not text, or bytes
    // after the closing brace refuse the whole record.
    const Case cases[] = {
        {R"({"private_key_pem":"K","x":1,"certificate_chain_pem":"C"})", true},
        {R"(["C","K"])", true},
        {R"( {"certificate_chain_pem":"C","private_key_pem":"K"} )", true},
        {R"({"certificate_chain_pem":"C"})", false},
        {R"({"certificate_chain_pem":"C","private_key_pem":"K","private_key_pem":"K"})", false},
        {R"({"certificate_chain_pem":"C","private_key_pem":1})", false},
        {R"({"certificate_chain_pem":"C","private_key_pem":"K"}x)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_certificate_cache_data(c.bytes).has_value(), c.ok) << c.bytes;
    }

    const AccountCredentials creds{"https://ca/acct/1", "AAEC", "https://ca/dir"};
    const std::string written = write_account_credentials(creds);
    EXPECT_EQ(written,
              R"({"id":"https://ca/acct/1","key_pkcs8":"AAEC","directory":"https://ca/dir"})");
    auto back = read_account_credentials(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->directory, "https://ca/dir");
    // The directory member may be absent, but a key text that does not decode refuses the record.
    EXPECT_TRUE(read_account_credentials(R"({"id":"u","key_pkcs8":"AA"})"));
    EXPECT_FALSE(read_account_credentials(R"({"id":"u","key_pkcs8":"A+=="})"));
}

TEST(AcmeCacheFolder, WritesPrivateFilesWholeAndReadsThemBack) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("tarvex-acme-cache-test-" + std::to_string(::getpid())) / "sub";
    // The folder is two levels below the temporary directory and neither level exists after this,
    // so the first write has to create both.
    std::filesystem::remove_all(folder.parent_path());
    ASSERT_TRUE(cache_write_file(folder, "certificate_x", "one"));
    ASSERT_TRUE(cache_write_file(folder, "certificate_x", "two"));
    EXPECT_EQ(cache_read_file(folder, "certificate_x"), "two");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "certificate_x").c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing but the entry is left: the temporary file took its name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
    // The slash breaks the key rule, so the write is refused instead of landing in the parent
    // folder.
    EXPECT_FALSE(cache_write_file(folder, "../escape", "x"));
    EXPECT_FALSE(cache_read_file(folder, "missing"));
    cache_remove_file(folder, "certificate_x");
    EXPECT_FALSE(cache_read_file(folder, "certificate_x"));
    std::filesystem::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace tarvex::tls_acme
