/*
 * Takes queued observability messages on a detached thread and writes them as text through the
 * process logger. `start` hands the thread its own references to the queue, token and registries,
 * so it does not depend on the module staying alive. The thread then loops in `consume`, which
 * passes each message through `console_line` and the logger's level check. Destroying the module
 * cancels the token, and that ends the loop.
 */
#include "modules/observability-consolelog/console_module.hpp"

#include <pthread.h>

#include <cstring>
#include <thread>

#include "core/logger.hpp"
#include "core/server_counters.hpp"
#include "types/observability/log_formatter.hpp"
#include "types/observability/observability_event.hpp"
#include "types/observability/released_messages.hpp"

namespace tarvex::consolelog {

namespace obs = observability;

namespace {

constexpr std::size_t kStackSize = 2 * 1024 * 1024;

struct ThreadState {
    std::shared_ptr<obs::ObservabilityQueue> queue;
    std::shared_ptr<core::CancellationToken> token;
    core::TypedRegistriesHandle registries;
};

// The queue-length counter goes down for each message taken, including those that give no line or
// whose level is switched off.
void write(const ThreadState& state, const obs::ObservabilityMessage& message) {
    core::server_counters().queue_length.fetch_sub(1, std::memory_order_relaxed);
    if (auto line = console_line(*state.registries, message))
        if (core::log_enabled(line->level))
            core::log_message(line->level, line->text);
}

// Alternates between draining the queue and sleeping on it. Cancellation is checked after each
// record, so a stop does not wait for the backlog: what is still queued then stays unwritten.
void consume(const ThreadState& state) {
    // Records go back to the threads that built them to be freed (see released_messages.hpp).
    obs::ReleasedMessages released;
    auto take = [&](obs::ObservabilityMessage&& message) {
        write(state, message);
        released.release(std::move(message));
    };
    while (!state.token->is_cancelled()) {
        bool took = false;
        while (auto message = state.queue->try_receive()) {
            take(std::move(*message));
            took = true;
            if (state.token->is_cancelled())
                return;
        }
        if (took) {
            // Busy: look again shortly rather than be woken by every record's sender.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Hands the records back before a sleep of unknown length, so their memory is not held
        // while the thread is idle.
        released.flush();
        // Idle: asleep until a record comes, the queue closes or the module goes (its token's
        // cancellation wakes this wait), not looking every so often.
        std::optional<obs::ObservabilityMessage> message =
            state.queue->receive_unless([&] { return state.token->is_cancelled(); });
        if (message)
            take(std::move(*message));
        else if (state.queue->closed())
            return;
    }
}

// Takes ownership of the `ThreadState` that `start` allocated and frees it when the thread ends.
void* thread_main(void* arg) {
    std::unique_ptr<ThreadState> state(static_cast<ThreadState*>(arg));
    pthread_setname_np(pthread_self(), "Console logging");
    // The callback holds the queue weakly, so its registration on the token does not keep the
    // queue alive.
    std::weak_ptr<obs::ObservabilityQueue> queue = state->queue;
    const auto woken = state->token->on_cancel([queue] {
        if (auto q = queue.lock())
            q->wake_receivers();
    });
    consume(*state);
    state->token->remove_callback(woken);
    return nullptr;
}

}  // namespace

std::optional<ConsoleLine> console_line(const core::TypedRegistries& registries,
                                        const obs::ObservabilityMessage& message) {
    if (!message.event || !message.block)
        return std::nullopt;
    // The labels before the line come from the entry's own log fields if it has any, else from the
    // control-plane metadata: `[k=v] json line` or `[region=eu] json line`. A format that carries
    // the fields itself gets neither.
    if (const auto* access = message.event->get<obs::AccessLogEvent>()) {
        if (!access->entry)
            return std::nullopt;
        std::string_view format = obs::chosen_format_name(message.block->block, "format");
        bool carries_log_fields = false;
        auto line = obs::format_access_record(registries, format, *access->entry, *message.block,
                                              &carries_log_fields);
        if (!line || line->empty())
            return std::nullopt;
        std::string text;
        if (!carries_log_fields && !access->entry->append_log_fields(text))
            text = obs::format_log_fields(message.control_plane.get());
        text += *line;
        return ConsoleLine{core::LogLevel::Info, std::move(text)};
    }
    if (const auto* log = message.event->get<obs::LogEvent>()) {
        std::string text;
        // The id is written as text only when its bytes are valid UTF-8; otherwise the message
        // goes out without the prefix.
        if (log->trace_context && obs::is_valid_utf8(log->trace_context->trace_id_view())) {
            text = "[trace=";
            text += log->trace_context->trace_id_view();
            text += "] ";
        }
        text += log->message;
        // Levels above 3 are lowered to 3 before the cast, so a record with level 7 is logged as
        // 3.
        auto level = static_cast<core::LogLevel>(std::min<std::uint8_t>(log->level, 3));
        return ConsoleLine{level, std::move(text)};
    }
    return std::nullopt;
}

ConsoleModule::ConsoleModule(std::shared_ptr<obs::ObservabilityQueue> queue,
                             std::shared_ptr<core::CancellationToken> token,
                             core::TypedRegistriesHandle registries)
    : queue_(std::move(queue)), token_(std::move(token)), registries_(std::move(registries)) {}

// Does not wait for the thread, which is detached. The cancellation wakes it if it is asleep on
// the queue, and it leaves by itself.
ConsoleModule::~ConsoleModule() {
    token_->cancel();
}

Result<void> ConsoleModule::start(const core::ModuleStartContext&) {
    // A repeated call succeeds without starting a second thread on the same queue.
    if (!mark_started())
        return {};
    auto* state = new ThreadState{queue_, token_, registries_};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, state);
    pthread_attr_destroy(&attr);
    // `thread_main` owns `state` only if the thread was created, so it is freed here on failure.
    // pthread_create returns its error code rather than setting errno.
    if (rc != 0) {
        delete state;
        if (core::log_enabled(core::LogLevel::Warn))
            core::log_message(
                core::LogLevel::Warn,
                std::string("Failed to start console logging thread: ") + std::strerror(rc));
    }
    return {};
}

}  // namespace tarvex::consolelog
