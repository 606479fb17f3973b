/*
 * Changes records on a DNS server through signed UPDATE messages. update and create both go
 * through change, which settles the zone, encodes the names and record data and builds one
 * message; remove builds its own, with a single deletion. Both hand the finished message to send,
 * which signs it, exchanges it, verifies the answer and maps the response code to an ApiError
 * kind. wire_rdata supplies the binary record data for change. Encoding errors return before
 * anything is sent.
 */
#include "modules/dns-providers/rfc2136_api.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tarvex::dns_providers {

namespace asio = boost::asio;
using dns::put16;

namespace {

std::uint16_t wire_type(ApiRecordType type) {
    switch (type) {
        case ApiRecordType::A:
            return dns::rr::A;
        case ApiRecordType::AAAA:
            return dns::rr::AAAA;
        case ApiRecordType::CNAME:
            return dns::rr::CNAME;
        case ApiRecordType::NS:
            return dns::rr::NS;
        case ApiRecordType::MX:
            return dns::rr::MX;
        case ApiRecordType::TXT:
            return dns::rr::TXT;
        case ApiRecordType::SRV:
            return dns::rr::SRV;
        case ApiRecordType::TLSA:
            return dns::rr::TLSA;
        case ApiRecordType::CAA:
            return dns::rr::CAA;
    }
    return dns::rr::TXT;
}

std::uint16_t wire_type(const StructuredRecord& record) {
    // HTTPS is settled before api_record_type_of is asked, because the switch over ApiRecordType
    // has no case for it.
    if (record.type == dns::DnsRecordType::HTTPS)
        return dns::rr::HTTPS;
    return wire_type(api_record_type_of(record));
}

// Gives encoder errors the ApiError form, so callers can pass them straight on.
ApiResult<std::string> name_wire(std::string_view name) {
    auto wire = dns::encode_name(name);
    if (!wire)
        return api_error(ApiError::Kind::Protocol, wire.error());
    return *wire;
}

// The SvcParams of an HTTPS record, in key order as the format requires.
ApiResult<std::string> svc_params(const HttpsRecord& https) {
    // The map sorts by parameter number whatever the input order: port before alpn still comes out
    // as 1, then 3. A key given twice keeps its last value.
    std::map<std::uint16_t, std::string> params;
    auto split = [](std::string_view text) {
        std::vector<std::string_view> out;
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = text.find(',', start);
            // Empty pieces are kept, so "h2,,h3" yields an empty id, which the alpn branch
            // rejects.
            out.push_back(text.substr(
                start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos)
                return out;
            start = comma + 1;
        }
    };
    for (const auto& [key, value] : https.parameters) {
        std::string data;
        std::uint16_t number = 0;
        if (key == "alpn") {
            number = 1;
            for (std::string_view id : split(value)) {
                // Each id is preceded by its length in one byte, hence the limit of 255. "h2,h3"
                // becomes 02 'h' '2' 02 'h' '3'.
                if (id.empty() || id.size() > 255)
                    return api_error(ApiError::Kind::Serialize, "invalid alpn value");
                data.push_back(static_cast<char>(id.size()));
                data.append(id);
            }
        } else if (key == "no-default-alpn") {
            // This parameter is a mere flag: its data stays empty and is written with length 0.
            number = 2;
        } else if (key == "port") {
            number = 3;
            unsigned long port = 0;
            try {
                // std::stoul throws both for text that doesn't start with a number and for one too
                // large for its type. The catch turns either into an ordinary error, so no
                // exception leaves the coroutine that called in.
                port = std::stoul(value);
            } catch (...) {
                return api_error(ApiError::Kind::Serialize, "invalid port value");
            }
            if (port > 65535)
                return api_error(ApiError::Kind::Serialize, "invalid port value");
            put16(data, static_cast<std::uint16_t>(port));
        } else if (key == "ipv4hint" || key == "ipv6hint") {
            // Addresses are written back to back without a count or separator, 4 bytes each for
            // ipv4hint and 16 for ipv6hint; the parameter's length tells a reader how many there
            // are.
            number = key == "ipv4hint" ? 4 : 6;
            for (std::string_view text : split(value)) {
                boost::system::error_code ec;
                if (number == 4) {
                    auto a = asio::ip::make_address_v4(std::string(text), ec);
                    if (ec)
                        return api_error(ApiError::Kind::Serialize, "invalid ipv4hint value");
                    auto b = a.to_bytes();
                    data.append(reinterpret_cast<const char*>(b.data()), b.size());
                } else {
                    auto a = asio::ip::make_address_v6(std::string(text), ec);
                    if (ec)
                        return api_error(ApiError::Kind::Serialize, "invalid ipv6hint value");
                    auto b = a.to_bytes();
                    data.append(reinterpret_cast<const char*>(b.data()), b.size());
                }
            }
        } else {
            // An unknown key fails the whole record instead of being dropped, so the server
            // doesn't get a record that differs from the one asked for.
            return api_error(ApiError::Kind::Unsupported, fmt::format("HTTPS parameter '{}'", key));
        }
        params[number] = std::move(data);
    }
    std::string out;
    for (const auto& [number, data] : params) {
        put16(out, number);
        // The cast could cut a length above 65535, but the record data would then exceed that
        // limit as well, and wire_rdata refuses it.
        put16(out, static_cast<std::uint16_t>(data.size()));
        out += data;
    }
    return out;
}

// Serves the error text only; send decides on the numeric code.
std::string_view rcode_text(std::uint8_t rcode) {
    switch (rcode) {
        case 1:
            return "FORMERR";
        case 2:
            return "SERVFAIL";
        case 3:
            return "NXDOMAIN";
        case 4:
            return "NOTIMP";
        case 5:
            return "REFUSED";
        case 6:
            return "YXDOMAIN";
        case 7:
            return "YXRRSET";
        case 8:
            return "NXRRSET";
        case 9:
            return "NOTAUTH";
        case 10:
            return "NOTZONE";
        default:
            return "unknown";
    }
}

}  // namespace

ApiResult<std::string> wire_rdata(const StructuredRecord& record) {
    struct Visitor {
        ApiResult<std::string> operator()(const asio::ip::address_v4& a) const {
            auto b = a.to_bytes();
            return std::string(reinterpret_cast<const char*>(b.data()), b.size());
        }
        ApiResult<std::string> operator()(const asio::ip::address_v6& a) const {
            auto b = a.to_bytes();
            return std::string(reinterpret_cast<const char*>(b.data()), b.size());
        }
        ApiResult<std::string> operator()(const NameRecord& n) const { return name_wire(n.name); }
        ApiResult<std::string> operator()(const TextRecord& t) const {
            std::string out;
            std::string_view text = t.text;
            // The body runs at least once, so an empty text becomes one zero length byte instead
            // of empty record data. 300 bytes give 255 and 45, each after its length byte, 302 in
            // all.
            do {
                const std::string_view chunk = text.substr(0, 255);
                text.remove_prefix(chunk.size());
                out.push_back(static_cast<char>(chunk.size()));
                out.append(chunk);
            } while (!text.empty());
            // The length bytes count too: the longest text that fits has 65279 bytes, cut into 256
            // strings. Checking here gives a message that names TXT before the general limit below
            // applies.
            if (out.size() > 65535)
                return api_error(ApiError::Kind::Serialize, "TXT value too long");
            return out;
        }
        ApiResult<std::string> operator()(const MxRecord& mx) const {
            // The name is encoded first, so a bad one returns its error before the priority is
            // written. The fields then follow in wire order, priority before exchange.
            auto exchange = name_wire(mx.exchange);
            if (!exchange)
                return exchange;
            std::string out;
            put16(out, mx.priority);
            return out + *exchange;
        }
        ApiResult<std::string> operator()(const SrvRecord& s) const {
            auto target = name_wire(s.target);
            if (!target)
                return target;
            std::string out;
            put16(out, s.priority);
            put16(out, s.weight);
            put16(out, s.port);
            return out + *target;
        }
        ApiResult<std::string> operator()(const CaaRecord& c) const {
            std::string out(1, static_cast<char>(c.critical ? 128 : 0));
            // The tag has a length byte, while the value has none and runs to the end of the
            // record data. With the parser's tags the length is at most 9, for issuewild.
            out.push_back(static_cast<char>(c.tag.size()));
            out += c.tag;
            out += c.value;
            return out;
        }
        ApiResult<std::string> operator()(const TlsaRecord& t) const {
            std::string out;
            out.push_back(static_cast<char>(t.usage));
            out.push_back(static_cast<char>(t.selector));
            out.push_back(static_cast<char>(t.matching_type));
            out.append(t.data.begin(), t.data.end());
            return out;
        }
        ApiResult<std::string> operator()(const HttpsRecord& h) const {
            // "." stands for the root name, which is passed to the encoder as an empty name.
            auto target = name_wire(h.target == "." ? "" : h.target);
            if (!target)
                return target;
            auto params = svc_params(h);
            if (!params)
                return params;
            std::string out;
            put16(out, h.priority);
            return out + *target + *params;
        }
    };
    auto out = std::visit(Visitor{}, record.data);
    // Record data is preceded by a 16-bit length in a DNS message, so anything larger could not be
    // described.
    if (out && out->size() > 65535)
        return api_error(ApiError::Kind::Serialize, "record data too long");
    return out;
}

asio::awaitable<ApiResult<std::string>> Rfc2136Api::zone_of(const std::string& name,
                                                            const std::string& zone) const {
    // The system's resolvers may not know a zone whose primary is hidden: then the primary
    // itself is asked.
    if (dns::lower_name(zone) != dns::lower_name(name))
        co_return zone;
    dns::ResolverConfig config;
    config.servers.push_back(server_);
    config.timeout = std::chrono::seconds(5);
    auto found = co_await dns::find_zone(name, &config);
    co_return found.second;
}

asio::awaitable<ApiResult<void>> Rfc2136Api::send(std::string message) const {
    // Signing comes last, over the finished message, since a later change would invalidate the
    // signature. The MAC is kept because the answer's signature covers it too, which ties the
    // answer to this request.
    const std::string mac =
        dns::tsig_sign(message, key_, static_cast<std::uint64_t>(std::time(nullptr)));
    auto answer = co_await dns::dns_exchange(server_, transport_, std::move(message),
                                             std::chrono::seconds(10));
    if (!answer)
        co_return api_error(ApiError::Kind::Client,
                            "no answer from the RFC 2136 server: " + answer.error());
    // Verification comes before the response code is read, so an answer that fails it can't be
    // reported as success or as a missing record. The clock is read again, as the exchange may
    // have taken up to its 10 seconds.
    if (auto verified =
            dns::tsig_verify(*answer, key_, mac, static_cast<std::uint64_t>(std::time(nullptr)));
        !verified) {
        co_return api_error(ApiError::Kind::Protocol, verified.error());
    }
    auto parsed = dns::parse_message(*answer);
    if (!parsed)
        co_return api_error(ApiError::Kind::Protocol, parsed.error());
    switch (parsed->rcode) {
        case dns::rcode::no_error:
            co_return ApiResult<void>{};
        // Code 8, NXRRSET, means that the record set required by a Replace doesn't exist, which
        // callers see as NotFound.
        case 8:
            co_return api_error(ApiError::Kind::NotFound);
        // NOTAUTH and REFUSED (5) both become Unauthorized, without the server's code in a
        // message.
        case dns::rcode::notauth:
        case 5:
            co_return api_error(ApiError::Kind::Unauthorized);
        default:
            co_return api_error(ApiError::Kind::Response,
                                fmt::format("the server answered {} ({})",
                                            rcode_text(parsed->rcode), parsed->rcode));
    }
}

asio::awaitable<ApiResult<void>> Rfc2136Api::change(const ApiRecordSet& set, Mode mode) const {
    // Has to come first: the type below is taken from records.front(), which needs at least one
    // record.
    if (set.records.empty())
        co_return api_error(ApiError::Kind::Serialize, "no record to write");
    auto zone = co_await zone_of(set.name, set.zone);
    if (!zone)
        co_return tl::unexpected(zone.error());
    auto zone_wire = name_wire(*zone);
    auto owner = name_wire(set.name);
    if (!zone_wire)
        co_return tl::unexpected(zone_wire.error());
    if (!owner)
        co_return tl::unexpected(owner.error());
    dns::UpdateBuilder builder(dns::random_message_id(), *zone_wire);
    // The first record's type selects the set to require and delete, while each record is added
    // under its own type. The records of a set should therefore share one type.
    const std::uint16_t type = wire_type(set.records.front());
    // Requirement, deletion and additions travel in one message, which a server applies as a whole
    // or not at all. Resolvers thus don't meet a gap between the old set and the new one.
    if (mode == Mode::Replace) {
        builder.require_rrset(*owner, type);
        builder.delete_rrset(*owner, type);
    }
    for (const StructuredRecord& record : set.records) {
        auto rdata = wire_rdata(record);
        if (!rdata)
            co_return tl::unexpected(rdata.error());
        builder.add_record(*owner, wire_type(record), set.ttl, *rdata);
    }
    std::string message = builder.finish();
    // Measured before send adds the signature. A DNS message over TCP is limited to 65535 bytes by
    // its 16-bit length, so 5535 remain for it.
    if (message.size() > 60000)
        co_return api_error(ApiError::Kind::Serialize, "update too large");
    co_return co_await send(std::move(message));
}

// Replaces an existing set only: if none of that name and type is there, the requirement fails and
// the result is NotFound.
asio::awaitable<ApiResult<void>> Rfc2136Api::update(const ApiRecordSet& set) const {
    co_return co_await change(set, Mode::Replace);
}

// Sends additions alone, without a requirement or a deletion, so it doesn't depend on whether the
// set already exists.
asio::awaitable<ApiResult<void>> Rfc2136Api::create(const ApiRecordSet& set) const {
    co_return co_await change(set, Mode::Add);
}

asio::awaitable<ApiResult<void>> Rfc2136Api::remove(const std::string& name,
                                                    const std::string& zone,
                                                    ApiRecordType type) const {
    auto found = co_await zone_of(name, zone);
    if (!found)
        co_return tl::unexpected(found.error());
    auto zone_wire = name_wire(*found);
    auto owner = name_wire(name);
    if (!zone_wire)
        co_return tl::unexpected(zone_wire.error());
    if (!owner)
        co_return tl::unexpected(owner.error());
    dns::UpdateBuilder builder(dns::random_message_id(), *zone_wire);
    // The whole set of this name and type goes, whatever its values. With no requirement in the
    // message, a set that is already gone doesn't lead to NotFound.
    builder.delete_rrset(*owner, wire_type(type));
    co_return co_await send(builder.finish());
}

}  // namespace tarvex::dns_providers
