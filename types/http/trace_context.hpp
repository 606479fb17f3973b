#pragma once

// W3C trace context: the request's trace identity as request handling stores it, the fixed-size
// form modules work with, and the traceparent header that carries it between servers.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http {

struct HttpContext;

// A text of at most N characters held in place: an id needs no heap block of its own, and
// copying or moving one copies a few words. Reads as a std::string_view.
template <std::size_t N>
class IdText {
    static_assert(N < 256);

  public:
    IdText() noexcept = default;
    // Throws std::length_error for a text longer than N characters.
    template <typename T>
    requires(std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, IdText>)
        IdText(const T& text) {
        assign(text);
    }

    void assign(std::string_view text) {
        if (text.size() > N) {
            throw std::length_error("id text longer than its room");
        }
        std::char_traits<char>::copy(data_.data(), text.data(), text.size());
        size_ = static_cast<std::uint8_t>(text.size());
    }

    std::string_view view() const noexcept { return {data_.data(), size_}; }
    operator std::string_view() const noexcept { return view(); }
    const char* data() const noexcept { return data_.data(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const char* begin() const noexcept { return data_.data(); }
    const char* end() const noexcept { return data_.data() + size_; }

    friend bool operator==(const IdText& a, std::string_view b) noexcept { return a.view() == b; }

  private:
    std::array<char, N> data_{};
    std::uint8_t size_ = 0;
};

// A request's trace identity in text form, as request handling keeps it in the context's
// extensions. Ids are lower-case hexadecimal, 32 and 16 characters long.
struct RequestTrace {
    IdText<32> trace_id;
    IdText<16> span_id;
    std::optional<std::string> baggage;     // the incoming baggage value, unchanged
    std::optional<std::string> tracestate;  // the incoming tracestate value
    std::uint8_t sampled = 0;               // 0 or 1

    bool operator==(const RequestTrace&) const = default;
};

struct TraceContext {
    std::array<char, 32> trace_id{};
    std::array<char, 16> span_id{};
    std::optional<std::string> baggage;
    std::optional<std::string> tracestate;
    std::uint8_t flags = 0;  // bit 0: sampled

    std::string_view trace_id_view() const noexcept { return {trace_id.data(), trace_id.size()}; }
    std::string_view span_id_view() const noexcept { return {span_id.data(), span_id.size()}; }
    bool sampled() const noexcept { return (flags & 1) != 0; }

    bool operator==(const TraceContext&) const = default;
};

// Copies a stored identity into the fixed-size form; fails with "trace_id must be 32 hex chars"
// or "span_id must be 16 hex chars" when an id has the wrong length.
Result<TraceContext> make_trace_context(const RequestTrace& trace);

// The request's trace context when the context holds a trace identity.
std::optional<TraceContext> get_request_trace_context(const HttpContext& context);

// A traceparent value that was accepted: ids in lower case, the flags byte as sent.
struct Traceparent {
    std::array<char, 32> trace_id{};
    std::array<char, 16> span_id{};
    std::uint8_t flags = 0;

    std::string_view trace_id_view() const noexcept { return {trace_id.data(), trace_id.size()}; }
    std::string_view span_id_view() const noexcept { return {span_id.data(), span_id.size()}; }
    bool operator==(const Traceparent&) const = default;
};

// Reads an incoming traceparent value: visible ASCII and tab only; trimmed; exactly four parts
// separated by "-"; a trace id of 32 and a span id of 16 hexadecimal digits (either case, not
// all zero); two flag characters read as a hexadecimal number. The version part is not read,
// so later versions with the same layout are understood.
Result<Traceparent> parse_traceparent(std::string_view value);

// "00-{trace_id}-{span_id}-{flags as two lower-case hex digits}".
std::string format_traceparent(std::string_view trace_id, std::string_view span_id,
                               std::uint8_t flags);
inline std::string format_traceparent(const TraceContext& context) {
    return format_traceparent(context.trace_id_view(), context.span_id_view(), context.flags);
}

// The longest traceparent value write_traceparent makes.
inline constexpr std::size_t traceparent_room = 3 + 32 + 1 + 16 + 3;
// The traceparent value of the trace, as format_traceparent makes it, written into `out` (room
// for traceparent_room bytes); its length, or 0 when an id holds a byte a field value may not.
std::size_t write_traceparent(char* out, const RequestTrace& trace) noexcept;

// Writes the trace context into the headers of a request the server sends on (upstream,
// gateway): removes every traceparent, tracestate and baggage line first, then sets each of
// them that the trace has and whose value may be written (no control byte other than tab).
void inject_trace_context(HeaderMap& headers, const RequestTrace& trace);
// The same for headers known to hold no traceparent, tracestate or baggage line: nothing is
// looked for or removed.
void append_trace_context(HeaderMap& headers, const RequestTrace& trace);

}  // namespace tarvex::http
