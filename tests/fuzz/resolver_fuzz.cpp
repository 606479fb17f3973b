// A configuration in the native language (before the first NUL byte) builds a port's resolver
// tree; the bytes after it are requests (host, path, method lines) resolved against it, with
// and without an error status. Nothing may crash, whatever the blocks and requests look like.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/http-server/config/resolver.hpp"
#include "tarvexconf/parser.hpp"
#include "tarvexconf/translation.hpp"
#include "types/http/http_context.hpp"

using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Without a NUL, find gives npos, so substr takes the whole input as configuration and the
    // request list is empty.
    const std::size_t nul = input.find('\0');
    std::string_view text = input.substr(0, nul);
    std::string_view requests = nul == std::string_view::npos ? "" : input.substr(nul + 1);

    auto doc = tarvexconf::parse_document(text);
    if (!doc) {
        return 0;
    }
    std::vector<tarvexconf::LoadedStatement> statements;
    // The statements are moved out of the parsed document, which is not read again after this
    // loop.
    for (auto& statement : doc->statements) {
        statements.push_back({"fuzz.conf", std::move(statement)});
    }
    auto config = tarvexconf::translate_configuration(statements);
    if (!config) {
        return 0;
    }
    auto http = config->ports.find("http");
    if (http == config->ports.end()) {
        return 0;
    }
    for (const auto& entry : http->second) {
        auto tree = http_server::assemble_resolver_tree(entry.hosts, config->global_config);
        // Skipping comes before any line is taken, so the requests stay for the next entry whose
        // tree can be built.
        if (!tree) {
            continue;
        }
        std::vector<std::string_view> lines;
        // Each tree takes up to 30 lines and the next continues from there: of 35 lines, the first
        // tree gets 30 and the second 5. An empty line still counts as a field, but a final line
        // break adds none.
        while (!requests.empty() && lines.size() < 30) {
            const std::size_t eol = requests.find('\n');
            lines.push_back(requests.substr(0, eol));
            requests = eol == std::string_view::npos ? "" : requests.substr(eol + 1);
        }
        // Pads the last group so that lines[i + 2] below stays in range: 4 lines become 6. As 30
        // is a multiple of 3, a full batch needs no padding.
        while (lines.size() % 3 != 0) {
            lines.push_back("/");
        }
        const auto local = boost::asio::ip::make_address("::ffff:127.0.0.1");
        for (std::size_t i = 0; i < lines.size(); i += 3) {
            http::HttpContext context;
            context.request.emplace();
            context.request->method = std::string(lines[i + 2]);
            auto uri = http::Uri::parse(lines[i + 1]);
            // A path that does not parse leaves the request's uri as constructed, while both
            // lookups still get the raw path line.
            if (uri) {
                context.request->uri = std::move(*uri);
            }
            (void)http_server::resolve_configuration(*tree, std::nullopt, lines[i], lines[i + 1],
                                                     context);
            (void)http_server::resolve_error_configuration(*tree, local, lines[i], lines[i + 1],
                                                           404, context);
        }
    }
    return 0;
}
