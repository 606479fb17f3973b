#include "types/tls/session_tickets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <xxhash.h>

#include "core/duration.hpp"
#include "core/logger.hpp"
#include "types/tls/openssl_handles.hpp"
#include "types/tls/private_files.hpp"
#include "types/tls/thread_library.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls {

namespace {

using core::LogLevel;

constexpr std::size_t kMaxUsedKeys = 3;
constexpr std::uint32_t kBuiltinRotationSeconds = 21600;

std::int64_t system_clock_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

Result<void> io_error(std::string_view what, int error) {
    return make_error(fmt::format("{}: {}", what, std::strerror(error)));
}

std::uint64_t fingerprint(const std::vector<TicketKeyRecord>& keys) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    const std::uint64_t count = keys.size();
    XXH3_64bits_update(state, &count, sizeof count);
    for (const auto& key : keys) {
        XXH3_64bits_update(state, key.name.data(), key.name.size());
        XXH3_64bits_update(state, key.aes_key.data(), key.aes_key.size());
        XXH3_64bits_update(state, key.hmac_key.data(), key.hmac_key.size());
    }
    const std::uint64_t digest = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return digest;
}

void wipe(TicketKeyRecord& record) {
    OPENSSL_cleanse(&record, sizeof record);
}

bool set_hmac_key(EVP_MAC_CTX* mac, const std::array<std::uint8_t, 32>& key) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_MAC_init(mac, key.data(), key.size(), params) == 1;
}

}  // namespace

std::filesystem::path key_file_temp_path(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        name += ".keys.tmp";
    } else {
        name = name.substr(0, dot) + ".keys.tmp";
    }
    return path.parent_path() / name;
}

Result<std::vector<TicketKeyRecord>> parse_ticket_keys(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return make_error("TLS ticket key file is empty");
    }
    if (bytes.size() % ticket_key_record_size != 0) {
        return make_error(fmt::format("TLS ticket key file size ({}) is not a multiple of {} bytes",
                                      bytes.size(), ticket_key_record_size));
    }
    const std::size_t records = bytes.size() / ticket_key_record_size;
    std::vector<TicketKeyRecord> keys;
    for (std::size_t i = 0; i < records && keys.size() < kMaxUsedKeys; ++i) {
        const std::uint8_t* at = bytes.data() + i * ticket_key_record_size;
        TicketKeyRecord record;
        std::memcpy(record.name.data(), at, 16);
        std::memcpy(record.aes_key.data(), at + 16, 32);
        std::memcpy(record.hmac_key.data(), at + 48, 32);
        bool zero_name = true;
        for (auto b : record.name)
            zero_name = zero_name && b == 0;
        if (!zero_name) {
            keys.push_back(record);
        }
        wipe(record);
    }
    if (keys.empty()) {
        return make_error("No valid ticket keys found in file");
    }
    return keys;
}

Result<std::vector<TicketKeyRecord>> load_ticket_keys(const std::filesystem::path& path) {
    // Not blocking on open: a pipe or device put at the path would otherwise hold the
    // handshake that found a rotation due until some writer appears.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return tl::unexpected(io_error(path.string(), errno).error());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return tl::unexpected(io_error(path.string(), error).error());
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error(fmt::format("{}: not a regular file", path.string()));
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_ticket_key_file_size) {
        ::close(fd);
        return make_error(fmt::format("TLS ticket key file is too large ({} bytes, at most {})",
                                      st.st_size, max_ticket_key_file_size));
    }
    // One byte more than the limit shows a file that grew past it while being read.
    std::vector<std::uint8_t> bytes(max_ticket_key_file_size + 1);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            OPENSSL_cleanse(bytes.data(), done);
            return tl::unexpected(io_error(path.string(), error).error());
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done > max_ticket_key_file_size) {
        OPENSSL_cleanse(bytes.data(), done);
        return make_error(fmt::format("TLS ticket key file is too large (more than {} bytes)",
                                      max_ticket_key_file_size));
    }
    if (done % ticket_key_record_size == 0 && done / ticket_key_record_size > kMaxUsedKeys) {
        core::log_message(LogLevel::Warn,
                          fmt::format("TLS ticket key file contains {} keys, but only the first {} "
                                      "will be used. Consider removing older keys to avoid "
                                      "confusion.",
                                      done / ticket_key_record_size, kMaxUsedKeys));
    }
    auto keys = parse_ticket_keys(std::span<const std::uint8_t>(bytes.data(), done));
    OPENSSL_cleanse(bytes.data(), done);
    return keys;
}

Result<void> write_ticket_keys(const std::filesystem::path& path,
                               const std::vector<TicketKeyRecord>& records) {
    if (auto dirs = create_private_directories(path.parent_path()); !dirs) {
        return make_error(
            fmt::format("{}: {}", path.parent_path().string(), dirs.error().message()));
    }
    const std::filesystem::path temp = key_file_temp_path(path);
    // Never through a link planted at the temporary name: the keys would go where it points.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return io_error(temp.string(), errno);
    }
    // An older temporary file may have had a wider mode.
    if (::fchmod(fd, 0600) != 0) {
        int error = errno;
        ::close(fd);
        return io_error(temp.string(), error);
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(records.size() * ticket_key_record_size);
    for (const auto& r : records) {
        bytes.insert(bytes.end(), r.name.begin(), r.name.end());
        bytes.insert(bytes.end(), r.aes_key.begin(), r.aes_key.end());
        bytes.insert(bytes.end(), r.hmac_key.begin(), r.hmac_key.end());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int error = n < 0 ? errno : 0;
            OPENSSL_cleanse(bytes.data(), bytes.size());
            ::close(fd);
            if (error == 0) {
                return make_error("failed to write whole buffer");
            }
            return io_error(temp.string(), error);
        }
        done += static_cast<std::size_t>(n);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return io_error(temp.string(), error);
    }
    if (::close(fd) != 0) {
        return io_error(temp.string(), errno);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return io_error(path.string(), errno);
    }
    const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<TicketKeyRecord> generate_ticket_key() {
    TicketKeyRecord record;
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(&record), sizeof record) != 1) {
        return make_error(ossl::last_error("the random generator failed"));
    }
    return record;
}

// One key ready for use: its material and its HMAC context, made once and copied per ticket.
struct TicketKeyRotator::PreparedKey {
    TicketKeyRecord record;
    ossl::MacCtxPtr mac;

    ~PreparedKey() { wipe(record); }

    static Result<std::unique_ptr<PreparedKey>> make(const TicketKeyRecord& record) {
        auto key = std::make_unique<PreparedKey>();
        key->record = record;
        ossl::MacPtr hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!hmac) {
            return make_error(ossl::last_error("HMAC is not available"));
        }
        key->mac.reset(EVP_MAC_CTX_new(hmac.get()));
        if (!key->mac || !set_hmac_key(key->mac.get(), record.hmac_key)) {
            return make_error(ossl::last_error("cannot prepare the HMAC key"));
        }
        return key;
    }
};

struct TicketKeyRotator::State {
    mutable std::shared_mutex lock;
    std::optional<std::int64_t> next_rotation;
    std::unique_ptr<PreparedKey> current;
    std::unique_ptr<PreparedKey> previous;
    std::uint64_t fingerprint = 0;
};

TicketKeyRotator::TicketKeyRotator(Options options, Clock clock)
    : options_(std::move(options)),
      clock_(clock ? clock : system_clock_seconds),
      state_(std::make_unique<State>()) {}

TicketKeyRotator::~TicketKeyRotator() = default;

Result<std::shared_ptr<TicketKeyRotator>> TicketKeyRotator::create(
    Options options, const std::vector<TicketKeyRecord>& keys, Clock clock) {
    if (keys.empty()) {
        return make_error("no ticket keys");
    }
    std::shared_ptr<TicketKeyRotator> rotator(new TicketKeyRotator(std::move(options), clock));
    auto current = PreparedKey::make(keys[0]);
    if (!current) {
        return tl::unexpected(current.error());
    }
    rotator->state_->current = std::move(*current);
    if (keys.size() > 1) {
        auto previous = PreparedKey::make(keys[1]);
        if (!previous) {
            return tl::unexpected(previous.error());
        }
        rotator->state_->previous = std::move(*previous);
    }
    rotator->state_->fingerprint = fingerprint(keys);
    if (rotator->options_.auto_rotate) {
        const std::int64_t now = rotator->clock_();
        rotator->state_->next_rotation = now + rotator->options_.rotation_interval_seconds;
    }
    return rotator;
}

std::uint32_t TicketKeyRotator::ticket_lifetime() const {
    std::uint64_t lifetime = options_.lifetime_seconds ? *options_.lifetime_seconds
                             : options_.auto_rotate
                                 ? std::uint64_t{options_.rotation_interval_seconds} * 2
                                 : std::uint64_t{max_ticket_lifetime_seconds};
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(lifetime, max_ticket_lifetime_seconds));
}

bool TicketKeyRotator::rotate_if_due() const {
    const std::int64_t now = clock_();
    {
        std::shared_lock read(state_->lock);
        if (!state_->current) {
            return false;
        }
        if (!state_->next_rotation || now <= *state_->next_rotation) {
            return true;
        }
    }
    auto install = [&](std::unique_ptr<PreparedKey> key, std::uint64_t new_fingerprint,
                       std::string_view message) {
        std::unique_lock write(state_->lock);
        if (!state_->next_rotation || now <= *state_->next_rotation) {
            return;  // another thread rotated meanwhile; its key stays
        }
        state_->previous = std::move(state_->current);
        state_->current = std::move(key);
        state_->next_rotation = now + options_.rotation_interval_seconds;
        // Remember what the file holds now, so that the next due rotation does not take this
        // rotator's own write for another process's.
        state_->fingerprint = new_fingerprint;
        core::log_message(LogLevel::Info, message);
    };

    Result<std::vector<TicketKeyRecord>> loaded = make_error("no key file");
    if (!options_.key_file.empty()) {
        loaded = load_ticket_keys(options_.key_file);
    }
    std::uint64_t known;
    {
        std::shared_lock read(state_->lock);
        known = state_->fingerprint;
    }
    if (loaded) {
        const std::uint64_t on_disk = fingerprint(*loaded);
        if (on_disk != known) {
            auto key = PreparedKey::make(loaded->front());
            for (auto& r : *loaded)
                wipe(r);
            if (!key) {
                return false;
            }
            install(std::move(*key), on_disk,
                    "TLS session ticket keys already rotated, keys reloaded successfully");
            return true;
        }
    }
    auto fresh = generate_ticket_key();
    if (!fresh) {
        return false;
    }
    auto key = PreparedKey::make(*fresh);
    if (!key) {
        wipe(*fresh);
        return false;
    }
    std::uint64_t new_fingerprint = known;
    if (loaded) {
        std::vector<TicketKeyRecord> records{*fresh};
        for (std::size_t i = 0; i < loaded->size() && i < 2; ++i) {
            records.push_back((*loaded)[i]);
        }
        // A failed write leaves the file as it was; the new key is used in memory anyway.
        if (write_ticket_keys(options_.key_file, records)) {
            new_fingerprint = fingerprint(records);
        }
        for (auto& r : records)
            wipe(r);
        for (auto& r : *loaded)
            wipe(r);
    }
    wipe(*fresh);
    install(std::move(*key), new_fingerprint, "TLS session ticket keys rotated successfully");
    return true;
}

int TicketKeyRotator::openssl_ticket_key(unsigned char key_name[16], unsigned char iv[16],
                                         EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                                         bool encrypt) const {
    if (!rotate_if_due()) {
        return 0;
    }
    // The calling thread's own library context and cipher: the process-wide ones would be
    // looked up (under locks shared by every thread) on each ticket.
    const ThreadLibrary& library = thread_library();
    const EVP_CIPHER* aes = library.aes_256_cbc ? library.aes_256_cbc : EVP_aes_256_cbc();
    std::shared_lock read(state_->lock);
    if (encrypt) {
        const PreparedKey& key = *state_->current;
        if (RAND_bytes_ex(library.context, iv, 16, 0) != 1) {
            ERR_clear_error();
            return -1;
        }
        std::memcpy(key_name, key.record.name.data(), 16);
        if (EVP_EncryptInit_ex(cipher, aes, nullptr, key.record.aes_key.data(), iv) != 1 ||
            !set_hmac_key(mac, key.record.hmac_key)) {
            ERR_clear_error();
            return -1;
        }
        return 1;
    }
    const PreparedKey* keys[] = {state_->current.get(), state_->previous.get()};
    for (int i = 0; i < 2; ++i) {
        const PreparedKey* key = keys[i];
        if (key == nullptr || std::memcmp(key->record.name.data(), key_name, 16) != 0) {
            continue;
        }
        if (EVP_DecryptInit_ex(cipher, aes, nullptr, key->record.aes_key.data(), iv) != 1 ||
            !set_hmac_key(mac, key->record.hmac_key)) {
            ERR_clear_error();
            return -1;
        }
        // A ticket under the previous key is accepted and replaced by one under the current.
        return i == 0 ? 1 : 2;
    }
    return 0;
}

std::optional<std::vector<std::uint8_t>> TicketKeyRotator::encrypt_ticket(
    const std::vector<std::uint8_t>& plain) const {
    if (!rotate_if_due()) {
        return std::nullopt;
    }
    std::shared_lock read(state_->lock);
    const PreparedKey& key = *state_->current;
    std::vector<std::uint8_t> out(16 + plain.size() + 16 + 32);
    if (RAND_bytes(out.data(), 16) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len1 = 0, len2 = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.record.aes_key.data(),
                           out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + 16, &len1, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + 16 + len1, &len2) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    const std::size_t body = 16 + static_cast<std::size_t>(len1 + len2);
    ossl::MacCtxPtr mac(EVP_MAC_CTX_dup(key.mac.get()));
    std::size_t tag_len = 0;
    if (!mac || EVP_MAC_update(mac.get(), out.data(), body) != 1 ||
        EVP_MAC_final(mac.get(), out.data() + body, &tag_len, 32) != 1 || tag_len != 32) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(body + 32);
    return out;
}

std::optional<std::vector<std::uint8_t>> TicketKeyRotator::decrypt_ticket(
    const std::vector<std::uint8_t>& ticket) const {
    if (!rotate_if_due()) {
        return std::nullopt;
    }
    if (ticket.size() < 48) {
        return std::nullopt;
    }
    std::shared_lock read(state_->lock);
    const std::size_t body = ticket.size() - 32;
    for (const PreparedKey* key : {state_->current.get(), state_->previous.get()}) {
        if (key == nullptr) {
            continue;
        }
        ossl::MacCtxPtr mac(EVP_MAC_CTX_dup(key->mac.get()));
        unsigned char tag[32];
        std::size_t tag_len = 0;
        if (!mac || EVP_MAC_update(mac.get(), ticket.data(), body) != 1 ||
            EVP_MAC_final(mac.get(), tag, &tag_len, sizeof tag) != 1 || tag_len != 32 ||
            CRYPTO_memcmp(tag, ticket.data() + body, 32) != 0) {
            ERR_clear_error();
            continue;
        }
        std::vector<std::uint8_t> plain(body - 16 + 16);
        ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        int len1 = 0, len2 = 0;
        if (!ctx ||
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key->record.aes_key.data(),
                               ticket.data()) != 1 ||
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len1, ticket.data() + 16,
                              static_cast<int>(body - 16)) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len1, &len2) != 1) {
            ERR_clear_error();
            continue;
        }
        plain.resize(static_cast<std::size_t>(len1 + len2));
        return plain;
    }
    return std::nullopt;
}

std::string TicketKeyRotator::describe() const {
    return fmt::format("TicketKeyRotator {{ key_file: {:?}, rotation_interval: {}s }}",
                       options_.key_file.string(), options_.rotation_interval_seconds);
}

std::pair<std::array<std::uint8_t, 16>, std::optional<std::array<std::uint8_t, 16>>>
TicketKeyRotator::key_names() const {
    std::shared_lock read(state_->lock);
    std::optional<std::array<std::uint8_t, 16>> previous;
    if (state_->previous) {
        previous = state_->previous->record.name;
    }
    return {state_->current->record.name, previous};
}

std::shared_ptr<const SessionTicketer> builtin_session_ticketer() {
    auto key = generate_ticket_key();
    if (!key) {
        return nullptr;
    }
    TicketKeyRotator::Options options;
    options.auto_rotate = true;
    options.rotation_interval_seconds = kBuiltinRotationSeconds;
    options.lifetime_seconds = kBuiltinRotationSeconds;
    auto rotator = TicketKeyRotator::create(std::move(options), {*key});
    wipe(*key);
    if (!rotator) {
        return nullptr;
    }
    return std::move(*rotator);
}

namespace {

std::string seconds_text(std::uint32_t seconds) {
    return fmt::format("{}s", seconds);
}

}  // namespace

std::shared_ptr<const SessionTicketer> build_session_ticketer(
    const core::ServerConfigurationBlock& tls_block) {
    const auto* entries = tls_block.find("ticket_keys");
    if (entries == nullptr || entries->empty() || !entries->front().children) {
        return builtin_session_ticketer();
    }
    // `ticket_keys false` switches the key file off, as the advisories read it.
    if (const auto& args = entries->front().args; !args.empty()) {
        if (const bool* on = args[0].as_boolean(); on != nullptr && !*on) {
            return builtin_session_ticketer();
        }
    }
    const core::ServerConfigurationBlock& sub = *entries->front().children;
    auto file = directive_string_value(sub, "file");
    if (!file) {
        return builtin_session_ticketer();
    }
    TicketKeyRotator::Options options;
    options.key_file = *file;
    if (const auto* rotate = sub.find("auto_rotate"); rotate && !rotate->empty()) {
        const auto& args = rotate->front().args;
        const bool* b = args.empty() ? nullptr : args[0].as_boolean();
        options.auto_rotate = b == nullptr || *b;
    }
    if (const auto* interval = sub.find("rotation_interval");
        interval && !interval->empty() && !interval->front().args.empty()) {
        if (auto d = core::value_as_duration(interval->front().args[0])) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
            options.rotation_interval_seconds = static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(secs, 0, std::numeric_limits<std::uint32_t>::max()));
        }
    }
    std::int64_t max_keys = 3;
    if (const auto* mk = sub.find("max_keys"); mk && !mk->empty() && !mk->front().args.empty()) {
        if (const std::int64_t* n = mk->front().args[0].as_number()) {
            max_keys = *n;
            if (max_keys <= 1) {
                core::log_message(
                    LogLevel::Warn,
                    fmt::format("ticket_keys.max_keys={} is too small, using minimum of 2", *n));
                max_keys = 2;
            } else if (max_keys >= 6) {
                core::log_message(
                    LogLevel::Warn,
                    fmt::format("ticket_keys.max_keys={} is too large, using maximum of 5", *n));
                max_keys = 5;
            }
        }
    }
    const std::string path = options.key_file.string();
    std::error_code ec;
    const auto size = std::filesystem::file_size(options.key_file, ec);
    if (ec) {
        if (!options.auto_rotate) {
            core::log_message(LogLevel::Warn,
                              fmt::format("Ticket keys file {} does not exist and auto-rotation is "
                                          "disabled; TLS session tickets will not be used",
                                          path));
            // As the warning says: a host that wants shared keys gets no tickets rather than
            // tickets no other process can open.
            return nullptr;
        }
        core::log_message(
            LogLevel::Info,
            fmt::format("Generating initial ticket keys at {} ({} keys)", path, max_keys));
        std::vector<TicketKeyRecord> records;
        for (std::int64_t i = 0; i < max_keys; ++i) {
            auto key = generate_ticket_key();
            if (!key) {
                core::log_message(LogLevel::Warn,
                                  fmt::format("Failed to generate initial ticket keys: {}",
                                              key.error().message()));
                return builtin_session_ticketer();
            }
            records.push_back(*key);
        }
        auto written = write_ticket_keys(options.key_file, records);
        for (auto& r : records)
            wipe(r);
        if (!written) {
            core::log_message(LogLevel::Warn,
                              fmt::format("Failed to generate initial ticket keys: {}",
                                          written.error().message()));
            return builtin_session_ticketer();
        }
    } else {
        std::optional<std::string> invalid;
        if (size == 0) {
            invalid = "TLS ticket key file is empty";
        } else if (size % ticket_key_record_size != 0) {
            invalid = fmt::format("TLS ticket key file size ({}) is not a multiple of {} bytes",
                                  size, ticket_key_record_size);
        }
        if (invalid) {
            core::log_message(LogLevel::Warn,
                              fmt::format("Invalid ticket keys file: {}", *invalid));
            return builtin_session_ticketer();
        }
        if (size / ticket_key_record_size > kMaxUsedKeys) {
            core::log_message(LogLevel::Warn,
                              fmt::format("TLS ticket key file contains {} keys, but only the "
                                          "first {} will be used. Consider removing older keys "
                                          "to avoid confusion.",
                                          size / ticket_key_record_size, kMaxUsedKeys));
        }
    }
    auto keys = load_ticket_keys(options.key_file);
    if (!keys) {
        core::log_message(LogLevel::Warn,
                          fmt::format("Failed to load ticket keys: {}", keys.error().message()));
        return builtin_session_ticketer();
    }
    core::log_message(LogLevel::Info,
                      fmt::format("Loaded {} ticket keys from {}{}", keys->size(), path,
                                  options.auto_rotate
                                      ? fmt::format(" (rotation interval: {})",
                                                    seconds_text(options.rotation_interval_seconds))
                                      : std::string()));
    const bool auto_rotate = options.auto_rotate;
    const std::uint32_t interval = options.rotation_interval_seconds;
    auto rotator = TicketKeyRotator::create(std::move(options), *keys);
    for (auto& r : *keys)
        wipe(r);
    if (!rotator) {
        core::log_message(LogLevel::Warn, fmt::format("Failed to create ticket key rotator: {}",
                                                      rotator.error().message()));
        return builtin_session_ticketer();
    }
    if (auto_rotate) {
        core::log_message(LogLevel::Info,
                          fmt::format("TLS session ticket key rotation enabled (interval: {}, "
                                      "max_keys: {})",
                                      seconds_text(interval), max_keys));
    }
    return std::move(*rotator);
}

namespace {

int ticketer_index() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::shared_ptr<const SessionTicketer>*>(ptr);
        });
    return index;
}

const SessionTicketer* ticketer_of(SSL* ssl) {
    auto* held = static_cast<std::shared_ptr<const SessionTicketer>*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticketer_index()));
    return held ? held->get() : nullptr;
}

int ticket_key_callback(SSL* ssl, unsigned char* key_name, unsigned char* iv,
                        EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int enc) {
    const SessionTicketer* ticketer = ticketer_of(ssl);
    if (ticketer == nullptr) {
        return 0;
    }
    return ticketer->openssl_ticket_key(key_name, iv, cipher, mac, enc == 1);
}

// Puts the ticketer's lifetime into the session before it is sealed into the ticket, so that
// both the lifetime hint and the resumption check follow it.
int generate_ticket_callback(SSL* ssl, void*) {
    if (const SessionTicketer* ticketer = ticketer_of(ssl)) {
        SSL_SESSION_set_timeout(SSL_get0_session(ssl), ticketer->ticket_lifetime());
    }
    return 1;
}

}  // namespace

void install_session_ticket_callbacks(SSL_CTX* session_context) {
    SSL_CTX_set_tlsext_ticket_key_evp_cb(session_context, ticket_key_callback);
    SSL_CTX_set_session_ticket_cb(session_context, generate_ticket_callback, nullptr, nullptr);
}

void attach_session_ticketer(SSL_CTX* context, std::shared_ptr<const SessionTicketer> ticketer) {
    auto* held = new std::shared_ptr<const SessionTicketer>(std::move(ticketer));
    auto* old = static_cast<std::shared_ptr<const SessionTicketer>*>(
        SSL_CTX_get_ex_data(context, ticketer_index()));
    SSL_CTX_set_ex_data(context, ticketer_index(), held);
    delete old;
}

void install_session_ticketer(SSL_CTX* context, std::shared_ptr<const SessionTicketer> ticketer) {
    attach_session_ticketer(context, std::move(ticketer));
    install_session_ticket_callbacks(context);
}

}  // namespace tarvex::tls
