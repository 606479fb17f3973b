/*
 * Runs the LogFileWriter on a detached thread and lets the module wait for its end with a time
 * limit, which a plain join does not offer. start() hands the thread everything it needs in a
 * heap-allocated ThreadArgs; stop() cancels the token and waits until the thread reports that it
 * is done. The two sides meet only in Shared, under its mutex.
 */
#include "modules/observability-logfile/logfile_module.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/logger.hpp"
#include "core/primary_cores.hpp"
#include "modules/observability-logfile/log_file_writer.hpp"

namespace tarvex::logfile {

// Can outlive the module: when stop() runs into its limit, the thread still holds a reference
// through `finished` and can lock the mutex later.
struct LogFileModule::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
};

namespace {

struct ThreadArgs {
    std::unique_ptr<LogFileWriter> writer;
    std::shared_ptr<void> shared;
    std::function<void()> finished;
};

void* writer_main(void* arg) {
    // Takes over the ownership that start() gave up, so the arguments are freed when the thread
    // returns.
    std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(arg));
    pthread_setname_np(pthread_self(), "Log file writer");
    // The writer is busy for as long as requests come in: on a request thread's core it would
    // take that thread's time.
    core::keep_current_thread_off_primary_cores();
    args->writer->run();
    // Has to come before finished(), so that a stop() returning true also means the files are
    // closed.
    args->writer.reset();  // closes the files
    args->finished();
    return nullptr;
}

}  // namespace

LogFileModule::LogFileModule(std::shared_ptr<observability::ObservabilityQueue> queue,
                             std::shared_ptr<core::CancellationToken> token,
                             core::TypedRegistriesHandle registries,
                             std::shared_ptr<LogFileSystem> fs)
    : queue_(std::move(queue)),
      token_(std::move(token)),
      registries_(std::move(registries)),
      fs_(std::move(fs)),
      shared_(std::make_shared<Shared>()) {}

LogFileModule::~LogFileModule() {
    stop(kShutdownWait);
}

bool LogFileModule::stop(std::chrono::milliseconds limit) {
    token_->cancel();
    std::unique_lock lock(shared_->mutex);
    // Without a thread nobody would set `done`, and the wait would use up the whole limit.
    if (!shared_->started)
        return true;
    return shared_->cv.wait_for(lock, limit, [&] { return shared_->done; });
}

Result<void> LogFileModule::start(const core::ModuleStartContext&) {
    if (!mark_started())
        return {};
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->started)
            return {};
        // Set before the thread exists, so that a stop() arriving in between waits for the writer.
        shared_->started = true;
    }
    auto* args = new ThreadArgs;
    args->writer = std::make_unique<LogFileWriter>(queue_, token_, registries_, fs_);
    // Captures the shared state and not `this`, which may be gone by the time the writer ends.
    args->finished = [shared = shared_] {
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->cv.notify_all();
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, writer_main, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread took the arguments over, so they are still owned here.
        delete args;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->started = false;
        }
        clear_started();
        return make_error(std::string("Failed to start the log file writer thread: ") +
                          std::strerror(rc));
    }
    return {};
}

}  // namespace tarvex::logfile
