#pragma once

// Session tickets: the keys that encrypt resumable TLS sessions, shared between server
// processes and restarts through a key file, and rotated.
//
// The key file is a plain concatenation of 80-byte records: a 16-byte key name, a 32-byte
// AES-256 key and a 32-byte HMAC-SHA256 key. A record whose name is all zeros is not a key.
// The first key is the one new tickets are made with, the second one still opens tickets.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "core/result.hpp"
#include "core/server_configuration.hpp"

namespace tarvex::tls {

inline constexpr std::size_t ticket_key_record_size = 80;
// Tickets are never valid for longer than TLS 1.3 allows.
inline constexpr std::uint32_t max_ticket_lifetime_seconds = 7 * 24 * 3600;

struct TicketKeyRecord {
    std::array<std::uint8_t, 16> name{};
    std::array<std::uint8_t, 32> aes_key{};
    std::array<std::uint8_t, 32> hmac_key{};

    bool operator==(const TicketKeyRecord&) const = default;
};

// A key file holds a few records; one larger than this is not a key file.
inline constexpr std::size_t max_ticket_key_file_size = 64 * 1024;

// The first one to three usable records of the file's bytes, in file order. Errors: "TLS
// ticket key file is empty", "TLS ticket key file size ({}) is not a multiple of 80 bytes",
// "No valid ticket keys found in file".
Result<std::vector<TicketKeyRecord>> parse_ticket_keys(std::span<const std::uint8_t> bytes);

// parse_ticket_keys over the file. Errors besides its own: the read error, a path that is not
// a regular file, a file larger than max_ticket_key_file_size.
Result<std::vector<TicketKeyRecord>> load_ticket_keys(const std::filesystem::path& path);

// Writes the records through `key_file_temp_path` and a rename, creating missing parent
// folders (mode 0700); the file is created with mode 0600.
Result<void> write_ticket_keys(const std::filesystem::path& path,
                               const std::vector<TicketKeyRecord>& records);

// The path with the file name's extension replaced by "keys.tmp" (tickets.bin and tickets
// both give tickets.keys.tmp; a leading dot is no extension separator).
std::filesystem::path key_file_temp_path(const std::filesystem::path& path);

// A new record from the operating system's random generator.
Result<TicketKeyRecord> generate_ticket_key();

// Makes and opens session tickets. Called on any connection thread at once.
class SessionTicketer {
  public:
    virtual ~SessionTicketer() = default;
    virtual bool enabled() const { return true; }
    // How long a ticket may be used, in seconds.
    virtual std::uint32_t ticket_lifetime() const = 0;
    // OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb): with `encrypt`
    // it fills the key name and IV and sets up the contexts for a new ticket, else it finds
    // the key named in an offered ticket. Returns what that callback returns: 1 done, 2 done
    // but the ticket should be renewed, 0 no ticket / unknown key, negative on error.
    virtual int openssl_ticket_key(unsigned char key_name[16], unsigned char iv[16],
                                   EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                                   bool encrypt) const = 0;
};

// Keys from a key file or, for the built-in ticketer, held in memory only.
class TicketKeyRotator final : public SessionTicketer {
  public:
    struct Options {
        std::filesystem::path key_file;  // empty: keys live in memory only
        bool auto_rotate = false;
        std::uint32_t rotation_interval_seconds = 43200;
        // Overrides the lifetime, which is otherwise twice the interval with rotation and the
        // longest allowed without.
        std::optional<std::uint32_t> lifetime_seconds;
    };
    // Clock of Unix seconds; replaceable for tests.
    using Clock = std::int64_t (*)();

    // `keys` holds one to three records, the current one first.
    static Result<std::shared_ptr<TicketKeyRotator>> create(
        Options options, const std::vector<TicketKeyRecord>& keys, Clock clock = nullptr);
    ~TicketKeyRotator() override;

    std::uint32_t ticket_lifetime() const override;
    int openssl_ticket_key(unsigned char key_name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher,
                           EVP_MAC_CTX* mac, bool encrypt) const override;

    // Tickets of the rotator's own form: IV (16) | AES-256-CBC ciphertext | HMAC-SHA256 (32).
    std::optional<std::vector<std::uint8_t>> encrypt_ticket(
        const std::vector<std::uint8_t>& plain) const;
    std::optional<std::vector<std::uint8_t>> decrypt_ticket(
        const std::vector<std::uint8_t>& ticket) const;

    const std::filesystem::path& key_file() const { return options_.key_file; }
    std::uint32_t rotation_interval_seconds() const { return options_.rotation_interval_seconds; }
    // "TicketKeyRotator { key_file: ..., rotation_interval: ...s }": never key material.
    std::string describe() const;

    // The names of the current and previous keys, for tests and diagnostics.
    std::pair<std::array<std::uint8_t, 16>, std::optional<std::array<std::uint8_t, 16>>> key_names()
        const;

  private:
    struct PreparedKey;
    struct State;
    TicketKeyRotator(Options options, Clock clock);

    // Replaces the current key when its time has come. Returns false when the key state is
    // unusable.
    bool rotate_if_due() const;

    Options options_;
    Clock clock_;
    std::unique_ptr<State> state_;
};

// The ticketer a host's `tls` block asks for: a rotator over the `ticket_keys` key file, or
// the built-in one (random keys in memory, replaced every 21600 s). Logs what it falls back
// on. None (no tickets) when the key file is missing and may not be generated, or when not
// even the built-in ticketer can be made.
std::shared_ptr<const SessionTicketer> build_session_ticketer(
    const core::ServerConfigurationBlock& tls_block);

// The built-in ticketer alone.
std::shared_ptr<const SessionTicketer> builtin_session_ticketer();

// OpenSSL calls the ticket callbacks of a connection's session context (the context it was
// created with), even after the handshake moved to a host's context. So the session context
// gets the callbacks, and each context a connection may end up in gets its ticketer; the
// callbacks use the ticketer of the connection's current context.
void install_session_ticket_callbacks(SSL_CTX* session_context);
// The context keeps a reference to the ticketer.
void attach_session_ticketer(SSL_CTX* context, std::shared_ptr<const SessionTicketer> ticketer);
// Both, for a context that is its connections' only one.
void install_session_ticketer(SSL_CTX* context, std::shared_ptr<const SessionTicketer> ticketer);

}  // namespace tarvex::tls
