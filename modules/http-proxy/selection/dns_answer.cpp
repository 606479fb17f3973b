#include "modules/http-proxy/selection/dns_answer.hpp"

#include <algorithm>
#include <array>

namespace tarvex::http_proxy::selection {

namespace {

class Reader {
  public:
    explicit Reader(std::string_view m) : m_(m) {}
    bool u8(std::uint8_t& v) {
        if (at_ + 1 > m_.size())
            return false;
        v = static_cast<std::uint8_t>(m_[at_++]);
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (at_ + 2 > m_.size())
            return false;
        v = static_cast<std::uint16_t>((byte(at_) << 8) | byte(at_ + 1));
        at_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (at_ + 4 > m_.size())
            return false;
        v = (std::uint32_t{byte(at_)} << 24) | (std::uint32_t{byte(at_ + 1)} << 16) |
            (std::uint32_t{byte(at_ + 2)} << 8) | byte(at_ + 3);
        at_ += 4;
        return true;
    }
    // A possibly compressed name; `out` gets its labels joined by dots.
    bool name(std::string* out) {
        std::size_t pos = at_;
        bool jumped = false;
        int jumps = 0;
        std::size_t total = 0;
        for (;;) {
            if (pos >= m_.size())
                return false;
            const std::uint8_t len = byte(pos);
            if ((len & 0xC0) == 0xC0) {
                if (pos + 1 >= m_.size() || ++jumps > 64)
                    return false;
                const std::size_t target = ((len & 0x3F) << 8) | byte(pos + 1);
                if (!jumped)
                    at_ = pos + 2;
                jumped = true;
                if (target >= pos)  // pointers go backwards only: no loops
                    return false;
                pos = target;
                continue;
            }
            if ((len & 0xC0) != 0)
                return false;
            if (len == 0) {
                if (!jumped)
                    at_ = pos + 1;
                return true;
            }
            if (pos + 1 + len > m_.size())
                return false;
            total += len + 1;
            if (total > 255)
                return false;
            if (out) {
                if (!out->empty())
                    out->push_back('.');
                out->append(m_.substr(pos + 1, len));
            }
            pos += 1 + len;
        }
    }
    bool skip(std::size_t n) {
        if (at_ + n > m_.size())
            return false;
        at_ += n;
        return true;
    }
    std::size_t at() const { return at_; }
    std::string_view bytes(std::size_t from, std::size_t n) const { return m_.substr(from, n); }

  private:
    std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(m_[i]); }
    std::string_view m_;
    std::size_t at_ = 0;
};

tl::unexpected<std::string> bad(const char* what) {
    return tl::unexpected(std::string("malformed DNS response: ") + what);
}

}  // namespace

tl::expected<DnsAnswer, std::string> parse_dns_answer(std::string_view m) {
    if (m.size() > max_dns_message)
        return bad("too long");
    Reader r(m);
    std::uint16_t id, flags, qd, an, ns, ar;
    if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
        return bad("short header");
    if ((flags & 0x8000) == 0)
        return bad("not a response");
    DnsAnswer answer;
    answer.rcode = static_cast<std::uint8_t>(flags & 0x0F);
    for (std::uint16_t i = 0; i < qd; ++i) {
        if (!r.name(nullptr) || !r.skip(4))
            return bad("question");
    }
    const std::uint32_t sections = std::uint32_t{an} + ns;
    for (std::uint32_t i = 0; i < sections; ++i) {
        std::uint16_t type, cls, rdlength;
        std::uint32_t ttl;
        if (!r.name(nullptr) || !r.u16(type) || !r.u16(cls) || !r.u32(ttl) || !r.u16(rdlength))
            return bad("record");
        // A TTL with the top bit set counts as zero.
        if (ttl > 0x7FFFFFFF)
            ttl = 0;
        const std::size_t start = r.at();
        if (!r.skip(rdlength))
            return bad("record data");
        if (cls != 1)
            continue;
        const bool in_answer = i < an;
        Reader data(m);
        data.skip(start);
        if (in_answer && type == 1) {
            if (rdlength != 4)
                return bad("A record");
            std::array<unsigned char, 4> bytes;
            std::copy_n(m.data() + start, 4, bytes.begin());
            answer.records.push_back(
                {1, ttl, boost::asio::ip::address(boost::asio::ip::address_v4(bytes))});
        } else if (in_answer && type == 28) {
            if (rdlength != 16)
                return bad("AAAA record");
            std::array<unsigned char, 16> bytes;
            std::copy_n(m.data() + start, 16, bytes.begin());
            answer.records.push_back(
                {28, ttl, boost::asio::ip::address(boost::asio::ip::address_v6(bytes))});
        } else if (in_answer && type == 33) {
            SrvRecord srv;
            if (rdlength < 7 || !data.u16(srv.priority) || !data.u16(srv.weight) ||
                !data.u16(srv.port) || !data.name(&srv.target) || data.at() != start + rdlength)
                return bad("SRV record");
            answer.records.push_back({33, ttl, std::move(srv)});
        } else if (!in_answer && type == 6) {
            // SOA: two names, then serial, refresh, retry, expire and minimum.
            std::uint32_t serial, refresh, retry, expire, minimum;
            if (!data.name(nullptr) || !data.name(nullptr) || !data.u32(serial) ||
                !data.u32(refresh) || !data.u32(retry) || !data.u32(expire) || !data.u32(minimum) ||
                data.at() > start + rdlength)
                return bad("SOA record");
            if (minimum > 0x7FFFFFFF)
                minimum = 0;
            answer.negative_ttl = std::min(ttl, minimum);
        }
    }
    return answer;
}

}  // namespace tarvex::http_proxy::selection
