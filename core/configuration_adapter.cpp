#include "core/configuration_adapter.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::core {

namespace {

// Length of the Unicode white-space character that starts at `s[i]`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    if (c == 0xc2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xa0))
        return 2;
    if (i + 2 >= s.size())
        return 0;
    const unsigned b1 = byte(i + 1), b2 = byte(i + 2);
    const unsigned cp = ((c & 0x0fu) << 12) | ((b1 & 0x3fu) << 6) | (b2 & 0x3fu);
    if ((c & 0xf0) != 0xe0 || (b1 & 0xc0) != 0x80 || (b2 & 0xc0) != 0x80)
        return 0;
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? 3 : 0;
}

std::string_view trim_white_space(std::string_view s) {
    for (;;) {
        if (s.empty())
            return s;
        const std::size_t n = white_space_at(s, 0);
        if (n == 0)
            break;
        s.remove_prefix(n);
    }
    for (;;) {
        if (s.empty())
            return s;
        std::size_t n = 0;
        // A white-space character ends the text in 1, 2 or 3 bytes.
        for (std::size_t len = 1; len <= 3 && len <= s.size() && n == 0; ++len) {
            if (white_space_at(s, s.size() - len) == len)
                n = len;
        }
        if (n == 0)
            break;
        s.remove_suffix(n);
    }
    return s;
}

}  // namespace

AdapterParameters parse_adapter_parameters(std::string_view text) {
    AdapterParameters out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(';', start);
        const std::string_view piece = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            out.insert_or_assign(std::string(trim_white_space(piece.substr(0, eq))),
                                 std::string(trim_white_space(piece.substr(eq + 1))));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

bool watch_enabled(const AdapterParameters& parameters) {
    auto it = parameters.find("watch");
    return it != parameters.end() && (it->second == "1" || it->second == "true");
}

std::string format_content_hash(std::uint64_t hash) {
    return fmt::format("{:016x}", hash);
}

boost::asio::awaitable<Result<void>> NoopConfigurationWatcher::changed() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    // Only cancellation (a shutdown or reload that won the wait) ends this.
    for (;;) {
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec)
            co_return make_error("Configuration watch cancelled");
    }
}

}  // namespace tarvex::core
