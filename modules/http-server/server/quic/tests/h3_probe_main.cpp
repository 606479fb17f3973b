// tarvex-h3-probe [--ocsp] PORT SERVER_NAME [--body TEXT] REQUEST...: sends every REQUEST on
// one HTTP/3 connection to 127.0.0.1:PORT and prints one line per request: the status (or "-"),
// the code the server reset the stream with (or "-"), and the body in hexadecimal (or "-"). A
// REQUEST is its fields, one "name: value" per line, sent exactly so, pseudo-header fields
// included. With --body, the one REQUEST carries TEXT as its body. With --ocsp first, a line
// "ocsp HEX" (or "ocsp -") with the OCSP response the server stapled comes before them. For the
// black-box tests: requests no packaged HTTP/3 client can make.
//
// tarvex-h3-probe PORT SERVER_NAME --reset-flood COUNT REQUEST: opens up to COUNT streams with
// REQUEST on one connection within ten seconds, cancelling each as soon as its head is out, and
// prints "opened N close CODE" (CODE "-" while the connection stays open). --stop-flood does
// the same, cancelling each with STOP_SENDING alone.
//
// --abandon TEXT in place of --body TEXT leaves the stream open after the body and gives the
// upload up (RESET_STREAM) 300 ms later, still waiting for an answer.
//
// With --empty N MODE right after SERVER_NAME (and --pad), N streams that carry no request come
// before the requests: each reset at once (MODE "reset"), ended at once, empty ("fin"), or
// given a frame of a reserved type first, then reset ("reserved") or ended ("reserved-fin").
//
// With --uni N right after SERVER_NAME (after --empty), N unidirectional streams of a reserved
// type, each ended at once, come before the client's control and QPACK streams.
//
// With --rebind right after SERVER_NAME (after --empty and --uni), the requests after the first go
// out once the first is answered, from a new local port.
//
// With --pad N right after SERVER_NAME, every request carries one more field, x-pad, whose value
// is N bytes long. With --trailer FIELDS there (one "name: value" per line), the body of --body
// is followed by that trailer section. With --vanish there, the client leaves without closing
// the connection, as one whose network went away. With --json there, each response is one line
// of JSON instead: {"status", "reset", "stopped", "body", "headers", "interim"}, fields as [name,
// value] pairs, every byte of a value outside printable ASCII as a \u00XX escape, and interim the
// informational answers as {"status", "headers"}; stopped is whether the server had the client
// stop sending the body of --abandon before the client gave it up.
//
// tarvex-h3-probe PORT SERVER_NAME --partial-head SECONDS: opens a request stream, sends the start
// of a HEADERS frame and nothing more, keeps the connection alive with PINGs and prints
// "reset CODE close CODE after MS" (CODE "-" for what did not happen) once the server reset the
// stream or closed the connection, or SECONDS have passed.
//
// tarvex-h3-probe PORT SERVER_NAME --hold COUNT SECONDS REQUEST: opens COUNT connections, one
// after another, each with REQUEST answered on it, keeps them all alive with PINGs for SECONDS
// and prints "held N of COUNT", N the connections the server still kept open then.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modules/http-server/server/quic/tests/h3_test_client.hpp"

using tarvex::http_server::testing::H3Fields;

namespace {

std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", static_cast<char>(c));
        else if (c < 0x20 || c >= 0x7f)
            out += fmt::format("\\u{:04x}", c);
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string json_fields(const H3Fields& fields) {
    std::vector<std::string> pairs;
    for (const auto& [name, value] : fields)
        pairs.push_back(fmt::format("[{},{}]", json_text(name), json_text(value)));
    return fmt::format("[{}]", fmt::join(pairs, ","));
}

// Options that stand right after SERVER_NAME and take no value: each is taken out of argv.
bool take_flag(int& argc, char**& argv, std::string_view flag) {
    if (argc <= 3 || std::string_view(argv[3]) != flag)
        return false;
    argv[3] = argv[2];
    argv[2] = argv[1];
    argv[1] = argv[0];
    --argc;
    ++argv;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool show_ocsp = argc > 1 && std::string_view(argv[1]) == "--ocsp";
    if (show_ocsp) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s [--ocsp] PORT SERVER_NAME REQUEST...\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "invalid port '%s'\n", argv[1]);
        return 2;
    }
    // --pad N (after SERVER_NAME, before the other options): every request carries one more
    // field, x-pad, with a value of N bytes, larger than a command line can hold.
    std::size_t pad = 0;
    if (argc > 4 && std::string_view(argv[3]) == "--pad") {
        pad = static_cast<std::size_t>(std::atoll(argv[4]));
        argv[4] = argv[2];
        argv[3] = argv[1];
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    namespace testing = tarvex::http_server::testing;
    // --empty N MODE (after SERVER_NAME and --pad): before the requests, N streams that carry
    // none, each given up as MODE says.
    std::size_t empty = 0;
    testing::EmptyStream empty_kind = testing::EmptyStream::Reset;
    if (argc > 5 && std::string_view(argv[3]) == "--empty") {
        empty = static_cast<std::size_t>(std::atoll(argv[4]));
        const std::string_view mode = argv[5];
        empty_kind = mode == "fin"            ? testing::EmptyStream::Fin
                     : mode == "reserved"     ? testing::EmptyStream::ReservedReset
                     : mode == "reserved-fin" ? testing::EmptyStream::ReservedFin
                                              : testing::EmptyStream::Reset;
        argv[5] = argv[2];
        argv[4] = argv[1];
        argv[3] = argv[0];
        argc -= 3;
        argv += 3;
    }
    // --uni N (after --empty): unidirectional streams of a reserved type before the client's own.
    std::size_t reserved_uni = 0;
    if (argc > 4 && std::string_view(argv[3]) == "--uni") {
        reserved_uni = static_cast<std::size_t>(std::atoll(argv[4]));
        argv[4] = argv[2];
        argv[3] = argv[1];
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    const bool rebind = take_flag(argc, argv, "--rebind");
    const bool vanish = take_flag(argc, argv, "--vanish");
    const bool json = take_flag(argc, argv, "--json");
    if (argc == 5 && std::string_view(argv[3]) == "--partial-head") {
        auto r = testing::h3_partial_head(static_cast<std::uint16_t>(port), argv[2],
                                          std::chrono::seconds(std::atoi(argv[4])));
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message().c_str());
            return 1;
        }
        auto code = [](const std::optional<std::uint64_t>& c) {
            return c ? std::to_string(*c) : std::string("-");
        };
        std::printf("reset %s close %s after %lld\n", code(r->reset_code).c_str(),
                    code(r->close_code).c_str(), static_cast<long long>(r->after.count()));
        return 0;
    }
    if (argc == 7 && std::string_view(argv[3]) == "--hold") {
        H3Fields request;
        std::string_view rest = argv[6];
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const std::size_t sep = line.find(": ", 1);
            if (sep == std::string_view::npos) {
                std::fprintf(stderr, "field without ': '\n");
                return 2;
            }
            request.emplace_back(std::string(line.substr(0, sep)),
                                 std::string(line.substr(sep + 2)));
        }
        const std::size_t count = static_cast<std::size_t>(std::atoll(argv[4]));
        auto r = testing::h3_hold_connections(static_cast<std::uint16_t>(port), argv[2], request,
                                              count, std::chrono::seconds(std::atoi(argv[5])));
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message().c_str());
            return 1;
        }
        std::printf("held %zu of %zu\n", *r, count);
        return 0;
    }
    H3Fields trailers;
    if (argc > 4 && std::string_view(argv[3]) == "--trailer") {
        std::string_view rest = argv[4];
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const std::size_t sep = line.find(": ");
            if (sep == std::string_view::npos) {
                std::fprintf(stderr, "trailer field without ': '\n");
                return 2;
            }
            trailers.emplace_back(std::string(line.substr(0, sep)),
                                  std::string(line.substr(sep + 2)));
        }
        argv[4] = argv[2];
        argv[3] = argv[1];
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    std::optional<std::string> upload;
    std::size_t flood = 0;
    int first = 3;
    bool stop_only = false;
    if (std::string_view(argv[3]) == "--stop-flood") {
        argv[3] = const_cast<char*>("--reset-flood");
        stop_only = true;
    }
    if (std::string_view(argv[3]) == "--reset-flood") {
        if (argc != 6) {
            std::fprintf(stderr, "--reset-flood takes one count and one request\n");
            return 2;
        }
        flood = static_cast<std::size_t>(std::atoi(argv[4]));
        first = 5;
    }
    bool abandon = false;
    if (std::string_view(argv[3]) == "--abandon") {
        argv[3] = const_cast<char*>("--body");
        abandon = true;
    }
    if (std::string_view(argv[3]) == "--body") {
        if (argc != 6) {
            std::fprintf(stderr, "--body takes one text and one request\n");
            return 2;
        }
        upload = argv[4];
        first = 5;
    }
    std::vector<H3Fields> requests;
    for (int i = first; i < argc; ++i) {
        H3Fields fields;
        std::string_view rest = argv[i];
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // A pseudo-header name starts with a colon; the separator is the first ": " after it.
            const std::size_t sep = line.find(": ", 1);
            if (sep == std::string_view::npos) {
                std::fprintf(stderr, "field without ': ' in request %d\n", i - first + 1);
                return 2;
            }
            fields.emplace_back(std::string(line.substr(0, sep)),
                                std::string(line.substr(sep + 2)));
        }
        if (pad > 0)
            fields.emplace_back("x-pad", std::string(pad, 'a'));
        requests.push_back(std::move(fields));
    }
    if (flood > 0) {
        auto r = testing::h3_reset_flood(static_cast<std::uint16_t>(port), argv[2], requests.at(0),
                                         flood, std::chrono::seconds(10), stop_only);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().message().c_str());
            return 1;
        }
        std::printf("opened %zu close %s\n", r->opened,
                    r->close_code ? std::to_string(*r->close_code).c_str() : "-");
        return 0;
    }
    std::optional<std::string> stapled;
    tarvex::Result<std::vector<testing::H3ClientResponse>> responses =
        upload ? (abandon ? testing::h3_abandoned_upload(
                                static_cast<std::uint16_t>(port), argv[2], requests.at(0), *upload,
                                std::chrono::milliseconds(300), std::chrono::seconds(10))
                          : testing::h3_upload(static_cast<std::uint16_t>(port), argv[2],
                                               requests.at(0), *upload, std::chrono::seconds(10),
                                               trailers))
                     .map([](testing::H3ClientResponse r) {
                         return std::vector<testing::H3ClientResponse>{std::move(r)};
                     })
               : testing::h3_exchange(static_cast<std::uint16_t>(port), argv[2], requests,
                                      std::chrono::seconds(10), &stapled, vanish, empty, empty_kind,
                                      rebind, reserved_uni);
    if (!responses) {
        std::fprintf(stderr, "%s\n", responses.error().message().c_str());
        return 1;
    }
    if (show_ocsp) {
        std::string hex;
        for (unsigned char c : stapled.value_or(std::string()))
            hex += fmt::format("{:02x}", c);
        std::printf("ocsp %s\n", hex.empty() ? "-" : hex.c_str());
    }
    for (const auto& r : *responses) {
        if (json) {
            std::vector<std::string> interim;
            for (const auto& i : r.interim)
                interim.push_back(fmt::format(R"({{"status":{},"headers":{}}})", i.status,
                                              json_fields(i.headers)));
            std::printf(R"({"status":%s,"reset":%s,"stopped":%s,"body":%s,"headers":%s,)"
                        R"("interim":[%s]})"
                        "\n",
                        r.status ? std::to_string(*r.status).c_str() : "null",
                        r.reset_code ? std::to_string(*r.reset_code).c_str() : "null",
                        r.upload_stopped ? "true" : "false", json_text(r.body).c_str(),
                        json_fields(r.headers).c_str(),
                        fmt::format("{}", fmt::join(interim, ",")).c_str());
            continue;
        }
        std::string body;
        for (unsigned char c : r.body)
            body += fmt::format("{:02x}", c);
        std::printf("%s %s %s\n", r.status ? std::to_string(*r.status).c_str() : "-",
                    r.reset_code ? std::to_string(*r.reset_code).c_str() : "-",
                    body.empty() ? "-" : body.c_str());
    }
    return 0;
}
