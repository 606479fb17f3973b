#include "modules/observability-otlp/access_log_visitor.hpp"

#include <charconv>
#include <limits>

#include "modules/observability-otlp/otlp_wire.hpp"

namespace tarvex::otlp {

namespace {

std::optional<std::int64_t> parse_signed(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text == "-")
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::int64_t clamp_to_signed(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

struct Rename {
    std::string_view field;
    std::string_view key;
};

constexpr Rename kTextNames[] = {
    {"path", "url.path"},
    {"path_and_query", "url.full"},
    {"method", "http.request.method"},
    {"scheme", "url.scheme"},
    {"version", "network.protocol.version"},
    {"client_ip_canonical", "client.address"},
    {"server_ip_canonical", "server.address"},
    {"auth_user", "user.name"},
};

constexpr Rename kNumberNames[] = {
    {"status", "http.response.status_code"},
    {"content_length", "http.response.body.size"},
    {"client_port", "client.port"},
    {"server_port", "server.port"},
};

}  // namespace

std::string_view OtlpAccessLogVisitor::other_name(std::string_view name, bool text_field) {
    if (name.find('.') != std::string_view::npos)
        return name;
    name_.clear();
    if (text_field && name.starts_with("header_"))
        name_.append("http.request.header.").append(name.substr(7));
    else if (text_field && name.starts_with("res_header_"))
        name_.append("http.response.header.").append(name.substr(11));
    else
        name_.append("tarvex.custom.").append(name);
    return name_;
}

void OtlpAccessLogVisitor::emit(std::string_view key, OtlpValue&& value) {
    if (out_)
        wire::put_attribute(*out_, field_, key, value);
    else
        attributes_.push_back({std::string(key), std::move(value)});
}

void OtlpAccessLogVisitor::emit_text(std::string_view key, std::string_view value) {
    if (out_)
        wire::put_string_attribute(*out_, field_, key, value);
    else
        attributes_.push_back({std::string(key), std::string(value)});
}

void OtlpAccessLogVisitor::emit_int(std::string_view key, std::int64_t value) {
    emit(key, value);
}

void OtlpAccessLogVisitor::record_str(std::string_view name, std::string_view value) {
    // Header fields are most of the calls, and no field of the tables below starts like one:
    // they are settled first, their key written in two pieces instead of being put together.
    if (name.size() > 7 && (name[0] == 'h' || name[0] == 'r')) {
        std::string_view prefix;
        std::size_t skip = 0;
        if (name.starts_with("header_")) {
            prefix = "http.request.header.";
            skip = 7;
        } else if (name.starts_with("res_header_")) {
            prefix = "http.response.header.";
            skip = 11;
        }
        if (skip != 0 && name.find('.') == std::string_view::npos) {
            if (out_)
                wire::put_string_attribute(*out_, field_, prefix, name.substr(skip), value);
            else
                emit_text(other_name(name, true), value);
            return;
        }
    }
    for (const auto& r : kTextNames)
        if (r.field == name) {
            emit_text(r.key, value);
            return;
        }
    if (name == "content_length") {
        if (auto n = parse_signed(value))
            emit_int("http.response.body.size", *n);
        return;
    }
    if (name == "span_id" || name == "trace_id" || name == "timestamp" || name == "client_ip" ||
        name == "server_ip")
        return;
    emit_text(other_name(name, true), value);
}

void OtlpAccessLogVisitor::record_u64(std::string_view name, std::uint64_t value) {
    for (const auto& r : kNumberNames)
        if (r.field == name) {
            emit_int(r.key, clamp_to_signed(value));
            return;
        }
    emit_int(other_name(name, false), clamp_to_signed(value));
}

void OtlpAccessLogVisitor::record_f64(std::string_view name, double value) {
    if (name == "duration_secs") {
        emit("http.server.request.duration", value);
        return;
    }
    emit(other_name(name, false), value);
}

void OtlpAccessLogVisitor::record_bool(std::string_view name, bool value) {
    emit(other_name(name, false), value);
}

}  // namespace tarvex::otlp
