/*
 * Maps codings to their names and picks the one a response gets. The name functions are plain
 * switches; coding_from_extension and negotiate_content_coding both walk coding_preference, the
 * latter comparing coding_name with the groups parsed from the client's header.
 * excluded_by_user_agent stands apart and answers from the agent and media type alone. No state is
 * kept between calls.
 */
#include "types/http/content_coding.hpp"

#include "types/http/accept_encoding.hpp"

namespace tarvex::http {

std::string_view coding_name(Coding coding) noexcept {
    switch (coding) {
        case Coding::Zstd:
            return "zstd";
        case Coding::Br:
            return "br";
        case Coding::Gzip:
            return "gzip";
        case Coding::Deflate:
            return "deflate";
        case Coding::Identity:
            break;
    }
    return "identity";
}

std::string_view coding_extension(Coding coding) noexcept {
    switch (coding) {
        case Coding::Zstd:
            return "zst";
        case Coding::Br:
            return "br";
        case Coding::Gzip:
            return "gz";
        case Coding::Deflate:
            return "deflate";
        case Coding::Identity:
            break;
    }
    return "";
}

std::string_view coding_etag_suffix(Coding coding) noexcept {
    switch (coding) {
        case Coding::Zstd:
            return "-zstd";
        case Coding::Br:
            return "-br";
        case Coding::Gzip:
            return "-gzip";
        case Coding::Deflate:
            return "-deflate";
        case Coding::Identity:
            break;
    }
    return "";
}

std::optional<Coding> coding_from_extension(std::string_view extension) noexcept {
    for (Coding coding : coding_preference) {
        if (coding != Coding::Identity && coding_extension(coding) == extension)
            return coding;
    }
    return std::nullopt;
}

Coding negotiate_content_coding(std::optional<std::string_view> accept_encoding) noexcept {
    if (!accept_encoding)
        return Coding::Identity;
    if (*accept_encoding == "*")
        return Coding::Zstd;
    // Splitting the value can allocate, and an exception leaving this noexcept function would end
    // the process.
    try {
        auto groups = parse_accept_encoding(*accept_encoding);
        if (!groups)
            return Coding::Identity;
        for (const AcceptEncodingGroup& group : *groups) {
            // Written as a negation so that a weight that is not a number is passed over as well.
            if (!(group.weight > 0))
                continue;  // q=0: not acceptable
            for (Coding c : coding_preference) {
                if (group.contains(coding_name(c)))
                    return c;
            }
        }
    } catch (...) {
        // Out of memory while splitting the value: send the body as it is.
    }
    return Coding::Identity;
}

bool excluded_by_user_agent(std::optional<std::string_view> user_agent,
                            std::optional<std::string_view> media_type) noexcept {
    if (!user_agent)
        return false;
    const std::string_view agent = *user_agent;
    const bool html = media_type && *media_type == "text/html";
    constexpr std::string_view mozilla4 = "Mozilla/4.";
    if (agent.size() >= 10 && agent.substr(0, mozilla4.size()) == mozilla4) {
        // Has to come before the tests below: an agent that starts with "Mozilla/4.0 (" and holds
        // " MSIE " would otherwise reach the last return of this block and get no coded HTML.
        if (agent.find(" MSIE ") != std::string_view::npos)
            return false;
        // The prefix takes indexes 0 to 9, so the minor version starts at 10: "Mozilla/4.08" has 0
        // and 8 there and is excluded for every media type, while "Mozilla/4.7" falls through to
        // the HTML rule.
        if (agent.size() >= 12 && agent[10] == '0' &&
            (agent[11] == '6' || agent[11] == '7' || agent[11] == '8'))
            return true;
        return html;
    }
    return html && agent.size() >= 4 && agent.substr(0, 4) == "w3m/";
}

}  // namespace tarvex::http
