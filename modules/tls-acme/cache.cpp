/*
 * Stores and reads the ACME records of a cache folder, one file per key. Keys are built by hashing
 * the identifying text behind a prefix, and is_valid_cache_key guards the read, write and remove
 * functions that take a key. Writes go through prepare_file and put_in_place, so a temporary file
 * is complete before it takes the entry's name. Records are JSON: the write functions emit
 * objects, and the read functions go through read_cache_record, which returns values by position,
 * and then check the types. cache_get and cache_put run the blocking forms on the blocking pool.
 */
#include "modules/tls-acme/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <set>

#include <fmt/format.h>
#include <xxhash.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/runtime.hpp"
#include "modules/tls-acme/provision/jws.hpp"
#include "types/tls/private_files.hpp"

namespace tarvex::tls_acme {

namespace json = boost::json;

namespace {

// Numbers the temporary files of this process, so that two threads writing the same target do not
// pick the same name.
std::atomic<std::uint64_t> temporary_counter{0};

// Finds a member name given twice in one object, which the value parser would silently fold.
struct DuplicateKeyHandler {
    // The parser requires these four limits from its handler; the largest size_t value means that
    // none of them takes effect in practice.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    // One set of names per object currently open, innermost last. The same name may thus appear in
    // a parent and its child: `{"a":{"b":1},"b":2}` has no duplicate, while `{"a":1,"a":2}` has
    // one.
    std::vector<std::set<std::string>> objects;
    // Collects the current member name, which the parser may deliver in several parts; on_key
    // brings the last one.
    std::string key;
    bool duplicate = false;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t, ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
        objects.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
        objects.pop_back();
        return true;
    }
    bool on_string_part(sv, std::size_t, ec_t&) { return true; }
    bool on_string(sv, std::size_t, ec_t&) { return true; }
    bool on_key_part(sv s, std::size_t, ec_t&) {
        key.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, ec_t& ec) {
        key.append(s.data(), s.size());
        // The set refuses a name it already holds. Names arrive with escapes decoded, so two
        // spellings of one name are still found equal.
        if (!objects.back().insert(std::move(key)).second) {
            duplicate = true;
            // A handler that returns false must also set an error code; this one merely stops the
            // parser, and the `duplicate` flag carries the finding.
            ec = boost::json::error::syntax;
            return false;
        }
        // The string was moved from, so it is cleared to start the next name from a known empty
        // state.
        key.clear();
        return true;
    }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t, sv, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
    bool on_double(double, sv, ec_t&) { return true; }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

// Runs a second parse that builds no values and only tracks names. The parse error is dropped on
// purpose here: the result is the flag alone, so malformed text gives false unless a duplicate
// came before the bad spot.
bool has_duplicate_member(std::string_view bytes) {
    boost::json::basic_parser<DuplicateKeyHandler> parser{boost::json::parse_options{}};
    boost::system::error_code ec;
    // The first argument says that no more input follows, so the buffer has to hold the whole
    // document.
    parser.write_some(false, bytes.data(), bytes.size(), ec);
    return parser.handler().duplicate;
}

}  // namespace

// The reader rules of every record: an object (any member order) or an array of the member
// values in order; unknown members skipped, duplicates and missing members refused.
Result<std::vector<json::value>> read_cache_record(std::string_view bytes,
                                                   const std::vector<std::string_view>& required,
                                                   const std::vector<std::string_view>& optional) {
    boost::system::error_code ec;
    json::value v = json::parse(bytes, ec);
    if (ec) {
        return tl::unexpected(Error("malformed JSON"));
    }
    // Tested on the raw bytes because the parsed value no longer shows duplicates. Nested objects
    // count as well, even those inside members that are otherwise skipped.
    if (has_duplicate_member(bytes)) {
        return tl::unexpected(Error("duplicate field"));
    }
    // Required names come first, then the optional ones. Callers index the result by this order,
    // and the required check at the end relies on it.
    std::vector<std::string_view> all = required;
    all.insert(all.end(), optional.begin(), optional.end());
    // Slots start as JSON null, which is how an absent optional member reaches the caller.
    std::vector<json::value> out(all.size());
    std::vector<bool> seen(all.size(), false);
    if (v.is_array()) {
        const json::array& a = v.get_array();
        if (a.size() < required.size()) {
            return tl::unexpected(Error("missing field"));
        }
        // With two required names and one optional, an array of two values leaves slot 2 null, and
        // the fourth value of a longer array is ignored.
        for (std::size_t i = 0; i < a.size() && i < all.size(); ++i) {
            out[i] = a[i];
            seen[i] = true;
        }
        return out;
    }
    if (!v.is_object()) {
        return tl::unexpected(Error("not a record"));
    }
    for (const auto& member : v.get_object()) {
        auto it = std::find(all.begin(), all.end(), std::string_view(member.key()));
        if (it == all.end()) {
            continue;
        }
        const auto index = static_cast<std::size_t>(it - all.begin());
        if (seen[index]) {
            return tl::unexpected(Error(fmt::format("duplicate field `{}`", *it)));
        }
        seen[index] = true;
        out[index] = member.value();
    }
    for (std::size_t i = 0; i < required.size(); ++i) {
        if (!seen[i]) {
            return tl::unexpected(Error(fmt::format("missing field `{}`", required[i])));
        }
    }
    return out;
}

bool is_valid_cache_key(std::string_view key) {
    if (key.empty() || key.size() > 255 || key.front() == '.') {
        return false;
    }
    // The length is given explicitly because the zero byte would otherwise end the literal and
    // drop out of the set.
    if (key.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return false;
    }
    // Refuses two dots anywhere, so `a..b` is invalid too. Refusing a leading dot above also keeps
    // entries apart from the temporary files, whose names begin with one.
    return key.find("..") == std::string_view::npos;
}

std::string cache_key_hash(std::string_view text) {
    const XXH128_hash_t hash = XXH3_128bits(text.data(), text.size());
    // The canonical form fixes the byte order, so hosts of different endianness sharing a folder
    // compute the same key.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    return base64url_encode(std::span<const std::uint8_t>(canonical.digest, 16));
}

// Hashes the contacts joined with commas, then `;` and the URL: contacts a and b with URL U give
// `a,b;U`. The contacts are not sorted, so another order gives another key. Changing this text
// makes existing account entries unreachable.
std::string account_cache_key(const std::vector<std::string>& contacts,
                              std::string_view directory_url) {
    std::string text;
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += contacts[i];
    }
    text += ';';
    text += directory_url;
    return "account_" + cache_key_hash(text);
}

std::string certificate_cache_key(std::vector<std::string> names, std::string_view suffix,
                                  std::string_view directory_url) {
    // Sorting makes the key independent of the configured order: b and a with suffix `;p` and URL
    // U give `a,b;p;U`. The list was taken by value, so the caller's order is untouched. Repeated
    // names are kept and change the key.
    std::sort(names.begin(), names.end());
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += names[i];
    }
    text += suffix;
    text += ';';
    text += directory_url;
    return "certificate_" + cache_key_hash(text);
}

// An invalid key and a failed read both give nullopt, so the caller cannot tell them from a
// missing entry.
std::optional<std::string> cache_read_file(const std::filesystem::path& folder,
                                           std::string_view key) {
    if (!is_valid_cache_key(key)) {
        return std::nullopt;
    }
    auto bytes = tls::read_whole_file(folder / std::string(key));
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

Result<void> cache_write_file(const std::filesystem::path& folder, std::string_view key,
                              std::string_view bytes) {
    // Checked before the folder is created, so a refused key leaves nothing behind on disk.
    if (!is_valid_cache_key(key)) {
        return tl::unexpected(Error(fmt::format("invalid ACME cache key: {}", key)));
    }
    if (auto made = tls::create_private_directories(folder); !made) {
        return made;
    }
    return write_file_atomically(folder / std::string(key), bytes, 0600);
}

// On success the temporary file belongs to the caller, who must pass the result to either
// put_in_place or discard. On a failed write the temporary is removed here.
Result<PreparedFile> prepare_file(const std::filesystem::path& target, std::string_view bytes,
                                  unsigned mode) {
    // For target `x`, process 42 and counter 3 the name is `.x.tmp.42-3`. It lies in the target's
    // own folder because a rename cannot cross file systems, and its leading dot makes
    // sweep_challenge_records pass over it.
    PreparedFile prepared{
        target.parent_path() / fmt::format(".{}.tmp.{}-{}", target.filename().string(), ::getpid(),
                                           temporary_counter.fetch_add(1)),
        target};
    const std::filesystem::path& temporary = prepared.temporary;
    // O_EXCL makes the call fail if the name already exists, so a file left by someone else is not
    // overwritten. O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return tl::unexpected(
            Error(fmt::format("cannot create {}: {}", temporary.string(), std::strerror(errno))));
    }
    // The umask may have narrowed the mode; a certificate file must stay readable as asked.
    (void)::fchmod(fd, mode);
    std::size_t done = 0;
    // One write may take only part of the bytes, so the loop continues from `done`; an interrupted
    // call is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved first, since close and unlink may overwrite errno before the message is built.
            const int err = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return tl::unexpected(
                Error(fmt::format("cannot write {}: {}", temporary.string(), std::strerror(err))));
        }
        done += static_cast<std::size_t>(n);
    }
    // On stable storage before it takes the entry's name: a crash leaves the old entry or
    // the new one, never a torn one.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return tl::unexpected(
            Error(fmt::format("cannot flush {}: {}", temporary.string(), std::strerror(err))));
    }
    return prepared;
}

// The rename replaces an existing target in one step. Afterwards the temporary name is gone in
// either case, so the PreparedFile must not be used again.
Result<void> put_in_place(const PreparedFile& prepared) {
    if (::rename(prepared.temporary.c_str(), prepared.target.c_str()) != 0) {
        const int err = errno;
        ::unlink(prepared.temporary.c_str());
        return tl::unexpected(Error(fmt::format("cannot rename onto {}: {}",
                                                prepared.target.string(), std::strerror(err))));
    }
    return {};
}

void discard(const PreparedFile& prepared) {
    ::unlink(prepared.temporary.c_str());
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   unsigned mode) {
    auto prepared = prepare_file(target, bytes, mode);
    if (!prepared) {
        return tl::unexpected(prepared.error());
    }
    return put_in_place(*prepared);
}

// An invalid key is ignored, and a failed removal is not reported; a missing entry is no error.
void cache_remove_file(const std::filesystem::path& folder, std::string_view key) {
    if (is_valid_cache_key(key)) {
        std::error_code ec;
        std::filesystem::remove(folder / std::string(key), ec);
    }
}

// The jobs are named locals, not temporaries of the co_await expression: g++ 12 destroys
// such temporaries wrongly across the suspension.
boost::asio::awaitable<std::optional<std::string>> cache_get(std::filesystem::path folder,
                                                             std::string key) {
    // The job holds its own copies of the folder and key, so it does not depend on the coroutine's
    // parameters while it runs on another thread.
    auto job = [folder, key] { return cache_read_file(folder, key); };
    // The outer optional tells whether the pool delivered a result, the inner one whether the
    // entry was read. Both failures end up as nullopt for the caller.
    std::optional<std::optional<std::string>> result = co_await core::blocking_pool().run(job);
    if (!result) {
        co_return std::nullopt;
    }
    co_return std::move(*result);
}

boost::asio::awaitable<Result<void>> cache_put(std::filesystem::path folder, std::string key,
                                               std::string bytes) {
    auto job = [folder, key, bytes] { return cache_write_file(folder, key, bytes); };
    std::optional<Result<void>> result = co_await core::blocking_pool().run(job);
    if (!result) {
        co_return tl::unexpected(Error("background task failed"));
    }
    co_return std::move(*result);
}

std::string write_certificate_cache_data(const CertificateCacheData& data) {
    json::object o;
    o["certificate_chain_pem"] = data.certificate_chain_pem;
    o["private_key_pem"] = data.private_key_pem;
    return json::serialize(o);
}

// Checks only that both members are strings; whether they hold usable PEM is left to the caller.
Result<CertificateCacheData> read_certificate_cache_data(std::string_view bytes) {
    auto values = read_cache_record(bytes, {"certificate_chain_pem", "private_key_pem"}, {});
    if (!values) {
        return tl::unexpected(values.error());
    }
    if (!(*values)[0].is_string() || !(*values)[1].is_string()) {
        return tl::unexpected(Error("invalid type"));
    }
    return CertificateCacheData{std::string((*values)[0].get_string()),
                                std::string((*values)[1].get_string())};
}

// Hashing turns any token into a valid key of 37 characters: a 15-character prefix and 22 of hash.
// The sweep selects files by this prefix and the one below, so they must change together.
std::string http01_challenge_key(std::string_view token) {
    return "challenge_http_" + cache_key_hash(token);
}

// The identifier is hashed as given, so writer and reader must pass the same spelling, including
// case.
std::string tls_alpn01_challenge_key(std::string_view identifier) {
    return "challenge_tls_" + cache_key_hash(identifier);
}

std::uint64_t unix_now_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Without the clamp, a clock at -1 would wrap to the largest 64-bit value and make nearly any
    // record look expired.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

namespace {
// The parser yields a non-negative number as int64 when it fits, for example 1700000000, and as
// uint64 only above that range, so both kinds are accepted. Negative and floating-point numbers
// give nullopt.
std::optional<std::uint64_t> record_unsigned(const json::value& v) {
    if (v.is_uint64()) {
        return v.get_uint64();
    }
    if (v.is_int64() && v.get_int64() >= 0) {
        return static_cast<std::uint64_t>(v.get_int64());
    }
    return std::nullopt;
}
}  // namespace

std::string write_http01_challenge_file(const Http01ChallengeFile& record) {
    json::object o;
    o["key_authorization"] = record.key_authorization;
    o["expires_at_unix"] = record.expires_at_unix;
    return json::serialize(o);
}

// The positions follow the list of names passed below: 0 is the authorization, 1 the expiry.
Result<Http01ChallengeFile> read_http01_challenge_file(std::string_view bytes) {
    auto values = read_cache_record(bytes, {"key_authorization", "expires_at_unix"}, {});
    if (!values) {
        return tl::unexpected(values.error());
    }
    auto expires = record_unsigned((*values)[1]);
    if (!(*values)[0].is_string() || !expires) {
        return tl::unexpected(Error("invalid type"));
    }
    return Http01ChallengeFile{std::string((*values)[0].get_string()), *expires};
}

std::string write_tls_alpn01_challenge_file(const TlsAlpn01ChallengeFile& record) {
    json::object o;
    o["certificate_chain_pem"] = record.certificate_chain_pem;
    o["private_key_pem"] = record.private_key_pem;
    o["expires_at_unix"] = record.expires_at_unix;
    return json::serialize(o);
}

Result<TlsAlpn01ChallengeFile> read_tls_alpn01_challenge_file(std::string_view bytes) {
    auto values = read_cache_record(
        bytes, {"certificate_chain_pem", "private_key_pem", "expires_at_unix"}, {});
    if (!values) {
        return tl::unexpected(values.error());
    }
    const auto& v = *values;
    auto expires = record_unsigned(v[2]);
    if (!v[0].is_string() || !v[1].is_string() || !expires) {
        return tl::unexpected(Error("invalid type"));
    }
    return TlsAlpn01ChallengeFile{std::string(v[0].get_string()), std::string(v[1].get_string()),
                                  *expires};
}

// Reads the clock once, so that all records are judged against the same moment. A folder that
// cannot be opened ends the sweep silently.
void sweep_challenge_records(const std::filesystem::path& folder) {
    const std::uint64_t now = unix_now_seconds();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return;
        }
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.' ||
            !(name.starts_with("challenge_http_") || name.starts_with("challenge_tls_"))) {
            continue;
        }
        auto bytes = tls::read_whole_file(it->path());
        // A file that cannot be read is kept; one that can be read but fits neither record form is
        // deleted further down.
        if (!bytes) {
            continue;
        }
        std::optional<std::uint64_t> expires;
        // The contents decide the form, not the file name. An HTTP record lacks members the TLS
        // form requires, so it fails the first reader and falls through to the second.
        if (auto tls_record = read_tls_alpn01_challenge_file(*bytes)) {
            expires = tls_record->expires_at_unix;
        } else if (auto http_record = read_http01_challenge_file(*bytes)) {
            expires = http_record->expires_at_unix;
        }
        // The expiry second itself counts as expired: a record with expiry 1000 is removed when
        // the clock reads 1000.
        if (!expires || *expires <= now) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

std::string write_account_credentials(const AccountCredentials& credentials) {
    json::object o;
    o["id"] = credentials.id;
    o["key_pkcs8"] = credentials.key_pkcs8;
    // A missing directory is written as an explicit null, which the reader treats the same as an
    // absent member.
    if (credentials.directory) {
        o["directory"] = *credentials.directory;
    } else {
        o["directory"] = nullptr;
    }
    return json::serialize(o);
}

Result<AccountCredentials> read_account_credentials(std::string_view bytes) {
    auto values = read_cache_record(bytes, {"id", "key_pkcs8"}, {"directory"});
    if (!values) {
        return tl::unexpected(values.error());
    }
    const auto& v = *values;
    if (!v[0].is_string() || !v[1].is_string() || !(v[2].is_null() || v[2].is_string())) {
        return tl::unexpected(Error("invalid type"));
    }
    AccountCredentials out{std::string(v[0].get_string()), std::string(v[1].get_string()), {}};
    // The decoded bytes are thrown away; this only refuses a damaged entry early, and the key
    // stays in its encoded form.
    if (!base64url_decode(out.key_pkcs8)) {
        return tl::unexpected(Error("`key_pkcs8` is not base64url"));
    }
    if (v[2].is_string()) {
        out.directory = std::string(v[2].get_string());
    }
    return out;
}

// Makes the file-local check available to other sources. False does not mean that the text is
// valid JSON, so callers still need to parse it.
bool json_has_duplicate_member(std::string_view bytes) {
    return has_duplicate_member(bytes);
}

}  // namespace tarvex::tls_acme
