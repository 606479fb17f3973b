#pragma once

// The pipeline executor's passes without a coroutine, for stages that answer at once: a pass
// runs inline as far as its stages let it, and a coroutine takes over only from the first stage
// that has to wait. They run the stages and call the hooks exactly as run_pipeline_forward and
// run_pipeline_inverse do, so a caller may take either.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/stage.hpp"

namespace tarvex::core {

namespace detail {
// Hooks that a pass calls without awaiting anything: none, or plain ones.
template <typename Hooks, typename Context>
inline constexpr bool never_awaits_hooks = !has_hooks<Hooks> || has_plain_hooks<Hooks, Context>;

template <typename Context, typename Hooks>
void stage_begins([[maybe_unused]] Hooks& hooks, [[maybe_unused]] const Stage<Context>& stage) {
    if constexpr (has_plain_hooks<Hooks, Context>) {
        hooks.stage_begins(stage);
    }
}

template <typename Context, typename Hooks>
void stage_ends([[maybe_unused]] Hooks& hooks, [[maybe_unused]] const Stage<Context>& stage,
                [[maybe_unused]] const StageResult& result, [[maybe_unused]] Context& context) {
    if constexpr (has_plain_hooks<Hooks, Context>) {
        hooks.stage_ends(stage, result, context);
    }
}
}  // namespace detail

// The forward pass as run_pipeline_forward runs it, for as long as every stage answers at once
// (it skips, or its run_now gives its result): the pass's result. None when stages[at] has to
// wait: it has begun (the hooks saw it) and its run_now gave nothing, and
// run_pipeline_forward_from(stages, context, hooks, at) finishes the pass. A stage's exception
// goes to the caller, as the coroutine's would.
template <typename Context, typename Hooks>
requires detail::never_awaits_hooks<Hooks, Context> std::optional<ForwardResult<Context>>
run_pipeline_forward_now(const std::vector<StagePtr<Context>>& stages, Context& context,
                         Hooks& hooks, std::size_t& at) {
    for (at = 0; at < stages.size(); ++at) {
        Stage<Context>& stage = *stages[at];
        detail::stage_begins(hooks, stage);
        std::optional<StageResult> result;
        if (stage.skips(context)) {
            result.emplace(StageControl::Continue);
        } else if (!(result = stage.run_now(context))) {
            return std::nullopt;
        }
        detail::stage_ends(hooks, stage, *result, context);
        if (!*result) {
            return ForwardResult<Context>(tl::unexpect, std::move(result->error()));
        }
        if (**result == StageControl::Stop) {
            return ForwardResult<Context>(ExecutedStages<Context>(std::span(stages).first(at + 1)));
        }
    }
    return ForwardResult<Context>(ExecutedStages<Context>(std::span(stages)));
}

// The rest of the forward pass that run_pipeline_forward_now left at stages[at]: that stage is
// awaited straight away, the ones after it run as run_pipeline_forward runs them.
template <typename Context, typename Hooks>
requires detail::never_awaits_hooks<Hooks, Context> boost::asio::awaitable<ForwardResult<Context>>
run_pipeline_forward_from(const std::vector<StagePtr<Context>>& stages, Context& context,
                          Hooks& hooks, std::size_t at) {
    std::size_t ran = at;
    for (bool begun = true; ran < stages.size(); begun = false) {
        Stage<Context>& stage = *stages[ran];
        std::optional<StageResult> result;
        if (!begun) {
            detail::stage_begins(hooks, stage);
            if (stage.skips(context)) {
                result.emplace(StageControl::Continue);
            } else {
                result = stage.run_now(context);
            }
        }
        // Not a conditional expression: g++ 12 mishandles co_await in one.
        if (!result) {
            result = co_await stage.run(context);
        }
        detail::stage_ends(hooks, stage, *result, context);
        ++ran;
        if (!*result) {
            co_return tl::unexpected<PipelineError>(std::move(result->error()));
        }
        if (**result == StageControl::Stop) {
            break;
        }
    }
    co_return ExecutedStages<Context>(std::span(stages).first(ran));
}

// The inverse pass as run_pipeline_inverse runs it, for as long as the stages it comes to have
// no inverse: the pass's result. None when the first `left` stages of `executed` are still to
// run theirs (the last of them has one), which run_pipeline_inverse over them does.
template <typename Context, typename Hooks>
requires detail::never_awaits_hooks<Hooks, Context> std::optional<InverseResult>
run_pipeline_inverse_now(ExecutedStages<Context> executed, [[maybe_unused]] Context& context,
                         [[maybe_unused]] Hooks& hooks, std::size_t& left) {
    for (left = executed.size(); left > 0; --left) {
        Stage<Context>& stage = *executed[left - 1];
        if (stage.has_inverse()) {
            return std::nullopt;
        }
        if constexpr (detail::has_plain_hooks<Hooks, Context>) {
            hooks.inverse_begins(stage);
            const InverseResult passed;
            hooks.inverse_ends(stage, passed, context);
        }
    }
    return InverseResult{};
}

}  // namespace tarvex::core
