/*
 * Sends DNS queries and draws from the answers the zone of a name, the addresses of its name
 * servers and whether a TXT value has reached them. dns_exchange carries one message to one server
 * under a time limit, and resolve_query calls it for the configured servers in turn. The zone
 * search and the name server search are built on resolve_query, while the TXT check calls
 * dns_exchange directly for the addresses it is given. Answers travel as raw messages, and parsed
 * records hold offsets into them, so a message has to be kept as long as its records are read.
 */
#include "types/dns/dns_lookup.hpp"

#include <array>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/system_dns.hpp"
#include "types/dns/dns_message.hpp"

namespace tarvex::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

using Answer = tl::expected<std::string, std::string>;

// Completions hand back their error code as the first tuple element instead of throwing, which
// lets the exchanges turn failures into unexpected values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads the message id from the first two bytes, high byte first: 0x12 0x34 gives 0x1234. The
// caller must have checked that two bytes are there.
std::uint16_t id_of(std::string_view m) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(m[0]) << 8) |
                                      static_cast<unsigned char>(m[1]));
}

// Waits for the datagram that answers `id`; others (a late answer, a forgery) are passed over.
asio::awaitable<Answer> receive_answer(udp::socket& socket, std::uint16_t id) {
    // Keeps its full size while datagrams are passed over, so a short stray one does not shrink
    // the room for the next. It is cut to the received length just before it is returned.
    std::string buffer(max_dns_message, '\0');
    while (true) {
        auto [receive_error, n] = co_await socket.async_receive(asio::buffer(buffer), use_tuple);
        if (receive_error) {
            // On a connected UDP socket a closed port at the server can show up here as an error,
            // which ends the exchange before the time limit.
            co_return tl::unexpected(receive_error.message());
        }
        // A DNS header takes 12 bytes. The length is tested first because the buffer may still
        // hold bytes of an earlier datagram beyond n.
        if (n >= 12 && id_of(buffer) == id) {
            buffer.resize(n);
            co_return buffer;
        }
    }
}

// Datagrams get lost: the query is sent again after 500 ms, then after twice as long each
// time, until the caller's limit ends the exchange.
asio::awaitable<Answer> udp_exchange(udp::endpoint server, const std::string& message) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(server.protocol(), ec);
    if (!ec) {
        socket.connect(server, ec);  // the kernel then drops datagrams from other addresses
    }
    if (ec) {
        co_return tl::unexpected(ec.message());
    }
    // Resends repeat the same message and so the same id, which means a slow answer to the first
    // send still counts after the second.
    const std::uint16_t id = id_of(message);
    asio::steady_timer timer(executor);
    // The sends fall at 0, 500, 1500 and 3500 ms, so a limit of 3 seconds leaves room for three of
    // them.
    auto wait = std::chrono::milliseconds(500);
    while (true) {
        auto [send_error, sent] = co_await socket.async_send(asio::buffer(message), use_tuple);
        (void)sent;
        if (send_error) {
            co_return tl::unexpected(send_error.message());
        }
        timer.expires_after(wait);
        auto answer = receive_answer(socket, id);
        auto resend = timer.async_wait(use_tuple);
        // Neither operation starts until it is awaited here, and the one that finishes first
        // cancels the other. A receive error is a value and not an exception, so it also counts as
        // finishing and is returned at once instead of waiting for the resend.
        auto first = co_await (std::move(answer) || std::move(resend));
        if (first.index() == 0) {
            co_return std::get<0>(std::move(first));
        }
        // Reached when the timer won. The loop has no last attempt of its own: it ends through an
        // answer, an error or the cancellation by dns_exchange.
        wait *= 2;
    }
}

// Asks the same address and port as over UDP, on a new connection that closes when the socket goes
// out of scope.
asio::awaitable<Answer> tcp_exchange(udp::endpoint server, const std::string& message) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto [connect_error] =
        co_await socket.async_connect(tcp::endpoint(server.address(), server.port()), use_tuple);
    if (connect_error) {
        co_return tl::unexpected(connect_error.message());
    }
    std::string framed;
    // Over TCP a DNS message is preceded by its length in two bytes. Both go out in one write: a
    // query of 30 bytes is sent as 32.
    put16(framed, static_cast<std::uint16_t>(message.size()));
    framed += message;
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
    (void)written;
    if (write_error) {
        co_return tl::unexpected(write_error.message());
    }
    const std::uint16_t id = id_of(message);
    while (true) {
        std::array<unsigned char, 2> length{};
        auto [length_error, n] = co_await asio::async_read(socket, asio::buffer(length), use_tuple);
        (void)n;
        if (length_error) {
            co_return tl::unexpected(length_error.message());
        }
        // The length comes high byte first: 0x01 0x2C makes a buffer of 300 bytes. The read then
        // fills it completely or reports an error, so a connection closed in mid-message does not
        // pass as an answer.
        std::string buffer((length[0] << 8) | length[1], '\0');
        auto [read_error, m] = co_await asio::async_read(socket, asio::buffer(buffer), use_tuple);
        (void)m;
        if (read_error) {
            co_return tl::unexpected(read_error.message());
        }
        // A message that is too short or has another id is dropped, and the loop goes on with the
        // next length prefix.
        if (buffer.size() >= 12 && id_of(buffer) == id) {
            co_return buffer;
        }
    }
}

asio::awaitable<Answer> exchange_once(udp::endpoint server, DnsTransport transport,
                                      const std::string& message) {
    if (transport == DnsTransport::Tcp) {
        co_return co_await tcp_exchange(server, message);
    }
    auto answer = co_await udp_exchange(server, message);
    // Bit 0x02 of the third byte is the truncation flag: 0x83 has it set, 0x81 does not. A
    // truncated answer is given up and the query repeated over TCP, whose result counts even when
    // it is an error. Both attempts run under the one limit of dns_exchange.
    if (answer && answer->size() >= 4 && (static_cast<unsigned char>((*answer)[2]) & 0x02) != 0) {
        co_return co_await tcp_exchange(server, message);
    }
    co_return answer;
}

// Joins the labels from index `from` to the end: www, example, com from 1 gives "example.com". An
// index equal to the size gives an empty string.
std::string join_labels(const std::vector<std::string_view>& labels, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < labels.size(); ++i) {
        if (i > from) {
            out.push_back('.');
        }
        out.append(labels[i]);
    }
    return out;
}

// The labels are views into name, whose storage has to outlive them. Empty pieces are kept, so
// "a..b" gives three labels and an empty name gives one empty label.
std::vector<std::string_view> split_labels(std::string_view name) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) {
            labels.push_back(name.substr(start));
            return labels;
        }
        labels.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
}

bool has_soa_answer(std::string_view message) {
    auto parsed = parse_message(message);
    // An unreadable message or an error code such as NXDOMAIN just means that no zone starts here,
    // and the search goes on with a shorter suffix.
    if (!parsed || parsed->rcode != rcode::no_error) {
        return false;
    }
    // Only the answer section counts: a negative answer carries its zone's SOA in the
    // authority section.
    for (const ResourceRecord& record : parsed->answers) {
        if (record.type == rr::SOA) {
            return true;
        }
    }
    return false;
}

// The index of the first label of the zone, when some suffix owns an SOA record.
asio::awaitable<std::optional<std::size_t>> zone_start(const std::vector<std::string_view>& labels,
                                                       const ResolverConfig& config) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string candidate = join_labels(labels, i) + ".";
        auto answer = co_await resolve_query(config, candidate, rr::SOA);
        if (answer && has_soa_answer(*answer)) {
            co_return i;
        }
    }
    co_return std::nullopt;
}

// Gives the caller a copy of its own, which stays valid across suspensions. A null config means
// that the system's settings are read on this call.
tl::expected<ResolverConfig, std::string> config_or_system(const ResolverConfig* config) {
    if (config != nullptr) {
        return *config;
    }
    return system_resolver_config();
}

}  // namespace

// The message is taken by value because the exchange refers to it by reference until it ends.
asio::awaitable<tl::expected<std::string, std::string>> dns_exchange(
    udp::endpoint server, DnsTransport transport, std::string message,
    std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    // The lower bound is the DNS header, which also guarantees the two bytes that id_of reads from
    // the query.
    if (message.size() < 12 || message.size() > max_dns_message) {
        co_return tl::unexpected(std::string("message of an impossible size"));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto exchange = exchange_once(server, transport, message);
    auto limit = timer.async_wait(use_tuple);
    // The limit covers the whole exchange, with its resends and a change to TCP. When the timer
    // wins, the exchange is cancelled; when the exchange wins, its result is passed on even if it
    // is an error.
    auto first = co_await (std::move(exchange) || std::move(limit));
    if (first.index() == 1) {
        co_return tl::unexpected(
            fmt::format("no answer from {} within {} ms", server.address().to_string(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    }
    co_return std::get<0>(std::move(first));
}

std::uint16_t random_message_id() {
    // One engine per thread, seeded on the thread's first call, so threads need no lock. Both 0
    // and 0xFFFF can be drawn.
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(engine));
}

tl::expected<ResolverConfig, std::string> system_resolver_config() {
    auto servers = platform::read_system_dns_servers();
    if (!servers) {
        return tl::unexpected("cannot read the system's DNS configuration: " + servers.error());
    }
    ResolverConfig config;
    for (const std::string& text : *servers) {
        boost::system::error_code ec;
        std::string_view address = text;
        // A scoped IPv6 address ("fe80::1%eth0") keeps its scope for the socket.
        auto parsed = asio::ip::make_address(std::string(address), ec);
        // Text that is not an IP address is skipped, so one odd entry does not spoil the others.
        // The function fails only when no usable server is left or the settings cannot be read.
        if (!ec) {
            config.servers.emplace_back(parsed, 53);
        }
    }
    if (config.servers.empty()) {
        return tl::unexpected(std::string("the system's DNS configuration names no server"));
    }
    return config;
}

asio::awaitable<tl::expected<std::string, std::string>> resolve_query(const ResolverConfig& config,
                                                                      std::string_view name,
                                                                      std::uint16_t type) {
    // Stays as the result when the server list is empty; otherwise the last server's failure
    // replaces it.
    std::string error = "no DNS server to ask";
    for (const udp::endpoint& server : config.servers) {
        auto query = build_query(random_message_id(), name, type, true);
        if (!query) {
            // Ends the search at once, since name and type would be the same for the next server.
            co_return tl::unexpected(query.error());
        }
        auto answer =
            co_await dns_exchange(server, DnsTransport::Udp, std::move(*query), config.timeout);
        if (!answer) {
            error = answer.error();
            continue;
        }
        // The response code is the low half of the fourth byte, which exists because the exchanges
        // accept no answer under 12 bytes. 0x83 gives 3, NXDOMAIN, which is returned as an answer,
        // so callers have to look at the code themselves.
        const auto code = static_cast<unsigned char>((*answer)[3]) & 0x0F;
        if (code == 2 || code == 5) {  // SERVFAIL, REFUSED: the next server may do better
            error = code == 2 ? "server failure" : "query refused";
            continue;
        }
        co_return answer;
    }
    co_return tl::unexpected(error);
}

asio::awaitable<std::pair<std::string, std::string>> find_zone(std::string_view name,
                                                               const ResolverConfig* config) {
    // With the final dot left on, "example.com." would split into three labels with the last one
    // empty, and the suffixes built from them would end in two dots.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    const std::vector<std::string_view> labels = split_labels(name);
    auto resolver = config_or_system(config);
    if (!resolver) {
        co_return std::pair<std::string, std::string>{"", std::string(name)};
    }
    auto start = co_await zone_start(labels, *resolver);
    if (!start) {
        co_return std::pair<std::string, std::string>{"", std::string(name)};
    }
    std::string relative;
    for (std::size_t i = 0; i < *start; ++i) {
        if (i > 0) {
            relative.push_back('.');
        }
        relative.append(labels[i]);
    }
    co_return std::pair<std::string, std::string>{std::move(relative), join_labels(labels, *start)};
}

asio::awaitable<tl::expected<std::vector<Nameserver>, std::string>> find_authoritative_nameservers(
    std::string_view name, const ResolverConfig* config) {
    using Result = tl::expected<std::vector<Nameserver>, std::string>;
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    auto resolver = config_or_system(config);
    if (!resolver) {
        co_return Result(tl::unexpect, resolver.error());
    }
    const std::vector<std::string_view> labels = split_labels(name);
    auto start = co_await zone_start(labels, *resolver);
    if (!start) {
        co_return Result(tl::unexpect, fmt::format("no zone found for {}", name));
    }
    const std::string zone = join_labels(labels, *start);
    const std::string zone_query = zone + ".";
    auto answer = co_await resolve_query(*resolver, zone_query, rr::NS);
    if (!answer) {
        co_return Result(tl::unexpect,
                         fmt::format("NS lookup of {} failed: {}", zone, answer.error()));
    }
    auto parsed = parse_message(*answer);
    if (!parsed) {
        co_return Result(tl::unexpect,
                         fmt::format("NS answer for {} is malformed: {}", zone, parsed.error()));
    }
    std::vector<Nameserver> out;
    for (const ResourceRecord& record : parsed->answers) {
        if (record.type != rr::NS) {
            continue;
        }
        // Takes the whole message, because a name in record data may be compressed into a pointer
        // to an earlier part. A record whose name cannot be read is passed over.
        auto target = read_rdata_name(*answer, record);
        if (target) {
            out.push_back(Nameserver{std::move(*target), {}});
        }
    }
    if (out.empty()) {
        co_return Result(tl::unexpect, fmt::format("no name server found for {}", zone));
    }
    std::vector<Nameserver> reachable;
    for (Nameserver& server : out) {
        // Domain names compare without regard to case, so both sides are lowered before the
        // additional records are matched to the server.
        const std::string wanted = lower_name(server.name);
        for (const ResourceRecord& record : parsed->additional) {
            if (lower_name(record.name) != wanted) {
                continue;
            }
            // The length has to match before the bytes are copied: 4 for an IPv4 address, 16 for
            // IPv6. The offset counts from the start of the raw answer.
            if (record.type == rr::A && record.rdata_length == 4) {
                asio::ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), answer->data() + record.rdata_offset, 4);
                server.addresses.emplace_back(asio::ip::address_v4(bytes),
                                              resolver->nameserver_port);
            } else if (record.type == rr::AAAA && record.rdata_length == 16) {
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), answer->data() + record.rdata_offset, 16);
                server.addresses.emplace_back(asio::ip::address_v6(bytes),
                                              resolver->nameserver_port);
            }
        }
        // Further queries are made only when the additional section gave no address at all. A
        // server that has just an IPv4 address there is not asked for an IPv6 one.
        if (server.addresses.empty()) {
            for (std::uint16_t type : {rr::A, rr::AAAA}) {
                const std::string address_query = server.name + ".";
                auto addresses = co_await resolve_query(*resolver, address_query, type);
                // A failure for one address type leaves the other to decide, so a server with only
                // A records is still found.
                if (!addresses) {
                    continue;
                }
                auto records = parse_message(*addresses);
                if (!records) {
                    continue;
                }
                // The owner name is not compared here, so addresses that the answer gives under an
                // alias's target count as well.
                for (const ResourceRecord& record : records->answers) {
                    if (record.type == rr::A && record.rdata_length == 4) {
                        asio::ip::address_v4::bytes_type bytes;
                        std::memcpy(bytes.data(), addresses->data() + record.rdata_offset, 4);
                        server.addresses.emplace_back(asio::ip::address_v4(bytes),
                                                      resolver->nameserver_port);
                    } else if (record.type == rr::AAAA && record.rdata_length == 16) {
                        asio::ip::address_v6::bytes_type bytes;
                        std::memcpy(bytes.data(), addresses->data() + record.rdata_offset, 16);
                        server.addresses.emplace_back(asio::ip::address_v6(bytes),
                                                      resolver->nameserver_port);
                    }
                }
            }
        }
        // A server without an address is left out of the result, and the search fails only when
        // none remains.
        if (!server.addresses.empty()) {
            reachable.push_back(std::move(server));
        }
    }
    if (reachable.empty()) {
        co_return Result(tl::unexpect,
                         fmt::format("no address found for the name servers of {}", zone));
    }
    co_return reachable;
}

// True means that each server answered usably from at least one address and that every usable
// answer held the value. An empty server list gives true without a query.
asio::awaitable<bool> check_txt_propagation(const std::vector<Nameserver>& nameservers,
                                            std::string_view name, std::string_view value,
                                            const ResolverConfig* config) {
    // Applies to each address separately. A server with two silent addresses takes up to 6 seconds
    // at the default before the result is false.
    const auto timeout = config != nullptr ? config->timeout : std::chrono::seconds(3);
    for (const Nameserver& server : nameservers) {
        bool counted = false;
        for (const udp::endpoint& address : server.addresses) {
            auto query = build_query(random_message_id(), name, rr::TXT, false);
            if (!query) {
                co_return false;
            }
            auto answer =
                co_await dns_exchange(address, DnsTransport::Udp, std::move(*query), timeout);
            if (!answer) {
                continue;  // unreachable address: the server's other addresses decide
            }
            auto parsed = parse_message(*answer);
            // An unreadable answer, like an error code other than NXDOMAIN below, says nothing
            // about the value and is treated as an unreachable address.
            if (!parsed) {
                continue;
            }
            if (parsed->rcode == rcode::nxdomain) {
                co_return false;
            }
            if (parsed->rcode != rcode::no_error) {
                continue;
            }
            bool found = false;
            for (const ResourceRecord& record : parsed->answers) {
                if (record.type != rr::TXT) {
                    continue;
                }
                auto text = read_txt(*answer, record);
                // Other TXT values under the same name do no harm: one equal record is enough.
                if (text && *text == value) {
                    found = true;
                    break;
                }
            }
            // A usable answer without the value settles the result, even if another address of the
            // same server already had it.
            if (!found) {
                co_return false;
            }
            counted = true;
        }
        // No address gave a usable answer, so the server cannot be taken to hold the value.
        if (!counted) {
            co_return false;
        }
    }
    co_return true;
}

}  // namespace tarvex::dns
