#pragma once

// On-demand issuance: a host block with `on_demand` on learns its names from TLS handshakes.
// Its resolver serves the names already issued and queues the others; one task per generation
// takes the queue one request at a time, asks the block's approval endpoint, remembers the
// accepted name in the cache folder (so a restart serves it without asking again) and hands a
// configuration for it to the provisioning cycle.
//
// Everything a client can make grow is bounded: the queue, the names known per generation and
// the time an approval request may take.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/result.hpp"
#include "modules/tls-acme/config.hpp"
#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_acme {

// Pending handshake names beyond this are dropped; their handshakes fail as they would anyway.
inline constexpr std::size_t kOnDemandQueueCapacity = 1024;
// New (name, port) pairs beyond this many per generation are refused.
inline constexpr std::size_t kMaxKnownPairs = 10000;
// An approval request that takes longer counts as an approval error.
inline constexpr std::chrono::seconds kApprovalTimeout{10};
// How long recording a name waits for the name list's lock file.
inline constexpr std::chrono::seconds kNameListLockBudget{3};

// The template of one host block with `on_demand` on; every accepted name becomes a copy of
// `settings` for that one name.
struct AcmeOnDemandConfig {
    std::uint16_t port = 0;
    std::string host_pattern;  // a name, or "*." and a suffix
    std::optional<std::filesystem::path> cache_folder;
    std::optional<std::string> ask_url;
    std::optional<std::string> ask_authorization;
    bool ask_no_verification = false;
    // Directory, contacts, challenge, key choice and the block's one failure hint; no name,
    // no `save` paths, no slot of its own.
    AcmeConfig settings;
};

struct OnDemandRequest {
    std::string server_name;
    std::uint16_t port = 0;
};

using OnDemandChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OnDemandRequest)>;

// Host name to the certificate slot of its on-demand configuration. Handshakes read it without
// waiting for anything: each shard is an immutable map replaced whole by the writer.
class OnDemandNameMap {
  public:
    std::shared_ptr<CertificateSlot> find(std::string_view name) const;
    // A name registered again gets the new slot.
    void insert(const std::string& name, std::shared_ptr<CertificateSlot> slot);
    std::size_t size() const;

  private:
    using Shard = std::unordered_map<std::string, std::shared_ptr<CertificateSlot>>;
    static constexpr std::size_t kShards = 64;
    std::size_t shard_of(std::string_view name) const;

    std::array<std::shared_ptr<const Shard>, kShards> shards_{};
    std::mutex write_mutex_;
};

// The resolver of an on-demand host: the issued certificate of the requested name, else
// nothing, after queueing the name (without waiting) for the on-demand task.
class OnDemandResolver final : public tls::CertificateResolver {
  public:
    OnDemandResolver(std::shared_ptr<const OnDemandNameMap> names,
                     std::shared_ptr<OnDemandChannel> channel, std::uint16_t port)
        : names_(std::move(names)), channel_(std::move(channel)), port_(port) {}
    tls::SharedCertifiedKey resolve(const tls::ClientHello& hello) const override;

  private:
    std::shared_ptr<const OnDemandNameMap> names_;
    std::shared_ptr<OnDemandChannel> channel_;
    std::uint16_t port_;
};

// The on-demand side of one configuration generation, filled by the provider builds and taken
// over by the module's start.
struct OnDemandGeneration {
    std::vector<std::shared_ptr<const AcmeOnDemandConfig>> templates;
    std::shared_ptr<OnDemandNameMap> names = std::make_shared<OnDemandNameMap>();
    std::shared_ptr<OnDemandChannel> channel;
};

// The generation the builds are filling now; created on first use.
class PendingOnDemand {
  public:
    // The map and channel the resolver of a new on-demand host uses.
    std::pair<std::shared_ptr<OnDemandNameMap>, std::shared_ptr<OnDemandChannel>> join();
    void add(std::shared_ptr<const AcmeOnDemandConfig> on_demand_template);
    // Hands over what the builds made and starts a fresh generation.
    OnDemandGeneration take();

  private:
    void ensure_locked();
    std::mutex mutex_;
    std::optional<OnDemandGeneration> current_;
};
PendingOnDemand& pending_on_demand();

// The provisioning cycle's list of configurations; the on-demand task appends to it.
class ConfigurationList {
  public:
    void add(std::shared_ptr<AcmeConfig> config);
    std::vector<std::shared_ptr<AcmeConfig>> snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<AcmeConfig>> configs_;
};

// Reads the on-demand part of a `tls` block whose `on_demand` is on.
AcmeOnDemandConfig read_on_demand_config(const core::ServerConfigurationBlock& block,
                                         AcmeConfig settings, std::string host_pattern,
                                         std::uint16_t port);

// Whether the template's pattern covers the name: equal bytes, or "*.S" and a name that is one
// label, a dot and S.
bool on_demand_pattern_matches(std::string_view pattern, std::string_view name);

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes %XX.
std::string percent_encode_name(std::string_view name);
// The approval URL with "domain=" and the encoded name added to its query.
Result<std::string> append_domain_query(std::string_view url, std::string_view name);

// The name list's cache key: "hostname_" and the hash of the port, ";" and the pattern.
std::string hostname_cache_key(std::uint16_t port, std::optional<std::string_view> host_name);
// A JSON array of strings, nothing else; bounded in size and count.
Result<std::vector<std::string>> parse_name_list(std::string_view bytes);
// Compact JSON: no blank anywhere.
std::string write_name_list(const std::vector<std::string>& names);

// A configuration for one accepted name, its slot registered in the name map.
std::shared_ptr<AcmeConfig> build_on_demand_config(std::string name,
                                                   const AcmeOnDemandConfig& on_demand_template,
                                                   OnDemandNameMap& names);

enum class Approval : std::uint8_t { Approved, Denied };
boost::asio::awaitable<Result<Approval>> approve_on_demand_name(
    const AcmeOnDemandConfig& on_demand_template, std::string name);

// Adds the name to the template's name list under its lock file; failures are swallowed (the
// name is still served, only its restart memory is lost).
boost::asio::awaitable<void> record_on_demand_name(const AcmeOnDemandConfig& on_demand_template,
                                                   std::string name);

// Known (name, port) pairs of a generation, bounded. A pair that was refused (denied, or its
// approval failed) stays known so that it is not asked about again, but gives way once the bound
// is reached: names a client makes up and the approval endpoint turns down must not keep out a
// name it would accept.
class KnownPairs {
  public:
    enum class Insert : std::uint8_t { Added, Known, Full };
    Insert insert(std::string_view name, std::uint16_t port);
    // Marks a known pair as refused.
    void refuse(std::string_view name, std::uint16_t port);
    std::size_t size() const { return pairs_.size(); }

  private:
    std::unordered_set<std::string> pairs_;    // port, ":" and the name
    std::unordered_set<std::string> refused_;  // those of pairs_ that were refused
};

// Pre-loading: the names earlier runs accepted, without asking again.
boost::asio::awaitable<void> preload_on_demand_names(
    const std::vector<std::shared_ptr<const AcmeOnDemandConfig>>& templates, OnDemandNameMap& names,
    ConfigurationList& configs);

// The on-demand task of one generation; ends when `stopped` says so or the channel closes.
boost::asio::awaitable<void> acme_on_demand_task(
    std::vector<std::shared_ptr<const AcmeOnDemandConfig>> templates,
    std::shared_ptr<OnDemandChannel> channel, std::shared_ptr<ConfigurationList> configs,
    KnownPairs known, std::shared_ptr<OnDemandNameMap> names, std::function<bool()> stopped);

}  // namespace tarvex::tls_acme
