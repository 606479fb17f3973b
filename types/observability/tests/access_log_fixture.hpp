/*
 * Stores named values and replays them to a visitor as typed calls, so a test can drive code that
 * reads access-log entries without a real request behind it. Tests fill the entry through chained
 * add() calls or by setting its public members, and the overridden getters then expose that state
 * unchanged. The helper at the end returns a ready-filled entry that a test can still extend.
 */
#pragma once

// An access-log record built by hand for tests: its fields are visited in the order given.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "types/observability/http_access_log_entry.hpp"

namespace tarvex::observability::testing {

class FakeAccessLogEntry final : public HttpAccessLogEntry {
  public:
    using Value = std::variant<std::string, std::uint64_t, double, bool>;
    // A vector of pairs rather than a map: insertion order is kept, and a name added twice is
    // visited twice.
    std::vector<std::pair<std::string, Value>> fields;
    std::optional<TraceContext> trace;
    std::shared_ptr<const LogFieldMap> log_field_map;
    SharedControlPlaneMetadata metadata;

    FakeAccessLogEntry& add(std::string name, Value value) {
        fields.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    std::string_view kind() const override { return "http"; }
    void visit(AccessLogFieldVisitor& visitor) const override {
        for (const auto& [name, value] : fields) {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    // The final branch takes whatever is left, which is bool today; a new
                    // alternative in Value needs its own branch before it.
                    if constexpr (std::is_same_v<T, std::string>)
                        visitor.record_str(name, v);
                    else if constexpr (std::is_same_v<T, std::uint64_t>)
                        visitor.record_u64(name, v);
                    else if constexpr (std::is_same_v<T, double>)
                        visitor.record_f64(name, v);
                    else
                        visitor.record_bool(name, v);
                },
                value);
        }
    }
    // Null when no trace is set, otherwise a pointer into this entry, so it must not outlive the
    // entry or a reset of trace.
    const TraceContext* trace_context() const override { return trace ? &*trace : nullptr; }
    std::optional<std::chrono::system_clock::time_point> timestamp() const override {
        return std::nullopt;
    }
    const SharedControlPlaneMetadata& control_plane_metadata() const override { return metadata; }
    std::shared_ptr<const LogFieldMap> log_fields() const override { return log_field_map; }
};

// The fields of a GET / answered with 200, in the order request handling visits them.
inline std::shared_ptr<FakeAccessLogEntry> sample_access_entry() {
    auto e = std::make_shared<FakeAccessLogEntry>();
    // The explicit types select the variant alternative: a bare 200 is an int, which converts to
    // no single alternative and would not compile. The "timestamp" added here is an ordinary text
    // field, and timestamp() still returns nullopt.
    e->add("path", std::string("/a"))
        .add("path_and_query", std::string("/a?b=1"))
        .add("method", std::string("GET"))
        .add("version", std::string("HTTP/1.1"))
        .add("scheme", std::string("http"))
        .add("client_ip", std::string("127.0.0.1"))
        .add("client_port", std::uint64_t{50000})
        .add("auth_user", std::string("-"))
        .add("status", std::uint64_t{200})
        .add("content_length", std::uint64_t{5})
        .add("duration_secs", 2.0)
        .add("timestamp", std::string("07/Mar/2025:09:05:01 +0100"))
        .add("header_host", std::string("h.test"))
        .add("header_user_agent", std::string("agent/1"))
        .add("res_header_content_type", std::string("text/html"));
    return e;
}

}  // namespace tarvex::observability::testing
