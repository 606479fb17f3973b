// No value under a secret-marked directive, inside a `users` block, after a credential header
// name or in a URL's password ever appears in the administration API's /config output. The
// input drives a small generator of configuration blocks; every value it puts where it must be
// hidden carries a marker that the output must not contain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/admin-api/json_body.hpp"
#include "modules/admin-api/redaction.hpp"

using namespace tarvex;
using namespace tarvex::admin_api;

namespace {

// Being in this list does not make a name secret: is_sensitive_name decides that. The case
// variants matter because generate compares with lowercase "users" exactly, so "Users" gets no
// special treatment there.
constexpr std::string_view kNames[] = {
    "root",          "listen",          "auth_token", "tls",
    "cert",          "private_key",     "Password",   "client_SECRET",
    "ticket_keys",   "users",           "bearer",     "htpasswd",
    "note",          "request_header",  "eab",        "credential_file",
    "ask_auth",      "service_account", "Users",      "upstream",
    "authorization", "api_key"};
constexpr std::string_view kHeaders[] = {"Authorization", "cookie", "X-API-KEY",
                                         "Proxy-Authorization", "X-Other"};

// An exhausted reader keeps returning 0, which gives a nested block zero directives, so input of
// any length ends in a finite block.
struct Reader {
    std::string_view data;
    unsigned byte() {
        if (data.empty())
            return 0;
        auto b = static_cast<unsigned char>(data.front());
        data.remove_prefix(1);
        return b;
    }
};

// The number keeps markers distinct, as in "HIDDEN0Z" and "HIDDEN1Z", while the final check needs
// only their common prefix.
std::string marker(unsigned n) {
    return "HIDDEN" + std::to_string(n) + "Z";
}

// Secrecy is inherited: once `hidden` is true, it stays true for every block below. The counter is
// passed by reference so that numbering continues across the recursion.
core::ServerConfigurationBlock generate(Reader& in, int depth, bool hidden, unsigned& counter) {
    core::ServerConfigurationBlock block;
    unsigned directives = in.byte() % 5;
    for (unsigned d = 0; d < directives; ++d) {
        std::string_view name = kNames[in.byte() % std::size(kNames)];
        const bool secret = hidden || is_sensitive_name(name);
        // A name drawn twice reaches the same list, so its entries accumulate. The recursion fills
        // a block of its own and leaves this reference valid.
        auto& entries = block.directives_mut()[std::string(name)];
        unsigned count = 1 + in.byte() % 2;
        for (unsigned e = 0; e < count; ++e) {
            core::ServerConfigurationDirectiveEntry entry;
            unsigned kind = in.byte() % 4;
            if (kind == 0) {
                entry.args.push_back(core::ServerConfigurationValue::string(
                    std::string(kHeaders[in.byte() % std::size(kHeaders)])));
                // The header name itself stays unmarked; only the value after it must be hidden,
                // even under a directive that is not secret.
                const bool credential = is_credential_header(entry.args[0].as_string()->c_str());
                entry.args.push_back(core::ServerConfigurationValue::string(
                    secret || credential ? marker(counter++) : "shown"));
            } else if (kind == 1) {
                // The password is marked whatever the directive, since a URL's password must be
                // hidden everywhere.
                entry.args.push_back(core::ServerConfigurationValue::string(
                    "https://user:" + marker(counter++) + "@host/x"));
            } else if (kind == 2) {
                entry.args.push_back(core::ServerConfigurationValue::interpolated(
                    {core::InterpolationPart::literal(secret ? marker(counter++) : "lit"),
                     core::InterpolationPart::variable("env.HOME")}));
            } else {
                entry.args.push_back(
                    core::ServerConfigurationValue::string(secret ? marker(counter++) : "plain"));
            }
            // Depths 0 to 3 give at most four levels, and at depth 3 no byte is consumed here.
            // Being inside `users` hides the children, while the entry's own arguments above
            // depend on `secret` alone.
            if (depth < 3 && in.byte() % 2 == 1)
                entry.children = generate(in, depth + 1, secret || name == "users", counter);
            entries.push_back(std::move(entry));
        }
    }
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{std::string_view(reinterpret_cast<const char*>(data), size)};
    unsigned counter = 0;
    core::ServerConfigurationBlock block = generate(in, 0, false, counter);
    const std::string out = sorted_json(redact_configuration_block(block, false));
    if (out.find("HIDDEN") != std::string::npos)
        std::abort();
    // Interpolations are shown unresolved: the environment's value never appears.
    const char* home = std::getenv("HOME");
    // A one-character home such as "/" is skipped because it would match the slashes of the
    // generated URLs.
    if (home != nullptr && std::string_view(home).size() > 1 && out.find(home) != std::string::npos)
        std::abort();
    return 0;
}
