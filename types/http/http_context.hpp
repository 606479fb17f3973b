#pragma once

// The per-request context that every request stage receives by exclusive reference. Request
// handling builds one after the head checks and drops it when the request is done; no stage
// keeps a reference beyond its own call, so nothing in here needs a lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/container/small_vector.hpp>

#include "core/layered_configuration.hpp"
#include "core/server_configuration.hpp"
#include "types/http/extensions.hpp"
#include "types/http/http_message.hpp"
#include "types/http/uri.hpp"

namespace tarvex::observability {
class ObservabilityEmitter;
}

namespace tarvex::http {

// An IP socket address: IPv4 or IPv6 and a port.
struct SocketAddress {
    boost::asio::ip::address ip;
    std::uint16_t port = 0;

    bool operator==(const SocketAddress&) const = default;
};

// The certificate chain the client presented on an mTLS connection, DER-encoded, leaf first.
struct ClientCertificates {
    std::vector<std::vector<std::uint8_t>> chain;
};

// A span attribute a stage records while it runs; the stage telemetry moves the entries into the
// stage's span end. Keys are fixed texts with static storage. The value is the same variant as
// an observability attribute value (owned text, fixed text, boolean, integer, float), so entries
// move into span ends unchanged.
using RequestAttributeValue =
    std::variant<std::string, std::string_view, bool, std::int64_t, double>;

// The attributes a stage has recorded since its step began, in the order they were first set;
// setting a name again replaces its value in place. A step sets a few, and the stage telemetry
// empties the map after every step, so they sit in a short list searched linearly, kept inside
// the map: no block per attribute, and an emptied map keeps its room for the next step.
class RequestAttributes {
  public:
    using key_type = std::string_view;
    using mapped_type = RequestAttributeValue;
    using value_type = std::pair<std::string_view, RequestAttributeValue>;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    // The attribute's value, an empty text added first when the name is not there.
    RequestAttributeValue& operator[](std::string_view name) {
        if (iterator it = find(name); it != end())
            return it->second;
        return entries_.emplace_back(name, RequestAttributeValue()).second;
    }
    // Sets the attribute; true when the name was not there before.
    template <typename Value>
    std::pair<iterator, bool> insert_or_assign(std::string_view name, Value&& value) {
        if (iterator it = find(name); it != end()) {
            it->second = std::forward<Value>(value);
            return {it, false};
        }
        entries_.emplace_back(name, std::forward<Value>(value));
        return {end() - 1, true};
    }

    iterator find(std::string_view name) noexcept {
        // Names are mostly the same literal each time: its address settles the match.
        for (value_type& entry : entries_) {
            if ((entry.first.data() == name.data() && entry.first.size() == name.size()) ||
                entry.first == name)
                return &entry;
        }
        return end();
    }
    const_iterator find(std::string_view name) const noexcept {
        return const_cast<RequestAttributes*>(this)->find(name);
    }
    // The attribute's value; throws std::out_of_range when it is not there.
    RequestAttributeValue& at(std::string_view name) {
        if (iterator it = find(name); it != end())
            return it->second;
        throw std::out_of_range("no such request attribute");
    }
    const RequestAttributeValue& at(std::string_view name) const {
        return const_cast<RequestAttributes*>(this)->at(name);
    }
    std::size_t count(std::string_view name) const noexcept { return find(name) != end() ? 1 : 0; }
    bool contains(std::string_view name) const noexcept { return find(name) != end(); }
    // Removes the attribute; the others keep their order.
    std::size_t erase(std::string_view name) {
        const iterator it = find(name);
        if (it == end())
            return 0;
        entries_.erase(entries_.begin() + (it - begin()));
        return 1;
    }

    iterator begin() noexcept { return entries_.data(); }
    iterator end() noexcept { return entries_.data() + entries_.size(); }
    const_iterator begin() const noexcept { return entries_.data(); }
    const_iterator end() const noexcept { return entries_.data() + entries_.size(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // Empties it, keeping its room.
    void clear() noexcept { entries_.clear(); }

  private:
    // Room for what the usual steps set; a stage that sets more (the proxy) spills once per
    // request to a block the map keeps.
    boost::container::small_vector<value_type, 4> entries_;
};

// Extra fields of the request's access-log record; request handling moves the whole map into
// the record at the end of the request. Keys are fixed texts with static storage, or names the
// map keeps itself (with_owned_name): the record may be written out after the request, and the
// configuration it came from, are gone. A request sets a few fields, so they sit in a short list
// in insertion order, searched linearly. The list lives in a block of its own, made by the first
// field: the map moves from the request's context to its outcome and on into its record, and
// each move is a pointer's, not a copy of the fields.
using LogFieldValue = std::variant<std::string, std::uint64_t, double, bool>;
class RequestLogFields {
  public:
    using value_type = std::pair<std::string_view, LogFieldValue>;
    using const_iterator = const value_type*;

    RequestLogFields() noexcept = default;
    RequestLogFields(const RequestLogFields& other)
        : block_(other.block_ ? std::make_unique<Block>(*other.block_) : nullptr) {}
    RequestLogFields(RequestLogFields&&) noexcept = default;
    RequestLogFields& operator=(const RequestLogFields& other) {
        if (this != &other) {
            block_ = other.block_ ? std::make_unique<Block>(*other.block_) : nullptr;
        }
        return *this;
    }
    // A map moved from is empty and may take fields again.
    RequestLogFields& operator=(RequestLogFields&&) noexcept = default;

    // The field's value, an empty text added first when the field is not there.
    LogFieldValue& operator[](std::string_view key) {
        if (LogFieldValue* value = find(key)) {
            return *value;
        }
        return add(key);
    }
    // The field's value; throws std::out_of_range when it is not there.
    const LogFieldValue& at(std::string_view key) const {
        if (const LogFieldValue* value = const_cast<RequestLogFields*>(this)->find(key)) {
            return *value;
        }
        throw std::out_of_range("no such log field");
    }
    std::size_t count(std::string_view key) const noexcept {
        return const_cast<RequestLogFields*>(this)->find(key) != nullptr ? 1 : 0;
    }
    // The field's value, for a name made at run time (a configured field name): the map keeps
    // a copy of the name for as long as it, or a copy of it, lives.
    LogFieldValue& with_owned_name(std::string_view key) {
        if (LogFieldValue* value = find(key)) {
            return *value;
        }
        auto kept = std::make_shared<const std::string>(key);
        const std::string_view name = *kept;
        block().owned_names.push_back(std::move(kept));
        return add(name);
    }
    const_iterator begin() const noexcept { return block_ ? block_->fields.data() : nullptr; }
    const_iterator end() const noexcept {
        return block_ ? block_->fields.data() + block_->fields.size() : nullptr;
    }
    std::size_t size() const noexcept { return block_ ? block_->fields.size() : 0; }
    bool empty() const noexcept { return size() == 0; }

  private:
    struct Block {
        // Room in the block for what one stage sets: the reverse proxy records eight fields of
        // its upstream, which in a shorter list grew it four times a request. The block is kept
        // per thread from one request to the next, so its size costs no allocation.
        static constexpr std::size_t kInlineFields = 8;
        boost::container::small_vector<value_type, kInlineFields> fields;
        // Names the map keeps for with_owned_name; shared, so that copies keep them as well.
        std::vector<std::shared_ptr<const std::string>> owned_names;

        // A request makes one and its record lets go of it soon after, on the same thread.
        static void* operator new(std::size_t size) {
            return detail::RecycledBlock<Block>::take(size);
        }
        static void operator delete(void* block, std::size_t size) noexcept {
            detail::RecycledBlock<Block>::give(block, size);
        }
    };

    LogFieldValue* find(std::string_view key) noexcept {
        if (block_) {
            for (value_type& field : block_->fields) {
                if (field.first == key) {
                    return &field.second;
                }
            }
        }
        return nullptr;
    }
    Block& block() {
        if (!block_) {
            block_ = std::make_unique<Block>();
        }
        return *block_;
    }
    // A new field, its empty text made in place rather than made and moved in.
    LogFieldValue& add(std::string_view key) {
        return block()
            .fields
            .emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple())
            .second;
    }

    std::unique_ptr<Block> block_;
};

// The custom request variables that stages set (canary.variant and the like).
using RequestVariables =
    std::unordered_map<std::string, std::string, core::StringHash, core::StringEq>;

struct HttpContext {
    // Provided, so that a context made in place (as std::optional's emplace does) runs the members'
    // constructors without having its whole storage zeroed first.
    HttpContext() {}
    HttpContext(HttpContext&&) noexcept = default;
    HttpContext& operator=(HttpContext&&) noexcept = default;
    HttpContext(const HttpContext&) = delete;
    HttpContext& operator=(const HttpContext&) = delete;

    // A request makes one context in a place of its own: the thread's last freed one is used
    // again.
    static void* operator new(std::size_t size) {
        return detail::RecycledBlock<HttpContext>::take(size);
    }
    static void operator delete(void* block, std::size_t size) noexcept {
        detail::RecycledBlock<HttpContext>::give(block, size);
    }

    // Present until a stage that needs the body (a proxy, a gateway) takes it out.
    std::optional<HttpRequest> request;
    // Empty until a stage answers.
    std::optional<HttpResponse> response;
    // A copy of the host's emitter; stages emit metrics, logs and spans through it.
    std::shared_ptr<const observability::ObservabilityEmitter> emitter;
    // The normalised host name; after the configuration lookup, the host pattern that matched.
    std::optional<std::string> host;
    // Set by an authentication stage.
    std::optional<std::string> auth_user;
    std::optional<SocketAddress> local_address;
    // The client; the client_ip_from_header stage may replace it with a proxy's report.
    std::optional<SocketAddress> remote_address;
    // The request URI as received (after the head checks), kept when a stage rewrites it.
    std::optional<Uri> received_uri;
    // A URI whose path is the decoded canonical path (readers take only its path: it may be a
    // copy of the request URI, scheme, authority and query included, when the two paths agree).
    std::optional<Uri> canonical_uri;
    // The configuration that applies to this request (no layers before the lookup).
    core::LayeredConfiguration configuration;
    RequestVariables variables;
    // The part of the request path beyond the file that the file pipeline resolved (the
    // variable request.path_info): empty when the path names the file itself; none until the
    // file pipeline hands a file to its stages.
    std::optional<std::string> path_info;
    Extensions extensions;
    // The status of the first run's error answer, during an error run.
    std::optional<std::uint16_t> error_status;
    std::optional<std::uint16_t> https_port;
    // The connection is encrypted: the request's scheme is https.
    bool encrypted = false;
    // A headers rule acted on the Server response header.
    bool server_header_overridden = false;
};

// The request's span-attribute map, created empty on first use.
RequestAttributes& request_attributes_mut(HttpContext& context);
// The request's log-field map, created empty on first use.
RequestLogFields& request_log_fields_mut(HttpContext& context);

}  // namespace tarvex::http
