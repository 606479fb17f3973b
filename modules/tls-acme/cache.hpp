#pragma once

// The ACME records kept between runs: one file per key in a cache folder (accounts,
// certificates), written through a temporary file and a rename so that a reader never sees a
// partial entry. Folders are created 0700 and entries 0600: they hold private keys.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"

namespace tarvex::tls_acme {

// 1 to 255 bytes, no leading ".", no "/", "\", zero byte or "..".
bool is_valid_cache_key(std::string_view key);

// XXH3-128 of the text, canonical byte order, base64url without padding: 22 characters.
std::string cache_key_hash(std::string_view text);

std::string account_cache_key(const std::vector<std::string>& contacts,
                              std::string_view directory_url);
// The names sorted and joined with ",", then ";" and the directory URL, so that moving from
// one authority to another orders a new certificate.
// `suffix` holds the ";profile", ";algorithm" and ";size" parts a configuration names.
std::string certificate_cache_key(std::vector<std::string> names, std::string_view suffix,
                                  std::string_view directory_url);

// Writes `bytes` to a temporary file beside `target` with `mode`, flushes it and renames it
// over `target`: a reader sees the old file or the new one, never a part.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   unsigned mode);

// The two halves of write_file_atomically, for files that change together: each written and
// flushed under a temporary name first, then renamed into place.
struct PreparedFile {
    std::filesystem::path temporary;
    std::filesystem::path target;
};
Result<PreparedFile> prepare_file(const std::filesystem::path& target, std::string_view bytes,
                                  unsigned mode);
// Renames the file over its target; on failure the temporary is removed.
Result<void> put_in_place(const PreparedFile& prepared);
// Removes a prepared file that is not to be put in place.
void discard(const PreparedFile& prepared);

// Blocking forms; the async ones below run them on the blocking pool.
std::optional<std::string> cache_read_file(const std::filesystem::path& folder,
                                           std::string_view key);
Result<void> cache_write_file(const std::filesystem::path& folder, std::string_view key,
                              std::string_view bytes);
void cache_remove_file(const std::filesystem::path& folder, std::string_view key);

boost::asio::awaitable<std::optional<std::string>> cache_get(std::filesystem::path folder,
                                                             std::string key);
boost::asio::awaitable<Result<void>> cache_put(std::filesystem::path folder, std::string key,
                                               std::string bytes);

// The members of a record, in the order named: an object (any member order, unknown members
// skipped, duplicates and missing required members refused) or an array of the values in order.
// Absent optional members are null.
Result<std::vector<boost::json::value>> read_cache_record(
    std::string_view bytes, const std::vector<std::string_view>& required,
    const std::vector<std::string_view>& optional);

struct CertificateCacheData {
    std::string certificate_chain_pem;
    std::string private_key_pem;
};
std::string write_certificate_cache_data(const CertificateCacheData& data);
Result<CertificateCacheData> read_certificate_cache_data(std::string_view bytes);

// Challenge records, readable by every process sharing the folder; each expires 900 seconds
// after it was written.
std::string http01_challenge_key(std::string_view token);
std::string tls_alpn01_challenge_key(std::string_view identifier);
inline constexpr std::int64_t kChallengeRecordLifetime = 900;

struct Http01ChallengeFile {
    std::string key_authorization;
    std::uint64_t expires_at_unix = 0;
};
std::string write_http01_challenge_file(const Http01ChallengeFile& record);
Result<Http01ChallengeFile> read_http01_challenge_file(std::string_view bytes);

struct TlsAlpn01ChallengeFile {
    std::string certificate_chain_pem;
    std::string private_key_pem;
    std::uint64_t expires_at_unix = 0;
};
std::string write_tls_alpn01_challenge_file(const TlsAlpn01ChallengeFile& record);
Result<TlsAlpn01ChallengeFile> read_tls_alpn01_challenge_file(std::string_view bytes);

// Whole Unix seconds, 0 before 1970.
std::uint64_t unix_now_seconds();

// Deletes the expired and unreadable challenge records of one folder; other files stay.
void sweep_challenge_records(const std::filesystem::path& folder);

struct AccountCredentials {
    std::string id;         // the account URL
    std::string key_pkcs8;  // base64url of the PKCS#8 DER key
    std::optional<std::string> directory;
};
std::string write_account_credentials(const AccountCredentials& credentials);
Result<AccountCredentials> read_account_credentials(std::string_view bytes);

// True when some object of the JSON text names a member twice.
bool json_has_duplicate_member(std::string_view bytes);

}  // namespace tarvex::tls_acme
