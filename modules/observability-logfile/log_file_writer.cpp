/*
 * Turns queued access-log and application records into text lines and appends them to files
 * through a LogFileTable. A pass of run() takes messages off the queue; take() first looks for a
 * reopen request, then lets handle() write the line, then releases the message. handle() resolves
 * the file path from the message's block before it formats, so a record without a usable path
 * costs no formatting. Lines may wait in the table's buffers until the periodic flush or the flush
 * at the end of run(). The table and the reused line buffer have no lock, so one thread has to do
 * all of this.
 */
#include "modules/observability-logfile/log_file_writer.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/server_counters.hpp"
#include "modules/observability-logfile/log_path.hpp"
#include "platform/log_reopen.hpp"
#include "types/observability/log_formatter.hpp"
#include "types/observability/observability_blocks.hpp"
#include "types/observability/observability_event.hpp"

namespace tarvex::logfile {

namespace obs = observability;

namespace {

// Refused paths are reported once per process: the values come from clients, which may send
// them on every request.
core::OnceFlag refused_path_reported;

// Looks only at the first entry of the directive and its first argument; a missing directive, or
// one without arguments, gives null. The pointer refers into the block, so it must not outlive it.
const core::ServerConfigurationValue* first_argument(const core::ServerConfigurationBlock& block,
                                                     std::string_view directive) {
    const auto* entries = block.find(directive);
    if (entries == nullptr || entries->empty() || entries->front().args.empty())
        return nullptr;
    return &entries->front().args.front();
}

// An argument that is not a number counts as absent, the same as a missing directive.
std::optional<std::int64_t> first_integer(const core::ServerConfigurationBlock& block,
                                          std::string_view directive) {
    const auto* value = first_argument(block, directive);
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    return *value->as_number();
}

// A size of 0 or less is dropped, which keeps the rule that max_size is at least 1 when present,
// while a keep of 0 is a valid setting. So size 0 with keep 3 gives a rotation holding only keep,
// and size 0 alone gives no rotation at all.
std::optional<LogRotation> rotation_of(const core::ServerConfigurationBlock& block,
                                       std::string_view size_directive,
                                       std::string_view keep_directive) {
    LogRotation rotation;
    if (auto size = first_integer(block, size_directive); size && *size > 0)
        rotation.max_size = static_cast<std::uint64_t>(*size);
    if (auto keep = first_integer(block, keep_directive); keep && *keep >= 0)
        rotation.keep = static_cast<std::uint64_t>(*keep);
    if (!rotation.max_size && !rotation.keep)
        return std::nullopt;
    return rotation;
}

// The record attributes a path reads: "accesslog." and the field name, kept only for the names
// the path asks for.
class AccessLogAttributeCollector final : public obs::AccessLogFieldVisitor {
  public:
    // The 10 here and in lookup() is the length of "accesslog.", so a variable accesslog.status is
    // stored as "status". The names are fixed before the record is visited, because store() drops
    // every field that is not listed here.
    explicit AccessLogAttributeCollector(const core::ServerConfigurationValue& argument) {
        if (const auto* parts = argument.as_interpolated())
            for (const auto& part : *parts)
                if (part.kind == core::InterpolationPart::Kind::Variable &&
                    part.text.starts_with("accesslog."))
                    wanted_.push_back({part.text.substr(10), std::nullopt});
    }

    void record_str(std::string_view name, std::string_view value) override {
        store(name, [&] { return std::string(value); });
    }
    void record_u64(std::string_view name, std::uint64_t value) override {
        store(name, [&] { return std::to_string(value); });
    }
    void record_f64(std::string_view name, double value) override {
        store(name, [&] {
            std::string out;
            obs::append_shortest_float(out, value);
            return out;
        });
    }
    void record_bool(std::string_view name, bool value) override {
        store(name, [&] { return std::string(value ? "true" : "false"); });
    }

    // An attribute the record never reported is still empty here, so the caller sees it as missing
    // and resolve_log_path() leaves the variable's text in the path.
    std::optional<std::string> lookup(std::string_view name) const {
        if (!name.starts_with("accesslog."))
            return std::nullopt;
        name.remove_prefix(10);
        for (const auto& [field, value] : wanted_)
            if (field == name)
                return value;
        return std::nullopt;
    }

  private:
    // Takes a callable instead of a string so that a field the path does not use is never
    // converted or copied. A name used twice in the path has two entries, and both are filled.
    template <typename F>
    void store(std::string_view name, F&& text) {
        for (auto& [field, value] : wanted_)
            if (field == name)
                value = text();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> wanted_;
};

// Floats use the same shortest form as the access-log collector, so a number reads alike in both
// kinds of path.
std::string attribute_text(const obs::AttributeValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, obs::FixedText>) {
                // The bool branch below must stay ahead of the final one: std::to_string would
                // turn true into "1" instead of "true".
                return std::string(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                std::string out;
                obs::append_shortest_float(out, v);
                return out;
            } else {
                return std::to_string(v);
            }
        },
        value);
}

// Strips "log." and looks the rest up, so log.target asks for "target". The checks run from the
// record's own fields to its attributes to the trace context, and the last match wins: an
// attribute named "level" hides the record's level.
std::optional<std::string> log_attribute(const obs::LogEvent& record, std::string_view name) {
    if (!name.starts_with("log."))
        return std::nullopt;
    std::string_view key = name.substr(4);
    std::optional<std::string> found;
    // Later entries replace earlier ones of the same name, in this order.
    if (key == "level")
        found = std::string(obs::log_level_text(record.level));
    if (key == "target")
        found = std::string(record.target);
    if (key == "message")
        found = record.message;
    if (key == "summary")
        found = std::string(record.summary.view());
    for (const auto& attribute : record.attributes)
        if (attribute.name == key)
            found = attribute_text(attribute.value);
    // An id that is not valid UTF-8 is passed over, which leaves an attribute of the same name, if
    // there is one, as the result.
    if (record.trace_context) {
        if (key == "trace_id" && obs::is_valid_utf8(record.trace_context->trace_id_view()))
            found = std::string(record.trace_context->trace_id_view());
        if (key == "span_id" && obs::is_valid_utf8(record.trace_context->span_id_view()))
            found = std::string(record.trace_context->span_id_view());
    }
    return found;
}

// Resolves the path; a refused one counts as a dropped event and is reported once.
std::optional<std::string> record_path(const core::ServerConfigurationValue& argument,
                                       const RecordAttributeLookup& lookup) {
    ResolvedLogPath resolved = resolve_log_path(argument, lookup);
    switch (resolved.outcome) {
        case ResolvedLogPath::Outcome::Path:
            return std::move(resolved.path);
        case ResolvedLogPath::Outcome::NoPath:
            return std::nullopt;
        case ResolvedLogPath::Outcome::Refused:
            // Counted for every refused record, although the message below appears once.
            core::server_counters().events_dropped.fetch_add(1, std::memory_order_relaxed);
            // Checked first so that a disabled error level neither pays for the formatting nor
            // uses up the one report.
            if (core::log_enabled(core::LogLevel::Error))
                core::log_once(refused_path_reported, core::LogLevel::Error,
                               fmt::format("Log record dropped: the values it puts into the log "
                                           "file path would change its directories ({})",
                                           resolved.path));
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Starting from the current request count means that only reopen requests made after construction
// have an effect; no file is open yet for earlier ones.
LogFileWriter::LogFileWriter(std::shared_ptr<obs::ObservabilityQueue> queue,
                             std::shared_ptr<core::CancellationToken> token,
                             core::TypedRegistriesHandle registries,
                             std::shared_ptr<LogFileSystem> fs)
    : queue_(std::move(queue)),
      token_(std::move(token)),
      registries_(std::move(registries)),
      table_(std::move(fs)),
      reopen_requests_seen_(platform::log_reopen_requests()) {}

// Called for each failed tick, with the time of that tick. With a flush failing every 100 ms, the
// first failure is reported at once and the count restarts; the following ones only add up, until
// about 60 s later one message covers roughly 600 failures. The count includes the failure being
// reported.
void LogFileWriter::flush_failed(const Error& error, std::chrono::steady_clock::time_point now) {
    ++flush_failures_;
    if (flush_failure_reported_ && now - *flush_failure_reported_ < kOpenFailureReminder)
        return;
    if (core::log_enabled(core::LogLevel::Error)) {
        if (!flush_failure_reported_) {
            core::log_message(core::LogLevel::Error,
                              "Failed to flush log files: " + error.message());
        } else {
            core::log_message(
                core::LogLevel::Error,
                fmt::format(
                    "Failed to flush log files: {} (still failing; {} flushes failed "
                    "since {} s ago)",
                    error.message(), flush_failures_,
                    std::chrono::duration_cast<std::chrono::seconds>(now - *flush_failure_reported_)
                        .count()));
        }
    }
    // Reset even when error logging is off, so the count and the time always describe the same
    // span.
    flush_failures_ = 0;
    flush_failure_reported_ = now;
}

// Compares counts, so several requests between two looks cause a single reopen. The count
// remembered is the one read before reopening; a request that arrives during the reopen therefore
// still differs at the next look.
void LogFileWriter::reopen_when_requested() {
    std::uint64_t requests = platform::log_reopen_requests();
    if (requests == reopen_requests_seen_)
        return;
    reopen_requests_seen_ = requests;
    table_.reopen_log_files();
}

// Writes at most one record to its file. Each early return drops the record without a line:
// missing parts, no path directive in the block, no usable path, or no text from the formatter.
// The message is only read here, because take() still has to release it.
void LogFileWriter::handle(const obs::ObservabilityMessage& message) {
    if (!message.event || !message.block || !registries_)
        return;
    const core::ServerConfigurationBlock& block = message.block->block;

    if (const auto* access = message.event->get<obs::AccessLogEvent>()) {
        if (!access->entry)
            return;
        const obs::HttpAccessLogEntry& record = *access->entry;
        const core::ServerConfigurationValue* argument = first_argument(block, "access_log");
        if (argument == nullptr)
            return;
        std::optional<std::string> path;
        // Visiting the record is needed only when the path uses its attributes. A path that is
        // fixed or built from environment variables gets no lookup at all, which
        // resolve_log_path() accepts.
        if (reads_record_attributes(*argument)) {
            AccessLogAttributeCollector attributes(*argument);
            record.visit(attributes);
            path = record_path(*argument,
                               [&](std::string_view name) { return attributes.lookup(name); });
        } else {
            path = record_path(*argument, nullptr);
        }
        if (!path)
            return;
        bool carries_log_fields = false;
        auto text =
            obs::format_access_record(*registries_, obs::chosen_format_name(block, "format"),
                                      record, *message.block, &carries_log_fields);
        // Checked before the table is touched, so a record without text does not open or create a
        // file.
        if (!text || text->empty())
            return;
        // Clearing the member string instead of building a new one lets its storage serve the next
        // record.
        std::string& line = line_;
        line.clear();
        // The order of the tests matters: when the format already carries the log fields,
        // append_log_fields() must not run, or they would appear twice. When the record cannot
        // supply them, they are formatted from the message's control plane instead. Either way
        // they go in front of the text.
        if (!carries_log_fields && !record.append_log_fields(line))
            line += obs::format_log_fields(message.control_plane.get());
        line += *text;
        line += '\n';
        (void)table_.write_log_line(
            *path, rotation_of(block, "access_log_rotate_size", "access_log_rotate_keep"), line);
        return;
    }

    if (const auto* log = message.event->get<obs::LogEvent>()) {
        const core::ServerConfigurationValue* argument = first_argument(block, "error_log");
        if (argument == nullptr)
            return;
        std::optional<std::string> path = record_path(
            *argument, [&](std::string_view name) { return log_attribute(*log, name); });
        if (!path)
            return;
        auto text = obs::format_application_record(
            *registries_, obs::chosen_format_name(block, "error_format"), *log, *message.block);
        if (!text || text->empty())
            return;
        std::string& line = line_;
        line.clear();
        // Indents continuation lines by two spaces, so that a multi-line message stays
        // recognisable as one record: "a", line feed, "b" is written as "a", line feed, two
        // spaces, "b", and the closing line feed.
        for (char c : *text) {
            line += c;
            if (c == '\n')
                line += "  ";
        }
        line += '\n';
        (void)table_.write_log_line(
            *path, rotation_of(block, "error_log_rotate_size", "error_log_rotate_keep"), line);
    }
}

// Takes one message off the queue: its line goes into the table's buffer, and the message goes
// back to the thread that built it.
void LogFileWriter::take(observability::ObservabilityMessage&& message) {
    // Must come before handle(), so that a record taken after a reopen request goes to the newly
    // opened file and not to the renamed one.
    reopen_when_requested();
    handle(message);
    // Moves the message away, so nothing may read it after this.
    released_.release(std::move(message));
}

// Unlike the loop in run(), this one does not stop for a tick but goes on until the queue is
// empty. The flush has to come last, since the table's destructor closes files without writing
// their buffers.
void LogFileWriter::drain_and_flush() {
    std::int64_t taken = 0;
    while (auto message = queue_->try_receive()) {
        take(std::move(*message));
        ++taken;
    }
    core::server_counters().queue_length.fetch_sub(taken, std::memory_order_relaxed);
    released_.flush();
    (void)table_.flush_log_files();
}

void LogFileWriter::run() {
    using clock = std::chrono::steady_clock;
    // Already due, so the first pass flushes at once and sets the 100 ms grid from here.
    clock::time_point next_tick = clock::now();
    for (;;) {
        // Also looked at here: a reopen while no records come in lets the renamed file go.
        reopen_when_requested();
        if (token_->is_cancelled()) {
            // What was queued before the end still belongs in the files.
            drain_and_flush();
            return;
        }
        // Everything queued so far, then the flush when it is due.
        // queue_length is shared by every thread that queues events: one update per pass.
        std::int64_t taken = 0;
        // The clock is looked at after the 64th, 128th and each further 64th record. Leaving the
        // loop when the tick is due keeps a steady stream of records from putting off the flush;
        // the rest stays queued for the next pass.
        while (auto message = queue_->try_receive()) {
            take(std::move(*message));
            // The clock is read every so often only: a pass is a few microseconds.
            if ((++taken & 63) == 0 && clock::now() >= next_tick)
                break;
        }
        const bool took = taken > 0;
        if (took)
            core::server_counters().queue_length.fetch_sub(taken, std::memory_order_relaxed);
        clock::time_point now = clock::now();
        // With a tick due at 1000 ms and reached at 1250 ms, there is one flush and the next tick
        // becomes 1300 ms. The jump back to the top looks at the token again before more records
        // are taken.
        if (now >= next_tick) {
            released_.flush();
            if (auto flushed = table_.flush_log_files(); !flushed)
                flush_failed(flushed.error(), now);
            // Ticks missed while busy are not made up: the next one is the next point of the
            // grid.
            while (next_tick <= now)
                next_tick += kFlushPeriod;
            continue;
        }
        // Rounded up, because a remainder below one millisecond would otherwise become a wait of 0
        // and the loop would spin until the tick.
        auto until_tick = std::chrono::ceil<std::chrono::milliseconds>(next_tick - now);
        if (took) {
            // Busy: look again shortly instead of asking to be woken, so that the threads that
            // emit records never pay for waking this one.
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kBusyPoll, until_tick));
            continue;
        }
        // Idle: wait to be woken by the next record, or for the tick.
        released_.flush();
        // The wait is bounded by the tick, so an idle writer still notices a cancellation or a
        // reopen request within about one flush period. A closed queue ends the loop only once it
        // is empty, so records queued before the closing are still written.
        if (auto message = queue_->receive_for(until_tick)) {
            core::server_counters().queue_length.fetch_sub(1, std::memory_order_relaxed);
            take(std::move(*message));
        } else if (queue_->closed() && queue_->size() == 0) {
            (void)table_.flush_log_files();
            return;
        }
    }
}

}  // namespace tarvex::logfile
