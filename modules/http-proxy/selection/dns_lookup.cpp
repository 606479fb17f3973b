#include "modules/http-proxy/selection/dns_lookup.hpp"

#include <sys/time.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <ares.h>
#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/system_dns.hpp"

namespace tarvex::http_proxy::selection {

namespace asio = boost::asio;

namespace {

bool address_less(const asio::ip::address& a, const asio::ip::address& b) {
    if (a.is_v4() != b.is_v4())
        return a.is_v4();
    return a.is_v4() ? a.to_v4().to_bytes() < b.to_v4().to_bytes()
                     : a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

struct Registry {
    std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<const DnsResolver>> resolvers;
};

Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One lookup: a channel of its own, its sockets and its timer.
class Lookup : public std::enable_shared_from_this<Lookup> {
  public:
    struct Slot {
        Lookup* owner = nullptr;
        bool done = false;
        tl::expected<DnsAnswer, std::string> result = tl::unexpected(std::string("no answer"));
    };

    explicit Lookup(asio::any_io_executor executor)
        : executor_(executor), timer_(executor), done_(executor) {
        done_.expires_at(asio::steady_timer::time_point::max());
    }
    ~Lookup() {
        if (channel_) {
            release_sockets();
            ares_destroy(channel_);
        }
    }

    std::optional<std::string> init(const DnsResolver& resolver) {
        init_library();
        ares_options options{};
        int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS |
                   ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
        options.sock_state_cb = &Lookup::sock_state;
        options.sock_state_cb_data = this;
        options.timeout = 2000;
        options.tries = 2;
        options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
        options.ndomains = 0;
        options.domains = nullptr;
        char lookups[] = "b";
        options.lookups = lookups;
        if (int rc = ares_init_options(&channel_, &options, mask); rc != ARES_SUCCESS) {
            channel_ = nullptr;
            return std::string(ares_strerror(rc));
        }
        std::vector<ares_addr_port_node> nodes(resolver.servers.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto& a = resolver.servers[i];
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
            nodes[i].udp_port = 53;
            nodes[i].tcp_port = 53;
            if (a.is_v4()) {
                nodes[i].family = AF_INET;
                const auto bytes = a.to_v4().to_bytes();
                std::memcpy(&nodes[i].addr.addr4, bytes.data(), 4);
            } else {
                nodes[i].family = AF_INET6;
                const auto bytes = a.to_v6().to_bytes();
                std::memcpy(&nodes[i].addr.addr6, bytes.data(), 16);
            }
        }
        if (int rc = ares_set_servers_ports(channel_, nodes.empty() ? nullptr : nodes.data());
            rc != ARES_SUCCESS)
            return std::string(ares_strerror(rc));
        return std::nullopt;
    }

    void query(const std::string& name, int type, Slot& slot) {
        slot.owner = this;
        ++pending_;
        ares_query(channel_, name.c_str(), 1 /* IN */, type, &Lookup::answered, &slot);
        process_done();
    }

    asio::awaitable<void> wait() {
        if (pending_ > 0) {
            boost::system::error_code ec;
            co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

  private:
    struct Socket {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        bool want_read = false;
        bool want_write = false;
        bool reading = false;
        bool writing = false;
    };

    static void answered(void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* slot = static_cast<Slot*>(arg);
        slot->done = true;
        if (status == ARES_SUCCESS && abuf && alen > 0)
            slot->result = parse_dns_answer(std::string_view(reinterpret_cast<const char*>(abuf),
                                                             static_cast<std::size_t>(alen)));
        else
            slot->result = tl::unexpected(std::string(ares_strerror(status)));
        --slot->owner->pending_;
    }

    static void sock_state(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<Lookup*>(data)->on_sock_state(fd, readable != 0, writable != 0);
    }

    void on_sock_state(int fd, bool readable, bool writable) {
        if (finished_)
            return;
        if (!readable && !writable) {
            if (auto it = sockets_.find(fd); it != sockets_.end()) {
                it->second.descriptor->release();  // c-ares closes it
                sockets_.erase(it);
            }
            return;
        }
        Socket& s = sockets_[fd];
        if (!s.descriptor)
            s.descriptor = std::make_unique<asio::posix::stream_descriptor>(executor_, fd);
        s.want_read = readable;
        s.want_write = writable;
        arm(fd);
    }

    void arm(int fd) {
        auto it = sockets_.find(fd);
        if (it == sockets_.end())
            return;
        Socket& s = it->second;
        auto self = shared_from_this();
        auto* descriptor = s.descriptor.get();
        if (s.want_read && !s.reading) {
            s.reading = true;
            descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                   [self, fd, descriptor](boost::system::error_code ec) {
                                       self->ready(fd, descriptor, ec, true);
                                   });
        }
        if (s.want_write && !s.writing) {
            s.writing = true;
            descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                                   [self, fd, descriptor](boost::system::error_code ec) {
                                       self->ready(fd, descriptor, ec, false);
                                   });
        }
    }

    void ready(int fd, asio::posix::stream_descriptor* descriptor, boost::system::error_code ec,
               bool read) {
        auto it = sockets_.find(fd);
        const bool same = it != sockets_.end() && it->second.descriptor.get() == descriptor;
        if (same)
            (read ? it->second.reading : it->second.writing) = false;
        if (finished_ || ec || !same)
            return;
        ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        process_done();
        arm(fd);
    }

    void process_done() {
        if (pending_ == 0) {
            finish();
            return;
        }
        timeval tv{};
        timeval* next = ares_timeout(channel_, nullptr, &tv);
        if (!next)
            return;
        const auto wait =
            std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
        timer_.expires_after(wait);
        auto self = shared_from_this();
        timer_.async_wait([self](boost::system::error_code ec) {
            if (ec || self->finished_)
                return;
            ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->process_done();
        });
    }

    void finish() {
        if (finished_)
            return;
        finished_ = true;
        timer_.cancel();
        done_.cancel();
    }

    void release_sockets() {
        for (auto& [fd, s] : sockets_)
            s.descriptor->release();
        sockets_.clear();
    }

    asio::any_io_executor executor_;
    ares_channel channel_ = nullptr;
    asio::steady_timer timer_;
    asio::steady_timer done_;
    std::map<int, Socket> sockets_;
    int pending_ = 0;
    bool finished_ = false;
};

}  // namespace

std::shared_ptr<const DnsResolver> resolver_for_servers(
    const std::vector<asio::ip::address>& servers) {
    std::vector<asio::ip::address> sorted = servers;
    std::sort(sorted.begin(), sorted.end(), address_less);
    std::string key;
    for (const auto& a : sorted)
        key += a.to_string() + ",";
    Registry& r = registry();
    {
        std::shared_lock lock(r.mutex);
        if (auto it = r.resolvers.find(key); it != r.resolvers.end())
            return it->second;
    }
    auto resolver = std::make_shared<DnsResolver>();
    if (!servers.empty()) {
        resolver->servers = servers;
    } else {
        auto system = platform::read_system_dns_servers();
        if (!system) {
            resolver->unusable = "cannot read the system's DNS configuration: " + system.error();
        } else {
            for (const std::string& text : *system) {
                boost::system::error_code ec;
                auto a = asio::ip::make_address(text, ec);
                if (!ec)
                    resolver->servers.push_back(a);
            }
            if (resolver->servers.empty())
                resolver->unusable = "the system's DNS configuration names no server";
        }
    }
    std::unique_lock lock(r.mutex);
    r.resolvers.try_emplace(key, resolver);
    return resolver;
}

asio::awaitable<std::vector<tl::expected<DnsAnswer, std::string>>> dns_lookup(
    const DnsResolver& resolver, const std::string& name, std::vector<int> types) {
    std::vector<tl::expected<DnsAnswer, std::string>> out;
    if (resolver.unusable) {
        for (std::size_t i = 0; i < types.size(); ++i)
            out.push_back(tl::unexpected(*resolver.unusable));
        co_return out;
    }
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    if (auto error = lookup->init(resolver)) {
        for (std::size_t i = 0; i < types.size(); ++i)
            out.push_back(tl::unexpected(*error));
        co_return out;
    }
    std::vector<Lookup::Slot> slots(types.size());
    for (std::size_t i = 0; i < types.size(); ++i)
        lookup->query(name, types[i], slots[i]);
    co_await lookup->wait();
    for (auto& slot : slots)
        out.push_back(std::move(slot.result));
    co_return out;
}

}  // namespace tarvex::http_proxy::selection
