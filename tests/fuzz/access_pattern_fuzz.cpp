// Access patterns come from configuration files: any text must parse into tokens that render
// without a crash, and a rendered line never holds a control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/logformat-text/access_pattern.hpp"
#include "modules/logformat-text/text_formatters.hpp"
#include "types/observability/tests/access_log_fixture.hpp"
#include "types/observability/tests/config_fixture.hpp"

using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view pattern(reinterpret_cast<const char*>(data), size);
    auto tokens = logformat_text::parse_access_pattern(pattern);
    using Kind = logformat_text::AccessPatternToken::Kind;
    for (const auto& token : tokens) {
        if (token.kind == Kind::Literal && token.text.empty())
            std::abort();
        if (token.kind == Kind::Field && token.text.empty())
            std::abort();
    }
    // Text without "%" is one literal, as written.
    if (pattern.find('%') == std::string_view::npos &&
        !(tokens.empty() ? pattern.empty() : tokens.size() == 1 && tokens[0].text == pattern))
        std::abort();

    static auto record = observability::testing::sample_access_entry();
    observability::ObservabilityBlockConfig config{observability::testing::block(
        {{"access_pattern",
          {observability::testing::entry({observability::testing::str(std::string(pattern))})}}})};
    observability::LogFormatContext context;
    context.record = record.get();
    context.block = &config;
    if (!logformat_text::TextAccessLogFormatter().format(context) || !context.output)
        std::abort();
    for (unsigned char c : *context.output)
        if (c < 0x20 || c == 0x7F)
            std::abort();
    return 0;
}
