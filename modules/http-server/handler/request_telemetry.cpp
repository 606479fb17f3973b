/*
 * Produces the numbered keys of spans and turns failed requests into log records. A span key joins
 * a kind to a decimal number, which each thread draws from its own block of a shared atomic
 * sequence, while error-pipeline keys take theirs one by one from a second sequence. For failures,
 * `request_error_attributes` builds the attribute list that `log_request_error` can send to the
 * emitter's sinks, and `journal_request_failure` writes to the process log when the emitter wants
 * no logs.
 */
#include "modules/http-server/handler/request_telemetry.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <iterator>

#include "core/logger.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/uri.hpp"

namespace tarvex::http_server {

namespace obs = observability;

namespace {
std::atomic<std::uint64_t> span_key_sequence{1};
std::atomic<std::uint64_t> error_pipeline_sequence{1};

// The result is a view into the caller's `digits` and lives only as long as that buffer. Twenty
// characters hold the largest 64-bit value, so `ec` needs no check.
std::string_view to_digits(std::uint64_t n, char (&digits)[20]) {
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), n);
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// A kind too long for the key to lie inline: no kind the server names.
obs::SpanKey long_key(std::string_view kind, std::string_view digits) {
    obs::SpanKey key(kind);
    key.append(":").append(digits);
    return key;
}

// Every request thread takes its numbers from the process-wide sequence a block at a time, so
// that the threads do not write one shared cache line for every key; numbers stay unique in the
// process. The number's decimal text is kept beside it and counted up in place.
constexpr std::uint64_t kSpanKeyBlock = 1024;

// `next == end` means the block is used up; a new thread starts that way, so its first key takes a
// block before `digits` is read.
struct SpanKeyNumbers {
    std::uint64_t next = 0;
    std::uint64_t end = 0;  // one past the thread's block
    char digits[20];
    std::size_t size = 0;  // the digits of `next`, at the end of `digits`

    std::string_view text() const { return std::string_view(digits + sizeof digits - size, size); }
    void take_block() {
        // Relaxed order is enough: the atomic add alone keeps blocks disjoint. From the initial 1,
        // the first caller gets 1 to 1024 and leaves 1025 for the next.
        next = span_key_sequence.fetch_add(kSpanKeyBlock, std::memory_order_relaxed);
        end = next + kSpanKeyBlock;
        char written[20];
        const auto [stop, ec] = std::to_chars(std::begin(written), std::end(written), next);
        size = static_cast<std::size_t>(stop - written);
        // The text is aligned to the end of the buffer, so a number that gains a digit grows to
        // the left and nothing has to be shifted.
        std::memcpy(digits + sizeof digits - size, written, size);
    }
    // Adds one to the text from its last digit, carrying over nines: "199" becomes "190", "100",
    // then "200". Needs the text of a taken block, as `size` must not be 0.
    void advance() {
        ++next;
        char* p = digits + sizeof digits;
        while (true) {
            --p;
            if (*p != '9') {
                ++*p;
                return;
            }
            *p = '0';
            // The first digit was a nine too and is now '0': "999" has become "000", and the '1'
            // put before it gives "1000".
            if (p == digits + sizeof digits - size) {
                // All nines: one digit more. Numbers of 20 digits are never reached.
                *--p = '1';
                ++size;
                return;
            }
        }
    }
};
thread_local SpanKeyNumbers span_key_numbers;
}  // namespace

obs::SpanKey next_span_key(std::string_view kind) {
    SpanKeyNumbers& numbers = span_key_numbers;
    if (numbers.next == numbers.end)
        numbers.take_block();
    const std::string_view digits = numbers.text();
    // The 1 counts the separator: a 7-byte kind with number 1025 needs 12 bytes.
    obs::SpanKey key = kind.size() + 1 + digits.size() <= obs::SpanKey::kInline
                           ? obs::SpanKey::numbered(kind, digits)
                           : long_key(kind, digits);
    numbers.advance();  // `digits` is a view of the number counted up here
    return key;
}

obs::SpanKey next_error_pipeline_span_key() {
    char digits[20];
    return obs::SpanKey::numbered(
        "error-pipeline",
        to_digits(error_pipeline_sequence.fetch_add(1, std::memory_order_relaxed), digits));
}

// Emptying the block makes the calling thread's next key draw from the restarted sequence.
// `span_key_numbers` is per thread, so other threads first use up the blocks they hold.
void restart_span_key_sequences(std::uint64_t next) {
    span_key_sequence.store(next, std::memory_order_relaxed);
    error_pipeline_sequence.store(next, std::memory_order_relaxed);
    span_key_numbers.next = span_key_numbers.end = 0;
}

std::vector<observability::Attribute> request_error_attributes(
    observability::FixedText error_type, std::optional<std::string_view> error_message,
    const std::optional<http::SocketAddress>& local_address,
    const std::optional<http::SocketAddress>& remote_address,
    std::optional<std::string_view> local_endpoint) {
    std::vector<observability::Attribute> attributes;
    // Seven is the most that can be added: the type, the message, two for each address and one for
    // the local endpoint.
    attributes.reserve(7);
    attributes.push_back({"error.type", error_type});
    if (error_message) {
        attributes.push_back({"error.message", std::string(*error_message)});
    }
    if (remote_address) {
        attributes.push_back({"client.address", http::format_ip(remote_address->ip)});
        attributes.push_back({"client.port", static_cast<std::int64_t>(remote_address->port)});
    }
    if (local_address) {
        attributes.push_back({"server.address", http::format_ip(local_address->ip)});
        attributes.push_back({"server.port", static_cast<std::int64_t>(local_address->port)});
    }
    if (local_endpoint) {
        std::string text;
        if (http::is_valid_utf8(*local_endpoint)) {
            text.assign(*local_endpoint);
        } else {
            // Names of local ends are bytes; records carry text.
            for (unsigned char c : *local_endpoint) {
                // Reached only when the whole text is not valid UTF-8. Each byte from 0x80 up then
                // becomes one U+FFFD, even within a well-formed sequence: the bytes 61 C3 A9 FF
                // give "a" and three replacement characters.
                if (c < 0x80) {
                    text.push_back(static_cast<char>(c));
                } else {
                    text.append("\xEF\xBF\xBD");
                }
            }
        }
        attributes.push_back({"server.address", std::move(text)});
    }
    return attributes;
}

void log_request_error(const observability::ObservabilityEmitter& emitter, std::string message,
                       std::optional<http::TraceContext> trace,
                       std::vector<observability::Attribute> attributes) {
    // Without sinks the event is not built at all.
    if (emitter.sinks().empty()) {
        return;
    }
    observability::LogEvent event;
    event.level = observability::log_level::Error;
    event.message = std::move(message);
    event.summary = request_error_summary;
    event.attributes = std::move(attributes);
    event.trace_context = std::move(trace);
    event.target = request_log_target;
    observability::emit_event(emitter, std::move(event));
}

void journal_request_failure(const observability::ObservabilityEmitter& emitter,
                             std::string_view message) {
    if (emitter.wants_logs() || !core::log_enabled(core::LogLevel::Warn)) {
        return;
    }
    core::log_message(core::LogLevel::Warn, message);
}

// Gives none both for a null `trace` and for one that `make_trace_context` yields no context for,
// so callers need not check first.
std::optional<http::TraceContext> trace_context_of(const http::RequestTrace* trace) {
    if (trace == nullptr) {
        return std::nullopt;
    }
    auto context = http::make_trace_context(*trace);
    if (!context) {
        return std::nullopt;
    }
    return std::move(*context);
}

}  // namespace tarvex::http_server
