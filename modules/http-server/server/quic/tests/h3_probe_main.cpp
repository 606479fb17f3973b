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
// With --pad N right after SERVER_NAME, every request carries one more field, x-pad, whose value
// is N bytes long. With --trailer FIELDS there (one "name: value" per line), the body of --body
// is followed by that trailer section.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "modules/http-server/server/quic/tests/h3_test_client.hpp"

using tarvex::http_server::testing::H3Fields;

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
    namespace testing = tarvex::http_server::testing;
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
                                      std::chrono::seconds(10), &stapled);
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
        std::string body;
        for (unsigned char c : r.body)
            body += fmt::format("{:02x}", c);
        std::printf("%s %s %s\n", r.status ? std::to_string(*r.status).c_str() : "-",
                    r.reset_code ? std::to_string(*r.reset_code).c_str() : "-",
                    body.empty() ? "-" : body.c_str());
    }
    return 0;
}
