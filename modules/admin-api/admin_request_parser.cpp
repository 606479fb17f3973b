#include "modules/admin-api/admin_request_parser.hpp"

#include <algorithm>
#include <array>

namespace tarvex::admin_api {

namespace {

constexpr std::array<bool, 256> token_table() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c)
        table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        table[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr auto kToken = token_table();

bool is_token(unsigned char c) {
    return kToken[c];
}

// A field value's byte: visible ASCII, blank, or any byte from 0x80 (obs-text).
bool is_value_byte(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// A request target's byte: visible ASCII or obs-text, no blank.
bool is_target_byte(unsigned char c) {
    return c > 0x20 && c != 0x7f;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `name` against a lower-case `known`, in any case.
bool same_name(std::string_view name, std::string_view known) {
    if (name.size() != known.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(name[i]) != known[i])
            return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Whether the comma-separated list holds `token` (lower case), in any case.
bool list_has(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        if (same_name(item, token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The last item of a comma-separated list.
std::string_view last_item(std::string_view list) {
    const auto comma = list.rfind(',');
    return trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// A decimal length; nothing when it is not one or does not fit.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

HeadStatus parse_request_line(std::string_view line, RequestHead& head) {
    const auto method_end = line.find(' ');
    if (method_end == 0 || method_end == std::string_view::npos)
        return HeadStatus::bad;
    head.method = line.substr(0, method_end);
    for (char c : head.method) {
        if (!is_token(static_cast<unsigned char>(c)))
            return HeadStatus::bad;
    }
    line.remove_prefix(method_end + 1);
    const auto target_end = line.find(' ');
    if (target_end == 0 || target_end == std::string_view::npos)
        return HeadStatus::bad;
    head.target = line.substr(0, target_end);
    for (char c : head.target) {
        if (!is_target_byte(static_cast<unsigned char>(c)))
            return HeadStatus::bad;
    }
    const std::string_view version = line.substr(target_end + 1);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return HeadStatus::bad;
    if (version[5] == '0')
        return HeadStatus::bad;
    // The HTTP/2 connection preface reads as a "PRI" request of version 2.0: this listener
    // speaks HTTP/1 only and answers nothing else.
    if (version[5] != '1' || head.method == "PRI")
        return HeadStatus::not_http1;
    // A later minor version is answered as the highest this side speaks.
    head.version = version[7] == '0' ? 10 : 11;
    return HeadStatus::done;
}

}  // namespace

HeadStatus parse_request_head(std::string_view input, std::size_t& scanned, RequestHead& head) {
    // Empty lines before a request line are passed over.
    std::size_t start = 0;
    while (start + 1 < input.size() && input[start] == '\r' && input[start + 1] == '\n')
        start += 2;
    if (start > kMaxRequestHead)
        return HeadStatus::too_large;

    // The head ends at its first empty line; every line ends in CR LF.
    std::size_t end = std::string_view::npos;
    std::size_t at = std::max(start, scanned);
    for (;;) {
        const auto newline = input.find('\n', at);
        if (newline == std::string_view::npos)
            break;
        if (newline == 0 || input[newline - 1] != '\r')
            return HeadStatus::bad;
        if (newline >= start + 3 && input[newline - 2] == '\n') {
            end = newline + 1;
            break;
        }
        at = newline + 1;
    }
    if (end == std::string_view::npos) {
        // The last byte may be the CR of a line end whose LF is still to come.
        scanned = input.empty() ? 0 : input.size() - 1;
        if (input.size() - start > kMaxRequestHead)
            return HeadStatus::too_large;
        return HeadStatus::need_more;
    }
    scanned = 0;
    if (end - start > kMaxRequestHead)
        return HeadStatus::too_large;

    head = RequestHead{};
    head.head_size = end;
    // Lines without their CR LF; the last, empty line left out. Every LF of the head has
    // been seen to follow a CR.
    std::string_view lines = input.substr(start, end - start - 2);
    auto next_line = [&lines] {
        const auto lf = lines.find('\n');
        const std::string_view line = lines.substr(0, lf - 1);
        lines.remove_prefix(lf + 1);
        return line;
    };
    if (auto status = parse_request_line(next_line(), head); status != HeadStatus::done)
        return status;

    std::optional<std::string_view> connection;
    std::optional<std::uint64_t> length;
    std::optional<std::string_view> transfer_encoding;
    while (!lines.empty()) {
        const std::string_view line = next_line();
        const auto colon = line.find(':');
        // A line that goes on from the one before (obsolete folding), no name, or blanks
        // between the name and the colon, are refused.
        if (colon == 0 || colon == std::string_view::npos)
            return HeadStatus::bad;
        const std::string_view name = line.substr(0, colon);
        for (char c : name) {
            if (!is_token(static_cast<unsigned char>(c)))
                return HeadStatus::bad;
        }
        const std::string_view raw = line.substr(colon + 1);
        for (char c : raw) {
            if (!is_value_byte(static_cast<unsigned char>(c)))
                return HeadStatus::bad;
        }
        const std::string_view value = trim(raw);
        auto first = [&](std::optional<std::string_view>& slot) {
            if (!slot)
                slot = value;
        };
        switch (lower(name.front())) {
            case 'a':
                if (same_name(name, "authorization"))
                    first(head.authorization);
                break;
            case 'c':
                if (same_name(name, "connection")) {
                    first(connection);
                } else if (same_name(name, "content-length")) {
                    const auto parsed = parse_length(value);
                    // Lengths that disagree leave the body's end in doubt.
                    if (!parsed || (length && *length != *parsed))
                        return HeadStatus::bad;
                    length = parsed;
                }
                break;
            case 'h':
                if (same_name(name, "host")) {
                    // The Host check reads one name: with two, something in between could act
                    // on the other.
                    if (head.host)
                        return HeadStatus::bad;
                    head.host = value;
                }
                break;
            case 'o':
                if (same_name(name, "origin"))
                    first(head.origin);
                break;
            case 's':
                if (same_name(name, "sec-fetch-site"))
                    first(head.sec_fetch_site);
                break;
            case 't':
                if (same_name(name, "transfer-encoding"))
                    transfer_encoding = value;
                break;
            default:
                break;
        }
    }

    if (transfer_encoding) {
        // Both framings at once, or a coding whose end we cannot find, could make this side
        // and a proxy in front of it read different requests.
        if (length || !same_name(last_item(*transfer_encoding), "chunked"))
            return HeadStatus::bad;
        head.chunked = true;
    } else if (length) {
        if (*length > kMaxRequestBody)
            return HeadStatus::body_too_large;
        head.content_length = *length;
    }
    // HTTP/1.1 makes the Host field mandatory and a request without one malformed; only an
    // HTTP/1.0 client may leave it out.
    if (head.version >= 11 && !head.host)
        return HeadStatus::bad;
    if (head.version >= 11)
        head.keep_alive = !connection || !list_has(*connection, "close");
    else
        head.keep_alive = connection && list_has(*connection, "keep-alive");
    return HeadStatus::done;
}

ChunkedSkipper::Status ChunkedSkipper::skip(std::string_view input, std::size_t& used) {
    constexpr std::size_t kMaxSizeLine = 4096;
    std::size_t i = 0;
    auto finish = [&](Status status) {
        used = i;
        return status;
    };
    while (i < input.size()) {
        const char c = input[i];
        switch (state_) {
            case State::size: {
                int digit = -1;
                if (c >= '0' && c <= '9')
                    digit = c - '0';
                else if (c >= 'a' && c <= 'f')
                    digit = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F')
                    digit = c - 'A' + 10;
                if (digit >= 0) {
                    if (++size_digits_ > 16)
                        return finish(Status::too_large);
                    remaining_ = remaining_ * 16 + static_cast<unsigned>(digit);
                    if (remaining_ > kMaxRequestBody || total_ + remaining_ > kMaxRequestBody)
                        return finish(Status::too_large);
                    ++line_bytes_;
                    ++i;
                    break;
                }
                if (size_digits_ == 0)
                    return finish(Status::bad);
                if (c == '\r') {
                    state_ = State::size_lf;
                } else if (c == ';' || is_blank(c)) {
                    state_ = State::extension;
                } else {
                    return finish(Status::bad);
                }
                ++line_bytes_;
                ++i;
                break;
            }
            case State::extension:
                if (c == '\r') {
                    state_ = State::size_lf;
                } else if (!is_value_byte(static_cast<unsigned char>(c))) {
                    return finish(Status::bad);
                }
                if (++line_bytes_ > kMaxSizeLine)
                    return finish(Status::bad);
                ++i;
                break;
            case State::size_lf:
                if (c != '\n')
                    return finish(Status::bad);
                ++i;
                line_bytes_ = 0;
                size_digits_ = 0;
                if (remaining_ == 0) {
                    trailer_line_empty_ = true;
                    state_ = State::trailer;
                } else {
                    total_ += remaining_;
                    state_ = State::data;
                }
                break;
            case State::data: {
                const std::uint64_t take = std::min<std::uint64_t>(remaining_, input.size() - i);
                remaining_ -= take;
                i += static_cast<std::size_t>(take);
                if (remaining_ == 0)
                    state_ = State::data_cr;
                break;
            }
            case State::data_cr:
                if (c != '\r')
                    return finish(Status::bad);
                state_ = State::data_lf;
                ++i;
                break;
            case State::data_lf:
                if (c != '\n')
                    return finish(Status::bad);
                state_ = State::size;
                ++i;
                break;
            case State::trailer:
                if (c == '\r') {
                    state_ = State::trailer_lf;
                } else if (!is_value_byte(static_cast<unsigned char>(c))) {
                    return finish(Status::bad);
                } else {
                    trailer_line_empty_ = false;
                }
                if (++trailer_bytes_ > kMaxRequestHead)
                    return finish(Status::too_large);
                ++i;
                break;
            case State::trailer_lf:
                if (c != '\n')
                    return finish(Status::bad);
                ++i;
                if (trailer_line_empty_)
                    return finish(Status::done);
                trailer_line_empty_ = true;
                state_ = State::trailer;
                break;
        }
    }
    return finish(Status::need_more);
}

}  // namespace tarvex::admin_api
