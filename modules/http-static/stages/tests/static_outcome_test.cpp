#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/runtime.hpp"
#include "core/server_counters.hpp"
#include "modules/http-static/stages/static_outcome.hpp"
#include "types/http/trace_context.hpp"
#include "types/observability/observability_emitter.hpp"
#include "types/observability/observability_event.hpp"
#include "types/observability/observability_queue.hpp"

namespace tarvex::http_static {
namespace {

namespace obs = observability;

struct PrimaryThreadScope {
    explicit PrimaryThreadScope(boost::asio::io_context& io) {
        core::detail::set_current_primary_context(&io);
    }
    ~PrimaryThreadScope() { core::detail::set_current_primary_context(nullptr); }
};

// Outcome labels are literals of the stages: two of them, and one more that reads like the first
// but lies elsewhere (a series of its own, as every fixed text is told by where it lies).
constexpr std::string_view kServed = "served";
constexpr std::string_view kMissing = "not_found";
constexpr std::string_view kServedTwice = "servedserved";

http::RequestTrace trace(char id, bool sampled, bool baggage) {
    http::RequestTrace t;
    t.trace_id = std::string(32, id);
    t.span_id = std::string(16, id);
    t.sampled = sampled ? 1 : 0;
    t.tracestate = "vendor=" + std::string(1, id);
    if (baggage)
        t.baggage = "user=" + std::string(1, id);
    return t;
}

struct Request {
    std::uint16_t status;
    std::string_view outcome;
    std::optional<http::RequestTrace> trace;
};

// What the queue holds, one text per message: a gathered message as its entries ("status
// outcome xpoints=total exemplar-span-id or -"), an event as "event status outcome" and its
// exemplar context: the span id, and "+state" and "+baggage" for the texts it carries.
std::vector<std::string> drain(obs::ObservabilityQueue& queue) {
    std::vector<std::string> out;
    auto labels = [](const std::vector<obs::Attribute>& attributes) {
        std::string text;
        for (const obs::Attribute& a : attributes) {
            if (const auto* n = std::get_if<std::int64_t>(&a.value))
                text += std::to_string(*n) + " ";
            else if (const auto* f = std::get_if<obs::FixedText>(&a.value))
                text += std::string(*f) + (f->data() == kServedTwice.data() ? "@2 " : " ");
        }
        return text;
    };
    auto event_line = [&](const obs::ObservabilityEvent& event) {
        const auto* metric = event.get<obs::MetricEvent>();
        if (metric == nullptr)
            return std::string("other");
        std::string line = "event " + labels(metric->attributes);
        if (const auto& context = metric->exemplar_context) {
            line += std::string(context->span_id_view());
            if (context->tracestate)
                line += "+state";
            if (context->baggage)
                line += "+baggage";
        } else {
            line += "untraced";
        }
        return line;
    };
    while (auto message = queue.try_receive()) {
        core::server_counters().queue_length.fetch_sub(1);
        if (message->aggregate) {
            std::string line = "gathered:";
            for (const obs::MetricAggregate& entry : message->aggregate->entries)
                line += " [" + labels(entry.metric->attributes) + "x" +
                        std::to_string(entry.points) + "=" +
                        std::to_string(std::get<std::uint64_t>(entry.total)) + " " +
                        (entry.exemplar ? std::string(entry.exemplar->span_id_view()) : "-") + "]";
            out.push_back(line);
        } else if (message->batch) {
            for (const obs::ObservabilityEvent& event : message->batch->events)
                out.push_back(event_line(event));
        } else if (message->event) {
            out.push_back(event_line(*message->event));
        }
    }
    return out;
}

// Each request's outcome is counted in the series of its status and outcome, whichever came
// before it on the thread; the series' exemplar is its last request's sampled trace. A request
// whose trace carries baggage, or one off a primary thread, is an event of its own with the
// request's whole trace context (the ids, the flags and both texts).
TEST(StaticOutcome, CountsEachStatusAndOutcomeApartAndKeepsTheTraceWhereNotGathered) {
    struct Case {
        const char* what;
        bool primary;
        std::vector<Request> requests;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"gathered per series, in the order first seen",
         true,
         {{200, kServed, trace('a', true, false)},
          {404, kMissing, std::nullopt},
          {200, kServed, std::nullopt},
          {404, kServed, trace('b', false, false)},
          {200, kServedTwice.substr(0, 6), std::nullopt},
          {404, kMissing, trace('c', true, false)},
          {200, kServed, trace('d', true, false)}},
         {"gathered: [200 served x3=3 dddddddddddddddd] [404 not_found x2=2 cccccccccccccccc] "
          "[404 served x1=1 -] [200 served@2 x1=1 -]"}},
        {"a trace with baggage is an event of its own, after what was gathered before it",
         true,
         {{200, kServed, trace('a', true, false)},
          {200, kServed, trace('b', true, true)},
          {200, kServed, std::nullopt}},
         {"gathered: [200 served x1=1 aaaaaaaaaaaaaaaa]",
          "event 200 served bbbbbbbbbbbbbbbb+state+baggage", "gathered: [200 served x1=1 -]"}},
        {"off a primary thread every outcome is an event",
         false,
         {{200, kServed, trace('a', true, false)}, {404, kMissing, std::nullopt}},
         {"event 200 served aaaaaaaaaaaaaaaa+state", "event 404 not_found untraced"}},
    };
    for (const Case& c : cases) {
        auto queue = std::make_shared<obs::ObservabilityQueue>(4096);
        obs::QueueSink::Kinds kinds{false, false, true, false};
        kinds.batch_metrics = true;
        kinds.aggregate_metrics = true;
        auto sink = std::make_shared<obs::QueueSink>(
            queue, "static-outcome-test", std::make_shared<const obs::ObservabilityBlockConfig>(),
            nullptr, kinds);
        auto emitter = std::make_shared<const obs::ObservabilityEmitter>(
            std::vector<std::shared_ptr<obs::ObservabilitySink>>{sink}, std::nullopt);
        boost::asio::io_context io;
        {
            std::optional<PrimaryThreadScope> primary;
            if (c.primary)
                primary.emplace(io);
            for (const Request& r : c.requests) {
                http::HttpContext context;
                context.emitter = emitter;
                if (r.trace)
                    context.extensions.insert(http::RequestTrace(*r.trace));
                record_static_outcome(context, r.status, r.outcome);
            }
            io.run();  // the thread's window
        }
        EXPECT_EQ(drain(*queue), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace tarvex::http_static
