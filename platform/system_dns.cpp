#include "platform/system_dns.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarvex::platform {

std::vector<std::string> parse_resolv_conf(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        auto skip = [&](std::string_view& s) {
            while (!s.empty() && blank(s.front()))
                s.remove_prefix(1);
        };
        skip(line);
        if (!line.starts_with("nameserver") || line.size() == 10 || !blank(line[10]))
            continue;
        line.remove_prefix(10);
        skip(line);
        std::size_t n = 0;
        while (n < line.size() && !blank(line[n]) && line[n] != '#' && line[n] != ';')
            ++n;
        if (n > 0)
            out.emplace_back(line.substr(0, n));
    }
    return out;
}

tl::expected<std::vector<std::string>, std::string> read_system_dns_servers(
    const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return tl::unexpected(path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    if (all.size() > 1 << 20)
        all.resize(1 << 20);
    return parse_resolv_conf(all);
}

}  // namespace tarvex::platform
