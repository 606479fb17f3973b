#include "modules/observability-otlp/pipeline/pipelines.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/prefetch.hpp"
#include "core/server_counters.hpp"
#include "modules/observability-otlp/otlp_wire.hpp"

namespace tarvex::otlp {

namespace {

void count_dropped(std::uint64_t n) {
    core::server_counters().events_dropped.fetch_add(n, std::memory_order_relaxed);
}

enum class Woken : std::uint8_t { Stop, Tick, Wake };

template <typename Buffer>
boost::asio::awaitable<Woken> wait_any(core::CancellationToken& stop, PeriodicTimer& timer,
                                       Buffer* buffer) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (stop.is_cancelled())
        co_return Woken::Stop;
    auto stopped = stop.wait();
    auto ticked = timer.tick();
    if (!buffer) {
        auto race = std::move(stopped) || std::move(ticked);
        auto r = co_await std::move(race);
        co_return r.index() == 0 ? Woken::Stop : Woken::Tick;
    }
    auto woken = buffer->wait();
    auto race = std::move(stopped) || std::move(ticked) || std::move(woken);
    auto r = co_await std::move(race);
    co_return r.index() == 0 ? Woken::Stop : r.index() == 1 ? Woken::Tick : Woken::Wake;
}

// The wait of a batch pipeline, as one wait on its buffer's wake-up: the interval's timer and
// the stop raise that wake-up too, so a wait costs no race of three coroutines (and no turn of
// the event loop for the cancelled losers of that race). When several are ready, the stop
// comes first, then the tick.
template <typename Buffer>
boost::asio::awaitable<Woken> wait_for_batch(core::CancellationToken& stop, PeriodicTimer& timer,
                                             const std::shared_ptr<Buffer>& buffer) {
    if (stop.is_cancelled())
        co_return Woken::Stop;
    if (timer.take_tick_if_due())
        co_return Woken::Tick;
    // The handler holds the buffer: a tick that was already due when the timer is cancelled
    // below still runs it, maybe once this pipeline is gone. Its wake-up is then a spare one,
    // which the next wait takes for what it finds.
    timer.notify_when_due([buffer](boost::system::error_code ec) {
        if (!ec)
            buffer->notify();
    });
    auto woken = buffer->wait();
    co_await std::move(woken);
    timer.cancel();
    if (stop.is_cancelled())
        co_return Woken::Stop;
    if (timer.take_tick_if_due())
        co_return Woken::Tick;
    co_return Woken::Wake;
}

// The request bytes of one pipeline: reused from one export to the next once the transport
// has let go of them.
class RequestBuffer {
  public:
    std::string& take() {
        if (!bytes_ || bytes_.use_count() > 1)
            bytes_ = std::make_shared<std::string>();
        return *bytes_;
    }
    EncodedRequest shared() const { return bytes_; }

  private:
    std::shared_ptr<std::string> bytes_;
};

// The outcome of an export that runs while its pipeline goes on; set once, from the thread that
// ran the export.
struct ExportInFlight {
    std::atomic<bool> over{false};
    ExportOutcome outcome = transport::ExportSuccess{};
};

boost::asio::awaitable<ExportOutcome> export_batch(const SignalExporter<EncodedRequest>& exporter,
                                                   EncodedRequest bytes,
                                                   std::chrono::nanoseconds timeout) {
    co_return co_await export_within(exporter, bytes, timeout);
}

// Starts the export of `bytes`; its end is marked in `flight` and raises the buffer's wake-up.
template <typename Settings>
void start_export(Settings& settings, const EncodedRequest& bytes,
                  const std::shared_ptr<ExportInFlight>& flight,
                  const boost::asio::any_io_executor& executor) {
    settings.buffer->export_started(std::chrono::steady_clock::now());
    boost::asio::co_spawn(
        executor, export_batch(settings.exporter, bytes, settings.export_timeout),
        [flight, buffer = settings.buffer](std::exception_ptr error, ExportOutcome outcome) {
            if (error)
                outcome = transport::ExportFailure{"OTLP export failed", false, std::nullopt};
            buffer->export_ended(transport::is_failure(outcome));
            flight->outcome = std::move(outcome);
            flight->over.store(true, std::memory_order_release);
            buffer->notify();
        });
}

// Sends what the buffer holds when the flush starts, in batches, one export at a time; the
// final flush sends until the buffer is empty. A batch is a full one whenever the buffer holds
// one, also of entries that arrived during the flush's exports, so that a busy pipeline sends
// no small batch: of what arrives during the exports, only the part short of a full batch
// waits for the next one or the tick. A batch is encoded straight from the buffer's slots,
// which then go back to the producer with their storage. While a batch is exported, the next
// full batch is already taken out and encoded into the other request: the buffer has room for
// a batch more while the receiver answers, and that batch leaves the moment the export ends.
template <typename Settings, typename Build>
boost::asio::awaitable<void> flush(Settings& settings, std::string_view resource,
                                   RequestBuffer (&requests)[2], DropWarning warning, Build build,
                                   bool until_empty) {
    const std::uint64_t batch_size = std::max<std::uint64_t>(1, settings.batch_size);
    auto& buffer = *settings.buffer;
    const auto executor = co_await boost::asio::this_coro::executor;
    std::size_t left = until_empty ? SIZE_MAX : buffer.size();
    // Encodes the next `n` entries into `requests[which]` and gives their slots back.
    auto take = [&](std::size_t n, int which) {
        left -= std::min(left, n);
        build(
            resource, n, [&buffer](std::size_t i) -> decltype(auto) { return buffer.front(i); },
            requests[which].take());
        buffer.pop_front(n);
    };
    std::size_t n = std::min<std::uint64_t>(batch_size, buffer.size());
    if (n < batch_size)
        n = std::min(n, left);
    if (n == 0)
        co_return;
    int current = 0;
    take(n, current);
    // A running export refers to this pipeline's exporter and settings: whatever ends the flush,
    // it returns only once the export has ended.
    std::shared_ptr<ExportInFlight> flight;
    std::exception_ptr failed;
    try {
        for (;;) {
            flight = std::make_shared<ExportInFlight>();
            start_export(settings, requests[current].shared(), flight, executor);
            std::size_t next = 0;
            while (!flight->over.load(std::memory_order_acquire)) {
                if (next == 0 && buffer.size() >= batch_size) {
                    next = batch_size;
                    take(next, 1 - current);
                    continue;
                }
                co_await buffer.wait();
            }
            if (transport::is_failure(flight->outcome)) {
                count_dropped(n);
                warn_once(warning);
            }
            if (next == 0) {
                next = std::min<std::uint64_t>(batch_size, buffer.size());
                if (next < batch_size)
                    next = std::min(next, left);
                if (next == 0)
                    co_return;
                take(next, 1 - current);
            }
            current = 1 - current;
            n = next;
        }
    } catch (...) {
        failed = std::current_exception();
    }
    while (flight && !flight->over.load(std::memory_order_acquire))
        co_await buffer.wait();
    std::rethrow_exception(failed);
}

template <typename Settings, typename Build>
boost::asio::awaitable<void> run_batch_pipeline(Settings settings, DropWarning warning,
                                                Build build) {
    DoneGuard guard{settings.done};
    // Below a full batch only the interval's tick flushes: the pushes before it wake nothing.
    settings.buffer->set_wake_threshold(std::max<std::uint64_t>(1, settings.batch_size));
    // The stop wakes the pipeline through its buffer's wake-up.
    struct StopWake {
        std::shared_ptr<core::CancellationToken> stop;
        core::CancellationToken::CallbackId id;
        ~StopWake() {
            if (id != 0)
                stop->remove_callback(id);
        }
    } stop_wake{settings.stop,
                settings.stop->on_cancel([buffer = settings.buffer] { buffer->notify(); })};
    const std::string resource = settings.resource.SerializeAsString();
    RequestBuffer requests[2];  // one in flight, one being built
    PeriodicTimer timer(co_await boost::asio::this_coro::executor, settings.export_interval);
    // The first tick, due at once, is taken as the pipeline starts: it sends what the exporter
    // task queued before the pipeline ran.
    timer.take_due_tick();
    co_await flush<Settings>(settings, resource, requests, warning, build, false);
    const std::uint64_t batch_size = std::max<std::uint64_t>(1, settings.batch_size);
    for (;;) {
        // A full batch that built up during the last exports leaves at once: its wake-up may
        // have come before that flush took its entries, or never, if the buffer stayed full.
        if (settings.buffer->size() >= batch_size && !settings.stop->is_cancelled()) {
            co_await flush<Settings>(settings, resource, requests, warning, build, false);
            continue;
        }
        Woken woken = co_await wait_for_batch(*settings.stop, timer, settings.buffer);
        if (woken == Woken::Stop)
            break;
        if (woken == Woken::Wake && settings.buffer->size() < settings.batch_size)
            continue;
        co_await flush<Settings>(settings, resource, requests, warning, build, false);
    }
    co_await flush<Settings>(settings, resource, requests, warning, build, true);
}

template <typename Entry>
bool worth_waiting(const SignalBuffer<Entry>& buffer) {
    if (buffer.last_export_failed())
        return false;
    // Below a batch the pipeline waits for its interval, not for this task.
    if (buffer.size() < std::min(buffer.wake_threshold(), buffer.capacity()))
        return false;
    return buffer.export_running(std::chrono::steady_clock::now()) < kSlowExport;
}

template <typename Entry>
boost::asio::awaitable<void> wait_until_room(const std::shared_ptr<SignalBuffer<Entry>>& buffer,
                                             std::size_t wanted, boost::asio::steady_timer& timer,
                                             const std::function<bool()>& give_up) {
    for (;;) {
        // The wish comes before the last look, so that room made after it wakes this wait.
        buffer->want_room();
        if (has_room(*buffer, wanted) || !worth_waiting(*buffer) || give_up())
            co_return;
        timer.expires_after(kRoomRecheck);
        // The handler holds the buffer: one already due when the timer is cancelled below
        // still runs, its wake-up then a spare one that the next wait takes for what it finds.
        timer.async_wait([buffer](boost::system::error_code ec) {
            if (!ec)
                buffer->notify_room();
        });
        auto room = buffer->wait_room();
        co_await std::move(room);
        timer.cancel();
    }
}

// The length of a repeated field entry of `size` bytes, tag of one byte included.
std::size_t entry_size(std::size_t size) {
    return 1 + wire::varint_size(size) + size;
}

std::size_t scope_size(std::string_view name) {
    return name.empty() ? 0 : entry_size(name.size());
}

}  // namespace

void push_log_record(LogBuffer& buffer, std::string_view scope, std::string&& record) {
    if (!buffer.try_push(LogEntry{std::string(scope), std::move(record)})) {
        count_dropped(1);
        warn_once(DropWarning::Logs);
    }
}

void push_span(SpanBuffer& buffer, std::string&& span) {
    if (!buffer.try_push(std::move(span))) {
        count_dropped(1);
        warn_once(DropWarning::Traces);
    }
}

// The slot after the one given out is the next push's: its storage, last written a whole
// buffer's worth of entries ago, is asked for now so that the next entry is not written into
// memory that has left the cache. Only its first lines: the usual entry is short.
void prefetch_storage(const std::string* next) {
    if (next == nullptr)
        return;
    core::prefetch_for_writing(next->data(),
                               std::min<std::size_t>(next->capacity(), 8 * core::kCacheLine));
}

LogEntry* log_slot(LogBuffer& buffer) {
    LogEntry* slot = buffer.push_slot();
    if (slot == nullptr) {
        count_dropped(1);
        warn_once(DropWarning::Logs);
        return nullptr;
    }
    if (const LogEntry* next = buffer.slot_after_push())
        prefetch_storage(&next->record);
    return slot;
}

std::string* span_slot(SpanBuffer& buffer) {
    std::string* slot = buffer.push_slot();
    if (slot == nullptr) {
        count_dropped(1);
        warn_once(DropWarning::Traces);
        return nullptr;
    }
    prefetch_storage(buffer.slot_after_push());
    return slot;
}

void push_log_record(LogBuffer& buffer, std::string_view scope, const LogRecord& record) {
    push_log_record(buffer, scope, record.SerializeAsString());
}

void push_span(SpanBuffer& buffer, const Span& span) {
    push_span(buffer, span.SerializeAsString());
}

namespace {

// Appends a request's many small pieces (a field's head, a record's bytes) to a string through
// a buffer of its own: one append to the string per few kilobytes rather than a call into the
// string's code for each piece. (Sizing the string and writing over it would first fill the
// whole request with zeros.)
class Appender {
  public:
    explicit Appender(std::string& out) : out_(out) {}
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    // A length-delimited field's tag (a field below 16: one byte) and length.
    void head(std::uint32_t field, std::size_t size) {
        if (kSize - used_ < 11)
            flush();
        wire::RawWriter w{buffer_ + used_};
        w.tag(field, wire::Length);
        w.varint(size);
        used_ = static_cast<std::size_t>(w.p - buffer_);
    }
    void bytes(std::string_view b) {
        if (b.size() > kSize - used_) {
            flush();
            if (b.size() > kSize) {
                out_.append(b.data(), b.size());
                return;
            }
        }
        if (!b.empty())
            std::memcpy(buffer_ + used_, b.data(), b.size());
        used_ += b.size();
    }
    void entry(std::uint32_t field, std::string_view b) {
        head(field, b.size());
        bytes(b);
    }
    // Appends what the buffer holds; the request is whole only after the last flush.
    void flush() {
        if (used_ != 0)
            out_.append(buffer_, used_);
        used_ = 0;
    }

  private:
    static constexpr std::size_t kSize = 8192;
    std::string& out_;
    std::size_t used_ = 0;
    char buffer_[kSize];
};

// Each entry's bytes sit in their own slot, written a whole buffer's worth of entries ago and
// since left for other memory: they are asked for a few entries before they are copied, so
// that the copy does not wait on each in turn.
constexpr std::size_t kPrefetchAhead = 4;
void prefetch_bytes(std::string_view bytes) {
    core::prefetch_for_reading(bytes.data(), bytes.size());
}

// An InstrumentationScope with only its name, as scope = 1: the bytes of wire::put_scope().
void put_scope(Appender& out, std::string_view name) {
    out.head(1, scope_size(name));
    if (!name.empty())
        out.entry(1, name);
}

// ExportLogsServiceRequest { resource_logs = 1 } > ResourceLogs { resource = 1; scope_logs = 2 }
// > ScopeLogs { scope = 1; log_records = 2 }: every length is known before it is written.
// `at(i)` is the i-th of the batch's `n` entries.
template <typename At>
void build_logs(std::string_view resource, std::size_t n, At at, std::string& out) {
    out.clear();
    // The distinct scopes in byte order, a prefix before its extensions: "tarvex" before
    // "tarvex.access". A batch has one or two.
    std::vector<std::string_view> scopes;
    for (std::size_t e = 0; e < n; ++e) {
        std::string_view scope = at(e).scope;
        auto where = std::lower_bound(scopes.begin(), scopes.end(), scope);
        if (where == scopes.end() || *where != scope)
            scopes.insert(where, scope);
    }
    std::vector<std::size_t> scope_logs(scopes.size(), 0);
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        std::size_t size = entry_size(scope_size(scopes[i]));
        for (std::size_t e = 0; e < n; ++e)
            if (at(e).scope == scopes[i])
                size += entry_size(at(e).record.size());
        scope_logs[i] = size;
    }
    std::size_t resource_logs = entry_size(resource.size());
    for (std::size_t size : scope_logs)
        resource_logs += entry_size(size);
    out.reserve(entry_size(resource_logs));
    Appender a(out);
    a.head(1, resource_logs);
    a.entry(1, resource);
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        a.head(2, scope_logs[i]);
        put_scope(a, scopes[i]);
        for (std::size_t e = 0; e < n; ++e) {
            // Only the entries this scope's pass copies: each entry is asked for once.
            if (e + kPrefetchAhead < n && at(e + kPrefetchAhead).scope == scopes[i])
                prefetch_bytes(at(e + kPrefetchAhead).record);
            if (at(e).scope == scopes[i])
                a.entry(2, at(e).record);
        }
    }
    a.flush();
}

// ExportTraceServiceRequest { resource_spans = 1 } > ResourceSpans { resource = 1;
// scope_spans = 2 } > ScopeSpans { scope = 1; spans = 2 }, one scope "tarvex".
template <typename At>
void build_traces(std::string_view resource, std::size_t n, At at, std::string& out) {
    out.clear();
    constexpr std::string_view scope = "tarvex";
    std::size_t scope_spans = entry_size(scope_size(scope));
    for (std::size_t e = 0; e < n; ++e)
        scope_spans += entry_size(at(e).size());
    const std::size_t resource_spans = entry_size(resource.size()) + entry_size(scope_spans);
    out.reserve(entry_size(resource_spans));
    Appender a(out);
    a.head(1, resource_spans);
    a.entry(1, resource);
    a.head(2, scope_spans);
    put_scope(a, scope);
    for (std::size_t e = 0; e < n; ++e) {
        if (e + kPrefetchAhead < n)
            prefetch_bytes(at(e + kPrefetchAhead));
        a.entry(2, at(e));
    }
    a.flush();
}

}  // namespace

void build_logs_request(std::string_view resource, const std::vector<LogEntry>& batch,
                        std::string& out) {
    build_logs(
        resource, batch.size(), [&](std::size_t i) -> const LogEntry& { return batch[i]; }, out);
}

void build_traces_request(std::string_view resource, const std::vector<std::string>& batch,
                          std::string& out) {
    build_traces(
        resource, batch.size(), [&](std::size_t i) -> const std::string& { return batch[i]; }, out);
}

boost::asio::awaitable<void> run_logs_pipeline(LogsPipelineSettings settings) {
    co_await run_batch_pipeline<LogsPipelineSettings>(
        std::move(settings), DropWarning::Logs,
        [](std::string_view resource, std::size_t n, auto at, std::string& out) {
            build_logs(resource, n, at, out);
        });
}

boost::asio::awaitable<void> run_traces_pipeline(TracesPipelineSettings settings) {
    co_await run_batch_pipeline<TracesPipelineSettings>(
        std::move(settings), DropWarning::Traces,
        [](std::string_view resource, std::size_t n, auto at, std::string& out) {
            build_traces(resource, n, at, out);
        });
}

boost::asio::awaitable<void> wait_for_room(const std::shared_ptr<SpanBuffer>& buffer,
                                           std::size_t wanted, boost::asio::steady_timer& timer,
                                           const std::function<bool()>& give_up) {
    co_await wait_until_room(buffer, wanted, timer, give_up);
}

boost::asio::awaitable<void> wait_for_room(const std::shared_ptr<LogBuffer>& buffer,
                                           std::size_t wanted, boost::asio::steady_timer& timer,
                                           const std::function<bool()>& give_up) {
    co_await wait_until_room(buffer, wanted, timer, give_up);
}

boost::asio::awaitable<bool> collect_and_export_metrics(const MetricsPipelineSettings& settings) {
    auto request =
        metrics::build_metrics_request(*settings.store, settings.resource, now_unix_nano());
    if (!request)
        co_return true;
    auto outcome = co_await export_within(settings.exporter, *request, settings.export_timeout);
    if (transport::is_failure(outcome)) {
        // Nothing is lost: the next read sends the cumulative values again.
        warn_once(DropWarning::Metrics);
        co_return false;
    }
    co_return true;
}

boost::asio::awaitable<void> run_metrics_pipeline(MetricsPipelineSettings settings) {
    DoneGuard guard{settings.done};
    PeriodicTimer timer(co_await boost::asio::this_coro::executor, settings.read_interval);
    for (;;) {
        Woken woken = co_await wait_any<LogBuffer>(*settings.stop, timer, nullptr);
        if (woken == Woken::Stop)
            break;
        co_await collect_and_export_metrics(settings);
    }
    co_await collect_and_export_metrics(settings);
}

}  // namespace tarvex::otlp
