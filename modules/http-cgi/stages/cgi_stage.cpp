#include "modules/http-cgi/stages/cgi_stage.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/layered_configuration.hpp"
#include "core/runtime.hpp"
#include "modules/http-cgi/util/cgi_configuration.hpp"
#include "modules/http-cgi/util/gateway_common.hpp"
#include "platform/child_process.hpp"
#include "types/http/trace_context.hpp"

namespace tarvex::http_cgi {

namespace asio = boost::asio;

namespace {

constexpr obs::FixedText kTarget = "tarvex-http-cgi";

const StderrReport kCgiStderr{kTarget, "CGI errors on stderr",
                              "There were CGI errors: ", "tarvex.cgi.stderr_errors",
                              "Number of CGI requests that produced non-empty stderr output."};

// One child: reaped through its pidfd on the event loop; a child whose output nobody reads to
// the end any more gets SIGTERM on its group and SIGKILL five seconds later.
struct ChildState : std::enable_shared_from_this<ChildState> {
    pid_t pid = -1;
    int pidfd = -1;
    std::optional<int> exit_code;
    asio::any_io_executor executor;
    // Armed while the answer's end waits for the exit; the reaper cuts the wait short.
    std::optional<asio::steady_timer> exit_wait;

    ~ChildState() {
        if (pidfd >= 0)
            ::close(pidfd);
    }

    // Reaps without blocking: waits for the pidfd, or polls where there is none.
    static asio::awaitable<void> reap(std::shared_ptr<ChildState> self) {
        if (self->pidfd >= 0) {
            // The wait takes the pidfd over: a copy would cost one more descriptor per child,
            // and a copy refused for want of descriptors would leave the child unreaped.
            boost::system::error_code assigned;
            asio::posix::stream_descriptor fd(self->executor);
            const int raw = std::exchange(self->pidfd, -1);
            fd.assign(raw, assigned);
            if (assigned)
                ::close(raw);
            while (!assigned && !self->exit_code) {
                auto [ec] = co_await fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
                // The stage may have reaped it meanwhile: its status is kept, not replaced by
                // the "reaped elsewhere" of a second look.
                if (!self->exit_code)
                    self->exit_code = platform::try_reap_child(self->pid);
                if (ec && !self->exit_code)
                    break;
            }
        }
        asio::steady_timer timer(self->executor);
        std::chrono::milliseconds step(10);
        while (!self->exit_code) {
            timer.expires_after(step);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!self->exit_code)
                self->exit_code = platform::try_reap_child(self->pid);
            step = std::min(step * 2, std::chrono::milliseconds(1000));
        }
        if (self->exit_wait)
            self->exit_wait->cancel();
    }

    // The exit status, waiting for it at most `bound`; none when the child still runs then.
    static asio::awaitable<std::optional<int>> exit_within(std::shared_ptr<ChildState> self,
                                                           std::chrono::milliseconds bound) {
        if (!self->exit_code) {
            auto& wait = self->exit_wait.emplace(self->executor, bound);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            self->exit_wait.reset();
        }
        co_return self->exit_code;
    }

    void terminate() {
        if (exit_code)
            return;
        platform::signal_child_group(pid, SIGTERM);
        asio::co_spawn(
            executor,
            [self = shared_from_this()]() -> asio::awaitable<void> {
                asio::steady_timer timer(self->executor, std::chrono::seconds(5));
                auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                // A wait cut short by the server's shutdown leaves the child its SIGTERM: a
                // SIGKILL now would stop it before its handler runs.
                if (ec)
                    co_return;
                if (!self->exit_code)
                    platform::signal_child_group(self->pid, SIGKILL);
            },
            asio::detached);
    }
};

// Owns the child until its output has been read to the end; dropped earlier, it stops it.
struct ChildGuard {
    std::shared_ptr<ChildState> child;
    bool finished = false;
    // The head has been relayed: the output's end is now the end of the answer's body.
    bool relaying = false;
    ChildGuard(std::shared_ptr<ChildState> c) : child(std::move(c)) {}
    ChildGuard(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (child && !finished)
            child->terminate();
    }
};

// How long the end of a script's output waits for its exit status: a script exits as it
// closes its output, and one that lives on past this is taken to have answered in full.
constexpr std::chrono::milliseconds exit_look(100);

// The script's standard output as a body; the guard goes with it.
class GuardedSource final : public ByteSource {
  public:
    GuardedSource(std::unique_ptr<DescriptorSource> inner, std::shared_ptr<ChildGuard> guard)
        : inner_(std::move(inner)), guard_(std::move(guard)) {}
    asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override {
        auto n = co_await inner_->read_some(data, size);
        if (n && *n == 0 && guard_) {
            guard_->finished = true;
            // A script that fails part way through (a crash, a kill, an error exit) still
            // closes its output: told only by its exit status, which comes with the close.
            // Its body fails then, so that the client sees a cut answer instead of one that
            // looks complete.
            if (guard_->relaying) {
                const auto code = co_await ChildState::exit_within(guard_->child, exit_look);
                if (code && *code > 0)
                    co_return tl::unexpected(Error(fmt::format(
                        "the CGI program ended with exit status {} before its answer was complete",
                        *code)));
            }
        }
        co_return n;
    }

  private:
    std::unique_ptr<DescriptorSource> inner_;
    std::shared_ptr<ChildGuard> guard_;
};

asio::awaitable<void> write_body(http::HttpBody body, int fd, asio::any_io_executor executor) {
    asio::posix::stream_descriptor pipe(executor);
    boost::system::error_code assigned;
    pipe.assign(fd, assigned);
    if (assigned) {
        ::close(fd);  // the script reads the end of its input at once
        co_return;
    }
    for (;;) {
        auto chunk = co_await body.next_chunk();
        if (!chunk || !*chunk)
            break;
        auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(**chunk),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec)
            break;
    }
}

// The script's standard error is read from the start, beside its output: a script that writes
// more to it than a pipe holds before it writes its head would otherwise wait for the server
// to read, while the server waits for the head. The text is logged when it ends, unless the
// answer for a failed script has taken it to log with the request's trace.
struct StderrDrain {
    std::string text;
    bool ended = false;
    bool taken = false;
    asio::steady_timer ended_signal;
    explicit StderrDrain(const asio::any_io_executor& executor)
        : ended_signal(executor, asio::steady_timer::time_point::max()) {}
};

asio::awaitable<void> drain_stderr(std::unique_ptr<DescriptorSource> source,
                                   std::shared_ptr<StderrDrain> drain,
                                   obs::SharedObservabilityEmitter emitter) {
    drain->text = co_await read_all_text(*source, max_stderr_text);
    drain->ended = true;
    if (drain->taken)
        drain->ended_signal.cancel();
    else
        report_stderr_text(emitter, drain->text, kCgiStderr, std::nullopt);
}

asio::awaitable<std::string> take_stderr(StderrDrain& drain) {
    drain.taken = true;
    while (!drain.ended)
        co_await drain.ended_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(drain.text);
}

}  // namespace

bool CgiStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "cgi");
}

namespace {
asio::awaitable<core::StageResult> run_cgi(http::HttpFileContext& file);
}  // namespace

asio::awaitable<core::StageResult> CgiStage::run(http::HttpFileContext& file) {
    // What goes wrong while a script is started and its head read is answered with 500 and
    // logged; an exception left to the connection would close it without an answer or a word.
    std::string failure;
    try {
        co_return co_await run_cgi(file);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    co_return core::pipeline_failed("the script could not be run: " + failure);
}

namespace {

asio::awaitable<core::StageResult> run_cgi(http::HttpFileContext& file) {
    http::HttpContext& context = file.http;
    auto configuration = read_cgi_configuration(context);
    if (!configuration)
        co_return core::StageControl::Continue;
    const std::filesystem::path script = file.path();
    if (!is_cgi_script(script, file.root, &file.metadata, *configuration)) {
        co_return core::StageControl::Continue;
    }
    if (!context.request)
        co_return core::StageControl::Continue;
    http::HttpRequest request = std::move(*context.request);
    context.request.reset();
    prepare_gateway_request(context, request);
    const auto& path_info = file.path_info ? file.path_info : context.path_info;
    GatewayPaths paths = co_await normalize_gateway_paths(script, file.root, path_info);
    GatewayEnvironment environment;
    add_stage_variables(environment, context, request, &paths, configuration->environment);
    const auto start = std::chrono::steady_clock::now();
    // Named first: a temporary holding a path inside a co_await expression is destroyed twice
    // by this compiler.
    auto determine = [script, cfg = *configuration] {
        return determine_cgi_command_now(script, cfg);
    };
    auto command = co_await core::blocking_pool().run(std::move(determine));
    if (!command)
        co_return core::pipeline_failed("Cannot determine the executable");
    if (!*command)
        co_return core::pipeline_failed(std::string(command->error().message()));

    if (!request_length_settled(request) &&
        !co_await settle_request_length_or_answer(context, request))
        co_return core::StageControl::Stop;
    add_request_variables(environment, request);
    std::vector<std::string> env = platform::inherited_child_environment();
    // The gateway's variables replace inherited ones of the same name.
    for (const auto& [name, value] : environment.entries()) {
        std::erase_if(env, [&](const std::string& e) {
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
                   e[name.size()] == '=';
        });
        std::string& pair = env.emplace_back();
        pair.reserve(name.size() + 1 + value.size());
        pair.append(name).append(1, '=').append(value);
    }
    const std::string directory = script.parent_path().native();
    auto spawn = [command = **command, env = std::move(env), directory] {
        return platform::spawn_child(command, env, directory);
    };
    auto spawned = co_await core::blocking_pool().run(std::move(spawn));
    if (!spawned)
        co_return core::pipeline_failed("the process could not be started");
    if (!*spawned)
        co_return core::pipeline_failed(std::string(spawned->error().message()));
    const platform::SpawnedChild child = **spawned;
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<ChildState>();
    state->pid = child.pid;
    state->pidfd = child.pidfd;
    state->executor = executor;
    asio::co_spawn(executor, ChildState::reap(state), asio::detached);
    auto guard = std::make_shared<ChildGuard>(state);

    asio::co_spawn(executor, write_body(std::move(request.body), child.stdin_fd, executor),
                   asio::detached);
    auto drain = std::make_shared<StderrDrain>(executor);
    asio::co_spawn(executor,
                   drain_stderr(std::make_unique<DescriptorSource>(executor, child.stderr_fd),
                                drain, context.emitter),
                   asio::detached);
    auto out = std::make_unique<GuardedSource>(
        std::make_unique<DescriptorSource>(executor, child.stdout_fd), guard);
    auto response = co_await read_cgi_response(std::move(out));
    if (!response) {
        co_return core::pipeline_failed(std::string(response.error().message()));
    }
    guard->relaying = true;
    if (!state->exit_code) {
        // A script that wrote its head and ends at once has its exit code taken here, so a
        // failure is answered with 500; one that goes on running is relayed after this short
        // look.
        asio::steady_timer look(executor, std::chrono::milliseconds(50));
        while (!state->exit_code) {
            state->exit_code = platform::try_reap_child(state->pid);
            if (state->exit_code || look.expiry() <= asio::steady_timer::clock_type::now())
                break;
            asio::steady_timer step(executor, std::chrono::milliseconds(2));
            co_await step.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    const auto trace = http::get_request_trace_context(context);
    const std::string script_text = to_utf8_lossy(script.native());
    if (state->exit_code && *state->exit_code != 0) {
        const std::string code = std::to_string(*state->exit_code);
        emit_gateway_counter(
            context.emitter, "tarvex.cgi.failures", "{request}",
            "Number of CGI requests that failed with a non-zero exit code.",
            {{"error.type", obs::FixedText("non_zero_exit_code")}, {"tarvex.cgi.exit_code", code}},
            trace);
        const std::string text = co_await take_stderr(*drain);
        report_stderr_text(context.emitter, text, kCgiStderr, trace);
        guard->finished = true;
        context.response = http::HttpResponse::builtin_error(500);
        auto& attributes = http::request_attributes_mut(context);
        attributes["error.type"] = std::string_view("non_zero_exit_code");
        attributes["http.response.status_code"] = std::int64_t{500};
        attributes["tarvex.cgi.script_path"] = script_text;
        attributes["tarvex.cgi.exit_code"] = code;
        auto& fields = http::request_log_fields_mut(context);
        fields["tarvex.cgi.script_path"] = script_text;
        fields["tarvex.cgi.exit_code"] = code;
        co_return core::StageControl::Stop;
    }
    const std::uint16_t status = response->head.status;
    context.response = http::HttpResponse::custom(
        status, http::HttpVersion::Http11, std::move(response->head.headers),
        http::HttpBody::from_stream(std::move(response->body)));
    emit_gateway_duration(context.emitter, "tarvex.cgi.process.duration",
                          "Duration of CGI process execution.", seconds_since(start), {}, trace);
    emit_gateway_counter(context.emitter, "tarvex.cgi.requests", "{request}",
                         "Number of CGI requests processed.", {}, trace);
    auto& attributes = http::request_attributes_mut(context);
    attributes["http.response.status_code"] = static_cast<std::int64_t>(status);
    attributes["tarvex.cgi.script_path"] = script_text;
    auto& fields = http::request_log_fields_mut(context);
    if (state->exit_code) {
        attributes["tarvex.cgi.exit_code"] = std::string("0");
        fields["tarvex.cgi.exit_code"] = std::string("0");
    }
    fields["tarvex.cgi.script_path"] = script_text;
    co_return core::StageControl::Stop;
}

}  // namespace

bool CgiInjectStage::is_applicable(const core::ServerConfigurationBlock* block) const {
    return block != nullptr && core::block_has_directive(*block, "cgi");
}

std::optional<core::StageResult> CgiInjectStage::run_now(http::HttpContext& context) {
    auto configuration = read_cgi_configuration(context);
    if (!configuration)
        return core::StageControl::Continue;
    bool has_index = false;
    core::for_each_directive_entry(context.configuration, "index",
                                   [&](const auto&) { has_index = true; });
    if (has_index)
        return core::StageControl::Continue;
    const bool php = configuration->extensions.contains(".php");
    const bool cgi = configuration->extensions.contains(".cgi");
    if (!php && !cgi)
        return core::StageControl::Continue;
    core::ServerConfigurationDirectiveEntry entry;
    if (php)
        entry.args.push_back(core::ServerConfigurationValue::string("index.php"));
    if (cgi)
        entry.args.push_back(core::ServerConfigurationValue::string("index.cgi"));
    for (const char* name : {"index.html", "index.htm", "index.xhtml"}) {
        entry.args.push_back(core::ServerConfigurationValue::string(name));
    }
    auto block = std::make_shared<core::ServerConfigurationBlock>();
    block->directives_mut()["index"] = {std::move(entry)};
    context.configuration = context.configuration.with_layer(std::move(block));
    return core::StageControl::Continue;
}

asio::awaitable<core::StageResult> CgiInjectStage::run(http::HttpContext& context) {
    co_return *run_now(context);
}

}  // namespace tarvex::http_cgi
