#pragma once

// Stages, their ordering and the pipeline executor. The same machinery serves the request,
// file and error pipelines; each pipeline has its own context type.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/result.hpp"
#include "core/server_configuration.hpp"

namespace tarvex::http {
struct HttpContext;
struct HttpFileContext;
struct HttpErrorContext;
}  // namespace tarvex::http

namespace tarvex::core {

struct StageConstraint {
    enum class Relation : std::uint8_t { Before = 0, After = 1 };
    Relation relation = Relation::Before;
    // Another stage's name; a name no registered stage has is ignored.
    std::string stage;

    static StageConstraint before(std::string name) { return {Relation::Before, std::move(name)}; }
    static StageConstraint after(std::string name) { return {Relation::After, std::move(name)}; }
    bool operator==(const StageConstraint&) const = default;
};

// Stop ends the forward pass after this stage; Continue runs the next one.
enum class StageControl : std::uint8_t { Stop = 0, Continue = 1 };

// A failure of a stage or of the pipeline: Failed with a message, or TerminatedByStage.
class PipelineError {
  public:
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct TerminatedByStage {
        bool operator==(const TerminatedByStage&) const = default;
    };

    static PipelineError failed(std::string message) {
        return PipelineError(Failed{std::move(message)});
    }
    static PipelineError terminated_by_stage() { return PipelineError(TerminatedByStage{}); }

    bool is_failed() const noexcept { return std::holds_alternative<Failed>(value_); }
    bool is_terminated_by_stage() const noexcept {
        return std::holds_alternative<TerminatedByStage>(value_);
    }
    // The message of Failed; empty for TerminatedByStage.
    std::string_view message() const noexcept;
    // "pipeline error: {message}" or "pipeline terminated by stage".
    std::string to_string() const;

    bool operator==(const PipelineError&) const = default;

  private:
    explicit PipelineError(std::variant<Failed, TerminatedByStage> v) : value_(std::move(v)) {}
    std::variant<Failed, TerminatedByStage> value_;
};

using StageResult = tl::expected<StageControl, PipelineError>;
using InverseResult = tl::expected<void, PipelineError>;
using PipelineResult = tl::expected<void, PipelineError>;

inline tl::unexpected<PipelineError> pipeline_failed(std::string message) {
    return tl::unexpected<PipelineError>(PipelineError::failed(std::move(message)));
}

// One stage of a pipeline over Context. One object per stage per port build, shared by every
// request of the port (on several threads at once), so per-request state lives in the context.
template <typename Context>
class Stage {
  public:
    using ContextType = Context;
    virtual ~Stage() = default;

    virtual std::string_view name() const = 0;
    virtual std::vector<StageConstraint> constraints() const = 0;
    virtual boost::asio::awaitable<StageResult> run(Context& context) = 0;
    // The response-side pass; nothing by default.
    virtual boost::asio::awaitable<InverseResult> run_inverse(Context& context) {
        (void)context;
        co_return InverseResult{};
    }
    // What run would give, with the same effects on the context, when the stage can give it
    // without waiting: the executor then calls this instead of making run's coroutine. None
    // (the default) when it would have to wait, and then it must have changed nothing.
    virtual std::optional<StageResult> run_now(Context& context) {
        (void)context;
        return std::nullopt;
    }
    // True when run would answer Continue and leave the context as it is: the executor then
    // counts the stage as having continued without making its coroutine. Must not block and
    // must not change anything; false (always run) by default.
    virtual bool skips(const Context& context) const {
        (void)context;
        return false;
    }
    // False for a stage whose run_inverse does nothing: the inverse pass then passes it over
    // without making its coroutine.
    virtual bool has_inverse() const { return true; }
    // Whether the configuration (none: no block) enables the stage.
    virtual bool is_applicable(const ServerConfigurationBlock* block) const {
        (void)block;
        return true;
    }
};

using HttpStage = Stage<http::HttpContext>;
using FileStage = Stage<http::HttpFileContext>;
using ErrorStage = Stage<http::HttpErrorContext>;

template <typename Context>
using StagePtr = std::shared_ptr<Stage<Context>>;

// A shareable callable capturing a module's state; each call returns a new stage.
template <typename Context>
using StageFactory = std::function<StagePtr<Context>()>;

// One registration of a stage registry.
template <typename Context>
struct StageEntry {
    std::string name;
    std::vector<StageConstraint> constraints;
    std::shared_ptr<const StageFactory<Context>> factory;
};

template <typename Context>
using StageRegistration = StageEntry<Context>;

// The registrations of one pipeline, in registration order, behind a read-write lock. Told
// apart from the other stage registries by the context type.
template <typename Context>
class StageRegistry {
  public:
    using ContextType = Context;

    void register_stage(std::string name, std::vector<StageConstraint> constraints,
                        StageFactory<Context> factory) {
        auto shared = std::make_shared<const StageFactory<Context>>(std::move(factory));
        std::unique_lock lock(mutex_);
        entries_.push_back({std::move(name), std::move(constraints), std::move(shared)});
    }

    // Calls read(entries) under the reader lock and returns what it returns.
    template <typename Read>
    decltype(auto) read(Read&& read) const {
        std::shared_lock lock(mutex_);
        return std::forward<Read>(read)(std::as_const(entries_));
    }

    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return entries_.size();
    }

  private:
    mutable std::shared_mutex mutex_;
    std::vector<StageEntry<Context>> entries_;
};

// The name and constraints of one entry, as order_stages sees it.
struct StageOrderingItem {
    std::string_view name;
    std::span<const StageConstraint> constraints;
};

inline constexpr std::string_view kStageCycleMessage =
    "Cycle detected in pipeline stages. This may be caused by a constraints conflict between two "
    "or more stages. Try compiling Tarvex with some conflicting modules disabled.";

// Topological order of the entries (positions into the input). Among the entries ready at the
// same time the greatest name (byte order, a prefix before its extensions) goes first; a name
// shared by several entries refers to the last of them; constraints naming nobody are ignored.
// A cycle gives the error kStageCycleMessage; it depends only on the compiled-in modules, so the
// caller treats it as fatal.
Result<std::vector<std::size_t>> order_stages(std::span<const StageOrderingItem> items);

template <typename Context>
Result<std::vector<std::size_t>> order_stages(std::span<const StageEntry<Context>> entries) {
    std::vector<StageOrderingItem> items;
    items.reserve(entries.size());
    for (const auto& entry : entries) {
        items.push_back({entry.name, entry.constraints});
    }
    return order_stages(std::span<const StageOrderingItem>(items));
}

// Orders a registry and makes its pipeline: the entries are ordered under the registry's reader
// lock, the factories called after it is released, and a stage is kept only when is_applicable
// answers true for `applicability`. Inapplicable stages still pass their constraints on.
template <typename Context>
Result<std::vector<StagePtr<Context>>> order_stages(const StageRegistry<Context>& registry,
                                                    const ServerConfigurationBlock* applicability) {
    using Factories = std::vector<std::shared_ptr<const StageFactory<Context>>>;
    Result<Factories> factories =
        registry.read([](const std::vector<StageEntry<Context>>& entries) -> Result<Factories> {
            auto order = order_stages<Context>(std::span<const StageEntry<Context>>(entries));
            if (!order) {
                return tl::unexpected(order.error());
            }
            Factories out;
            out.reserve(order->size());
            for (std::size_t position : *order) {
                out.push_back(entries[position].factory);
            }
            return out;
        });
    if (!factories) {
        return tl::unexpected(factories.error());
    }
    std::vector<StagePtr<Context>> stages;
    stages.reserve(factories->size());
    for (const auto& factory : *factories) {
        StagePtr<Context> stage = (*factory)();
        if (stage && stage->is_applicable(applicability)) {
            stages.push_back(std::move(stage));
        }
    }
    return stages;
}

// Observer of a pipeline run. The executor awaits these around every stage; they cannot fail
// or change a result.
template <typename Context>
class StageHooks {
  public:
    virtual ~StageHooks() = default;
    virtual boost::asio::awaitable<void> before_stage(const Stage<Context>& stage) = 0;
    virtual boost::asio::awaitable<void> after_stage(const Stage<Context>& stage,
                                                     const StageResult& result,
                                                     Context& context) = 0;
    virtual boost::asio::awaitable<void> before_inverse(const Stage<Context>& stage) = 0;
    virtual boost::asio::awaitable<void> after_inverse(const Stage<Context>& stage,
                                                       const InverseResult& result,
                                                       Context& context) = 0;
};

// Hooks that do nothing; the executor skips them entirely, so no coroutine frame is made.
struct NoStageHooks {};

// The stages that ran, in execution order. A pass runs the ordered list from its start until a
// stage stops it, so what ran is always a leading part of that list: it is kept as a view into
// the list (which outlives it) and costs no allocation.
template <typename Context>
class ExecutedStages {
  public:
    class iterator {
      public:
        using value_type = Stage<Context>*;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(const StagePtr<Context>* at) noexcept : at_(at) {}
        Stage<Context>* operator*() const noexcept { return at_->get(); }
        iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        iterator operator++(int) noexcept { return iterator(at_++); }
        bool operator==(const iterator&) const = default;

      private:
        const StagePtr<Context>* at_ = nullptr;
    };

    ExecutedStages() = default;
    explicit ExecutedStages(std::span<const StagePtr<Context>> ran) noexcept : ran_(ran) {}

    std::size_t size() const noexcept { return ran_.size(); }
    bool empty() const noexcept { return ran_.empty(); }
    Stage<Context>* operator[](std::size_t i) const noexcept { return ran_[i].get(); }
    iterator begin() const noexcept { return iterator(ran_.data()); }
    iterator end() const noexcept { return iterator(ran_.data() + ran_.size()); }

  private:
    std::span<const StagePtr<Context>> ran_;
};

template <typename Context>
using ForwardResult = tl::expected<ExecutedStages<Context>, PipelineError>;

namespace detail {
template <typename Hooks>
inline constexpr bool has_hooks = !std::is_same_v<std::remove_cvref_t<Hooks>, NoStageHooks>;

// Hooks with nothing to await may offer plain member functions (`stage_begins`, `stage_ends`,
// `inverse_begins`, `inverse_ends`) beside the awaitable ones: the executor then calls those,
// which saves a coroutine frame per hook and stage.
template <typename Hooks, typename Context>
inline constexpr bool has_plain_hooks =
    requires(Hooks& h, const Stage<Context>& s, const StageResult& r, const InverseResult& i,
             Context& c) {
        h.stage_begins(s);
        h.stage_ends(s, r, c);
        h.inverse_begins(s);
        h.inverse_ends(s, i, c);
    };
}  // namespace detail

// Runs the stages in order until one stops (the executed list is returned, the stopping stage
// in it) or fails (the list is dropped and the error returned). A stage that skips counts as
// having continued: it is in the list and the hooks see it so.
template <typename Context, typename Hooks>
boost::asio::awaitable<ForwardResult<Context>> run_pipeline_forward(
    const std::vector<StagePtr<Context>>& stages, Context& context, Hooks& hooks) {
    std::size_t ran = 0;
    for (const StagePtr<Context>& stage : stages) {
        if constexpr (detail::has_plain_hooks<Hooks, Context>) {
            hooks.stage_begins(*stage);
        } else if constexpr (detail::has_hooks<Hooks>) {
            co_await hooks.before_stage(*stage);
        }
        StageResult result = StageControl::Continue;
        if (!stage->skips(context)) {
            if (std::optional<StageResult> now = stage->run_now(context)) {
                result = std::move(*now);
            } else {
                result = co_await stage->run(context);
            }
        }
        if constexpr (detail::has_plain_hooks<Hooks, Context>) {
            hooks.stage_ends(*stage, result, context);
        } else if constexpr (detail::has_hooks<Hooks>) {
            co_await hooks.after_stage(*stage, result, context);
        }
        ++ran;
        if (!result) {
            co_return tl::unexpected<PipelineError>(std::move(result.error()));
        }
        if (*result == StageControl::Stop) {
            break;
        }
    }
    co_return ExecutedStages<Context>(std::span(stages).first(ran));
}

// The forward pass's result when every stage skips for this context, found without a coroutine;
// none when some stage has to run. Without hooks a caller may take it instead of running the
// forward pass.
template <typename Context>
std::optional<ExecutedStages<Context>> forward_when_all_skip(
    const std::vector<StagePtr<Context>>& stages, const Context& context) {
    for (const StagePtr<Context>& stage : stages) {
        if (!stage->skips(context)) {
            return std::nullopt;
        }
    }
    return ExecutedStages<Context>(stages);
}

// Whether any of the executed stages has an inverse pass. Without hooks, a caller may leave
// out the whole inverse pass when none has.
template <typename Context>
bool has_inverse_pass(const ExecutedStages<Context>& executed) {
    for (const Stage<Context>* stage : executed) {
        if (stage->has_inverse()) {
            return true;
        }
    }
    return false;
}

// Runs run_inverse of the executed stages, last first; the first error stops the pass. Hooks
// still see the stages without an inverse, as having succeeded.
template <typename Context, typename Hooks>
boost::asio::awaitable<InverseResult> run_pipeline_inverse(ExecutedStages<Context> executed,
                                                           Context& context, Hooks& hooks) {
    for (std::size_t i = executed.size(); i-- > 0;) {
        Stage<Context>& stage = *executed[i];
        if constexpr (detail::has_plain_hooks<Hooks, Context>) {
            hooks.inverse_begins(stage);
        } else if constexpr (detail::has_hooks<Hooks>) {
            co_await hooks.before_inverse(stage);
        }
        InverseResult result;
        if (stage.has_inverse()) {
            result = co_await stage.run_inverse(context);
        }
        if constexpr (detail::has_plain_hooks<Hooks, Context>) {
            hooks.inverse_ends(stage, result, context);
        } else if constexpr (detail::has_hooks<Hooks>) {
            co_await hooks.after_inverse(stage, result, context);
        }
        if (!result) {
            co_return result;
        }
    }
    co_return InverseResult{};
}

// Forward pass then inverse pass, without hooks. A stage error ends the run at once with no
// inverse pass; after a Stop or the last stage the executed stages run their inverse.
template <typename Context>
boost::asio::awaitable<PipelineResult> run_pipeline(const std::vector<StagePtr<Context>>& stages,
                                                    Context& context) {
    NoStageHooks hooks;
    ForwardResult<Context> forward = co_await run_pipeline_forward(stages, context, hooks);
    if (!forward) {
        co_return tl::unexpected<PipelineError>(std::move(forward.error()));
    }
    if (!has_inverse_pass(*forward)) {
        co_return PipelineResult{};
    }
    co_return co_await run_pipeline_inverse(std::move(*forward), context, hooks);
}

// Stage spans. The events are handed to a callback so that this header needs nothing of the
// observability types: the callback (made per traced request) turns them into span start and
// span end events, and on a span end takes the attributes the stage recorded out of `context`.
enum class StageSpanPhase : std::uint8_t { Start, End };

template <typename Context>
struct StageSpanEvent {
    StageSpanPhase phase = StageSpanPhase::Start;
    // "tarvex.stage.{name}" or "tarvex.stage.{name}.inverse".
    std::string span_name;
    // The value of the span attribute "tarvex.stage.name".
    std::string_view stage_name;
    bool inverse = false;
    // On a span end of a failed stage: the error's text ("pipeline error: ...").
    std::optional<std::string> error;
    // The context the stage ran on; set on span ends only.
    Context* context = nullptr;
};

inline constexpr std::string_view kStageSpanPrefix = "tarvex.stage.";
inline constexpr std::string_view kStageAttributeName = "tarvex.stage.name";

template <typename Context>
class SpanStageHooks final : public StageHooks<Context> {
  public:
    using Emit = std::function<void(StageSpanEvent<Context>&&)>;
    explicit SpanStageHooks(Emit emit) : emit_(std::move(emit)) {}

    boost::asio::awaitable<void> before_stage(const Stage<Context>& stage) override {
        emit(StageSpanPhase::Start, stage, false, nullptr, nullptr);
        co_return;
    }
    boost::asio::awaitable<void> after_stage(const Stage<Context>& stage, const StageResult& result,
                                             Context& context) override {
        emit(StageSpanPhase::End, stage, false, result ? nullptr : &result.error(), &context);
        co_return;
    }
    boost::asio::awaitable<void> before_inverse(const Stage<Context>& stage) override {
        emit(StageSpanPhase::Start, stage, true, nullptr, nullptr);
        co_return;
    }
    boost::asio::awaitable<void> after_inverse(const Stage<Context>& stage,
                                               const InverseResult& result,
                                               Context& context) override {
        emit(StageSpanPhase::End, stage, true, result ? nullptr : &result.error(), &context);
        co_return;
    }

  private:
    void emit(StageSpanPhase phase, const Stage<Context>& stage, bool inverse,
              const PipelineError* error, Context* context) {
        StageSpanEvent<Context> event;
        event.phase = phase;
        event.stage_name = stage.name();
        event.span_name.reserve(kStageSpanPrefix.size() + event.stage_name.size() + 8);
        event.span_name.append(kStageSpanPrefix).append(event.stage_name);
        if (inverse) {
            event.span_name.append(".inverse");
        }
        event.inverse = inverse;
        if (error != nullptr) {
            event.error = error->to_string();
        }
        event.context = context;
        emit_(std::move(event));
    }

    Emit emit_;
};

}  // namespace tarvex::core
