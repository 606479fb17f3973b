// OTLP/JSON response bodies come from the receiver: any bytes give a reply or an error, never a
// crash, and a body the reader accepts is one JSON object nested at most 128 deep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "modules/observability-otlp/transport/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace transport = tarvex::otlp::transport;
    std::string_view body(reinterpret_cast<const char*>(data), size);
    for (auto signal :
         {transport::Signal::Logs, transport::Signal::Metrics, transport::Signal::Traces}) {
        auto reply = transport::parse_json_response(signal, body);
        if (!reply)
            continue;
        boost::json::parse_options options;
        options.max_depth = 128;
        boost::json::error_code ec;
        auto value = boost::json::parse(body, ec, {}, options);
        if (ec || !value.is_object())
            std::abort();
    }
    return 0;
}
