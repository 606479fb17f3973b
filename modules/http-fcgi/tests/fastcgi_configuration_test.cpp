#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "modules/http-fcgi/util/fastcgi_configuration.hpp"

namespace tarvex::http_fcgi {
namespace {

using V = core::ServerConfigurationValue;

core::ServerConfigurationDirectiveEntry entry_of(std::vector<V> args) {
    core::ServerConfigurationDirectiveEntry entry;
    entry.args = std::move(args);
    return entry;
}

// Whether an entry's extensions hold the two that have index files is settled when the entry is
// read, by the extensions as configured (any case), for both directives.
TEST(FastCgiConfiguration, IndexKindsFromTheExtensions) {
    struct Case {
        bool php_directive;
        std::vector<const char*> extensions;  // none: an entry without a block
        bool php;
        bool cgi;
    };
    const Case cases[] = {
        {true, {}, true, false},
        {true, {".cgi"}, true, false},  // fcgi_php reads no extensions
        {false, {".php"}, true, false},
        {false, {".PHP", ".Cgi"}, true, true},
        {false, {".cgi"}, false, true},
        {false, {".php5", ".cgis", "php"}, false, false},
    };
    const http::HttpContext context;
    for (const Case& c : cases) {
        auto entry = entry_of({V::string("tcp://127.0.0.1:9000")});
        if (!c.extensions.empty()) {
            core::ServerConfigurationBlock block;
            auto& list = block.directives_mut()["extension"];
            for (const char* extension : c.extensions)
                list.push_back(entry_of({V::string(extension)}));
            block.directives_mut()["pass"] = {entry_of({V::boolean(false)})};
            entry.children = std::move(block);
        }
        const auto parsed = parse_fastcgi_entry(entry, c.php_directive, context);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->has_php, c.php) << c.extensions.size();
        EXPECT_EQ(parsed->has_cgi, c.cgi) << c.extensions.size();
        EXPECT_EQ(parsed->has_php, parsed->extensions.contains(".php"));
        EXPECT_EQ(parsed->has_cgi, parsed->extensions.contains(".cgi"));
    }
}

}  // namespace
}  // namespace tarvex::http_fcgi
