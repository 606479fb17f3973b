/*
 * Turns a port's host blocks into the tree that request lookups walk. Each host block is first
 * parsed into nested blocks plus remaining directives, with repeated blocks merged, then built
 * bottom-up into nodes, and the nodes are filed under key paths by address, host labels, location
 * path or condition. Parsing works on copies and returns the first fault, so a tree is handed out
 * only when every host block parsed. Edges are kept sorted on insertion because the lookup is a
 * binary search. The last two functions walk the raw blocks instead and do not depend on the tree.
 */
#include "modules/http-server/config/resolver_tree.hpp"

#include <algorithm>
#include <atomic>

namespace tarvex::http_server {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;

// Binary search over the half-open range [low, high). With 5 edges and a key equal to the fourth,
// middle is 2 (edge too small, low becomes 3), then 4 (edge too large, high becomes 4), then 3,
// which matches. It depends on edges being sorted by compare_exact, which resolver_tree_insert
// maintains. The pointer refers into the vector, so a later insertion into the same node can
// invalidate it.
const PredicateTree::Edge* PredicateTree::find_edge(const KeyView& key) const noexcept {
    // One three-way comparison per step, and done at the first equal key.
    std::size_t low = 0;
    std::size_t high = edges.size();
    // An empty range means the key is absent; a node without edges ends here at once.
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const std::strong_ordering order = compare_exact(KeyView::of(edges[middle].key), key);
        if (order == 0) {
            return &edges[middle];
        }
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

namespace {

// Appends `add` to `existing`: directives name by name after the existing entries, nested
// blocks after the existing ones, without merging at that level.
SharedResolverBlock merge_blocks(const ResolverBlock& existing, ResolverBlock add) {
    // The existing block is shared as const, so the merge fills a copy and the caller swaps its
    // pointer.
    auto merged = std::make_shared<ResolverBlock>(existing);
    // Copying the block copies only the pointer to its directive map, so the map needs its own
    // copy before entries are added.
    auto map = std::make_shared<core::DirectiveMap>(*existing.directives);
    for (const auto& [name, entries] : *add.directives) {
        // A name new to the map starts as an empty list here, so one insert covers both cases:
        // existing entries a and added b, c give a, b, c.
        auto& target = (*map)[name];
        target.insert(target.end(), entries.begin(), entries.end());
    }
    merged->directives = std::move(map);
    for (ScopedBlock& scoped : add.scoped_blocks) {
        merged->scoped_blocks.push_back(std::move(scoped));
    }
    for (ErrorHandlerBlock& handler : add.error_handlers) {
        merged->error_handlers.push_back(std::move(handler));
    }
    return merged;
}

// Removes the entries of one name from the map and returns them, or an empty list if the name is
// absent. The removal is what separates nesting directives from plain ones: what is still in the
// map after all the takes becomes the block's own directives.
std::vector<ServerConfigurationDirectiveEntry> take(core::DirectiveMap& map,
                                                    std::string_view name) {
    auto it = map.find(name);
    if (it == map.end()) {
        return {};
    }
    // Moved out before the erase, which destroys the map's element.
    std::vector<ServerConfigurationDirectiveEntry> entries = std::move(it->second);
    map.erase(it);
    return entries;
}

// Shared by `if` and `if_not`, which differ only in kind and error text. Each entry's first
// argument names a matcher of the enclosing block, and its expressions rather than its name go
// into the result. Entries without a text argument are passed over; an unknown matcher is reported
// before a missing block.
Result<void> read_conditions(const ServerConfigurationBlock& block,
                             std::vector<ServerConfigurationDirectiveEntry> entries,
                             ScopedBlock::Kind kind, std::string_view no_block_message,
                             std::vector<ScopedBlock>& scoped) {
    for (ServerConfigurationDirectiveEntry& entry : entries) {
        if (entry.args.empty() || !entry.args[0].is_string()) {
            continue;
        }
        const std::string& name = *entry.args[0].as_string();
        auto matcher = block.matchers.find(name);
        if (matcher == block.matchers.end()) {
            return make_error("Undefined matcher '{}'", name);
        }
        if (!entry.children) {
            return make_error("{}", no_block_message);
        }
        auto child = parse_resolver_blocks(*entry.children);
        if (!child) {
            return tl::unexpected(child.error());
        }
        // Blocks are the same condition when kind and expressions agree, so two matchers with
        // different names but equal expressions share one block. The kind test also keeps out
        // locations, which are already in this list and have no expressions.
        auto same = std::find_if(scoped.begin(), scoped.end(), [&](const ScopedBlock& s) {
            return s.kind == kind && s.exprs == matcher->second.exprs;
        });
        if (same != scoped.end()) {
            same->block = merge_blocks(*same->block, std::move(*child));
        } else {
            scoped.push_back({kind,
                              {},
                              matcher->second.exprs,
                              std::make_shared<const ResolverBlock>(std::move(*child))});
        }
    }
    return {};
}

}  // namespace

Result<ResolverBlock> parse_resolver_blocks(const ServerConfigurationBlock& block) {
    // The takes below empty entries out of this map, so it is a copy and the source block stays
    // intact for other readers.
    core::DirectiveMap map = *block.directives;
    ResolverBlock out;

    for (ServerConfigurationDirectiveEntry& entry : take(map, "location")) {
        if (entry.args.empty() || !entry.args[0].is_string()) {
            continue;
        }
        if (!entry.children) {
            return make_error("Location directive must have a block");
        }
        auto child = parse_resolver_blocks(*entry.children);
        if (!child) {
            return tl::unexpected(child.error());
        }
        const std::string& path = *entry.args[0].as_string();
        // Comparing the path alone is enough here because the list holds nothing but locations
        // until the conditions are read below.
        auto same = std::find_if(out.scoped_blocks.begin(), out.scoped_blocks.end(),
                                 [&](const ScopedBlock& s) { return s.path == path; });
        if (same != out.scoped_blocks.end()) {
            same->block = merge_blocks(*same->block, std::move(*child));
        } else {
            out.scoped_blocks.push_back({ScopedBlock::Kind::Location,
                                         path,
                                         {},
                                         std::make_shared<const ResolverBlock>(std::move(*child))});
        }
    }
    if (auto r = read_conditions(block, take(map, "if"), ScopedBlock::Kind::If,
                                 "`if` directive must have a block", out.scoped_blocks);
        !r) {
        return tl::unexpected(r.error());
    }
    if (auto r = read_conditions(block, take(map, "if_not"), ScopedBlock::Kind::IfNot,
                                 "`if_not` directive must have a block", out.scoped_blocks);
        !r) {
        return tl::unexpected(r.error());
    }
    // Handlers are grouped by status, and an empty status equals another empty one. `handle_error
    // 404`, `handle_error` and `handle_error 404` therefore give two handlers: 404 with both of
    // its blocks merged, and one default.
    for (ServerConfigurationDirectiveEntry& entry : take(map, "handle_error")) {
        // Stays empty when the first argument is missing or not a number, which makes the entry a
        // default handler.
        std::optional<std::uint16_t> status;
        if (!entry.args.empty()) {
            if (const std::int64_t* n = entry.args[0].as_number()) {
                status = static_cast<std::uint16_t>(static_cast<std::uint64_t>(*n) & 0xFFFF);
            }
        }
        if (!entry.children) {
            return make_error("Error directive must have a block");
        }
        auto child = parse_resolver_blocks(*entry.children);
        if (!child) {
            return tl::unexpected(child.error());
        }
        auto same = std::find_if(out.error_handlers.begin(), out.error_handlers.end(),
                                 [&](const ErrorHandlerBlock& h) { return h.status == status; });
        if (same != out.error_handlers.end()) {
            same->block = merge_blocks(*same->block, std::move(*child));
        } else {
            out.error_handlers.push_back(
                {status, std::make_shared<const ResolverBlock>(std::move(*child))});
        }
    }
    // Has to follow every take, since the map now holds just the directives that are not nesting
    // ones.
    out.directives = std::make_shared<const core::DirectiveMap>(std::move(map));
    return out;
}

// Walks from the root one key at a time, reusing a child with an equal key and creating it
// otherwise. An empty key path yields the root's own slot. The returned reference survives later
// insertions because children are held by pointer: growing a vector moves the pointers, not the
// trees.
std::shared_ptr<const ResolverNode>& resolver_tree_insert(PredicateTree& tree,
                                                          const std::vector<PredicateKey>& keys) {
    PredicateTree* node = &tree;
    for (const PredicateKey& key : keys) {
        if (!key.is_exact()) {
            // Matcher keys have no sort order to search by, so they are compared one by one, and
            // new ones go to the end to keep insertion order.
            auto it =
                std::find_if(node->matcher_children.begin(), node->matcher_children.end(),
                             [&](const PredicateTree::MatcherChild& c) { return c.key == key; });
            if (it != node->matcher_children.end()) {
                node = it->child.get();
                continue;
            }
            // The default covers the non-exact keys that are not conditions.
            PredicateMatcher matcher = WildcardMatcher{};
            if (key.kind == PredicateKeyKind::Condition) {
                // Conditions reach the tree only after they compiled once already.
                auto compiled = compile_condition_matcher(*key.condition);
                matcher = compiled ? PredicateMatcher(std::move(*compiled))
                                   : PredicateMatcher(ConditionMatcher{{}, true});
            }
            node->matcher_children.push_back(
                {std::move(matcher), key, std::make_unique<PredicateTree>()});
            node = node->matcher_children.back().child.get();
            continue;
        }
        const KeyView view = KeyView::of(key);
        // Finds the first edge not less than the key, which is either the equal edge or the place
        // where a new one keeps the order find_edge relies on.
        auto it = std::lower_bound(node->edges.begin(), node->edges.end(), view,
                                   [](const PredicateTree::Edge& edge, const KeyView& k) {
                                       return compare_exact(KeyView::of(edge.key), k) < 0;
                                   });
        if (it == node->edges.end() || compare_exact(KeyView::of(it->key), view) != 0) {
            // The insertion may reallocate the vector, so the iterator is taken anew from its
            // result.
            it = node->edges.insert(it, {key, std::make_unique<PredicateTree>()});
        }
        node = it->child.get();
    }
    return node->value;
}

// Recursive: each child node is complete before it is attached, and is not changed afterwards. A
// location is spread over the keys of its path, while a condition takes a single key, so
// conditions are met in the order of the parsed list.
std::shared_ptr<const ResolverNode> build_resolver_tree(const ResolverBlock& block) {
    auto node = std::make_shared<ResolverNode>();
    for (const ScopedBlock& scoped : block.scoped_blocks) {
        if (scoped.kind == ScopedBlock::Kind::Location) {
            auto child = build_resolver_tree(*scoped.block);
            resolver_tree_insert(node->subtree, path_keys(scoped.path)) = std::move(child);
            continue;
        }
        PredicateKey key =
            PredicateKey::make_condition(scoped.exprs, scoped.kind == ScopedBlock::Kind::IfNot);
        // Tested before the child is built, so a dropped condition takes everything nested in it
        // along.
        if (!compile_condition_matcher(*key.condition)) {
            continue;  // validation reports the pattern; the block never applies
        }
        auto child = build_resolver_tree(*scoped.block);
        resolver_tree_insert(node->subtree, {key}) = std::move(child);
    }
    for (const ErrorHandlerBlock& handler : block.error_handlers) {
        auto child = build_resolver_tree(*handler.block);
        if (handler.status) {
            // Kept as a list, because merging two blocks appends their handlers and can leave
            // several with the same status.
            node->status_error_handlers[*handler.status].push_back(std::move(child));
        } else {
            node->default_error_handlers.push_back(std::move(child));
        }
    }
    auto layer = std::make_shared<ServerConfigurationBlock>();
    // The directive map is shared with the parsed block, not copied.
    layer->directives = block.directives;
    node->layer = std::move(layer);
    return node;
}

namespace {

// Depth-first search that ends at the first host key. It follows the predicate tree's own children
// and does not enter the subtrees of the nodes stored as values.
bool holds_host_keys(const PredicateTree& tree) {
    for (const PredicateTree::MatcherChild& child : tree.matcher_children) {
        if (child.key.is_host_key() || holds_host_keys(*child.child)) {
            return true;
        }
    }
    for (const PredicateTree::Edge& edge : tree.edges) {
        if (edge.key.is_host_key() || holds_host_keys(*edge.child)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Result<std::shared_ptr<const ResolverTree>> assemble_resolver_tree(
    const std::vector<std::pair<core::ServerConfigurationHostFilters, ServerConfigurationBlock>>&
        hosts,
    std::shared_ptr<const ServerConfigurationBlock> global_block) {
    // One counter for all threads, starting at 1 so that an assembled tree differs from the
    // default id 0. Relaxed order suffices because only the uniqueness of the number matters, not
    // its order relative to other memory.
    static std::atomic<std::uint64_t> next_id{1};
    auto tree = std::make_shared<ResolverTree>();
    tree->id = next_id.fetch_add(1, std::memory_order_relaxed);
    for (const auto& [filters, block] : hosts) {
        auto parsed = parse_resolver_blocks(block);
        if (!parsed) {
            return tl::unexpected(parsed.error());
        }
        auto node = build_resolver_tree(*parsed);
        // A view into the filters, which outlive this iteration.
        std::optional<std::string_view> host;
        if (filters.host) {
            host = *filters.host;
        }
        // The address decides the tree: with one, the block goes to ip_tree whether or not it
        // names a host. The assignment replaces a node already in the slot, hence the need for
        // hosts with equal filters to be combined beforehand.
        if (filters.ip) {
            resolver_tree_insert(tree->ip_tree, host_filter_keys(*filters.ip, host)) =
                std::move(node);
        } else if (host) {
            resolver_tree_insert(tree->host_tree, split_host_labels(*host)) = std::move(node);
        } else {
            // Without address or host the block sits at the root of host_tree.
            resolver_tree_insert(tree->host_tree, {}) = std::move(node);
        }
    }
    // Computed after the loop, when all keys are in place.
    tree->ip_tree_reads_labels = holds_host_keys(tree->ip_tree);
    tree->global_layer = std::move(global_block);
    return std::shared_ptr<const ResolverTree>(std::move(tree));
}

// The block itself comes first, and each child is followed to its end before the next. For a block
// with a location L and an `if` C that contains a location D, the order is block, C, D, L.
void for_each_nested_block(const ServerConfigurationBlock& block,
                           const std::function<void(const ServerConfigurationBlock&)>& visit) {
    visit(block);
    for (std::string_view name : {"if", "if_not", "handle_error", "location"}) {
        if (const auto* entries = block.find(name)) {
            for (const ServerConfigurationDirectiveEntry& entry : *entries) {
                if (entry.children) {
                    for_each_nested_block(*entry.children, visit);
                }
            }
        }
    }
}

// The first element is the block passed in. The pointers own nothing and are valid only while that
// block and its children live unchanged.
std::vector<const ServerConfigurationBlock*> nested_blocks(const ServerConfigurationBlock& block) {
    std::vector<const ServerConfigurationBlock*> out;
    for_each_nested_block(block, [&](const ServerConfigurationBlock& b) { out.push_back(&b); });
    return out;
}

}  // namespace tarvex::http_server
