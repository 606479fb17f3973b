/*
 * Supplies the texts of PipelineError and orders stages with Kahn's algorithm. order_stages
 * resolves constraint names to positions, turns the constraints into edges, then keeps taking a
 * stage with no open predecessors and releasing its successors.
 */
#include "core/stage.hpp"

#include <algorithm>
#include <unordered_map>

namespace tarvex::core {

// The view points into this error's own string, so it must not outlive the error.
std::string_view PipelineError::message() const noexcept {
    if (const auto* failed = std::get_if<Failed>(&value_)) {
        return failed->message;
    }
    return {};
}

std::string PipelineError::to_string() const {
    if (const auto* failed = std::get_if<Failed>(&value_)) {
        std::string out = "pipeline error: ";
        out += failed->message;
        return out;
    }
    return "pipeline terminated by stage";
}

Result<std::vector<std::size_t>> order_stages(std::span<const StageOrderingItem> items) {
    const std::size_t n = items.size();

    // A later entry with the same name takes the name over.
    std::unordered_map<std::string_view, std::size_t> by_name;
    by_name.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        by_name.insert_or_assign(items[i].name, i);
    }

    std::vector<std::size_t> in_degree(n, 0);
    std::vector<std::vector<std::size_t>> successors(n);
    auto add_edge = [&](std::size_t from, std::size_t to) {
        auto& out = successors[from];
        if (std::find(out.begin(), out.end(), to) != out.end()) {
            return;  // the same edge counts once, however often it is stated
        }
        // Both records must change together: the main loop lowers in_degree once per listed
        // successor, so an unmatched count would look like a cycle.
        out.push_back(to);
        ++in_degree[to];
    };
    for (std::size_t j = 0; j < n; ++j) {
        for (const StageConstraint& constraint : items[j].constraints) {
            auto it = by_name.find(constraint.stage);
            if (it == by_name.end()) {
                continue;
            }
            // A stage whose constraint resolves to itself gets an edge to itself and ends in the
            // cycle error.
            const std::size_t k = it->second;
            if (constraint.relation == StageConstraint::Relation::After) {
                add_edge(k, j);
            } else {
                add_edge(j, k);
            }
        }
    }

    // Ascending by name as byte strings; inserting after equal names keeps the order that a
    // stable sort of the appended list would give.
    auto name_less = [&](std::size_t a, std::size_t b) { return items[a].name < items[b].name; };
    std::vector<std::size_t> ready;
    ready.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (in_degree[i] == 0) {
            ready.push_back(i);
        }
    }
    std::stable_sort(ready.begin(), ready.end(), name_less);

    std::vector<std::size_t> order;
    order.reserve(n);
    while (!ready.empty()) {
        // The list ascends, so the back is the greatest name. With a, b, c and b after c, ready
        // starts as a, c; taking c frees b, which lands behind a, giving c, b, a.
        const std::size_t next = ready.back();
        ready.pop_back();
        order.push_back(next);
        for (std::size_t successor : successors[next]) {
            if (--in_degree[successor] == 0) {
                ready.insert(std::upper_bound(ready.begin(), ready.end(), successor, name_less),
                             successor);
            }
        }
    }
    // Stages on a cycle or behind one never reach in-degree zero, so they are absent from the
    // order. Empty input passes and gives an empty order.
    if (order.size() < n) {
        return make_error(std::string(kStageCycleMessage));
    }
    return order;
}

}  // namespace tarvex::core
