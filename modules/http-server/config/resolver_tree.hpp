#pragma once
// The per-port index of host blocks and of the `location`, `if`, `if_not` and `handle_error`
// blocks nested in them. Built once per port and generation, then only read, by every
// primary thread at once without locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/server_configuration.hpp"
#include "modules/http-server/config/condition.hpp"
#include "modules/http-server/config/predicate_key.hpp"

namespace tarvex::http_server {

struct ResolverBlock;
using SharedResolverBlock = std::shared_ptr<const ResolverBlock>;

struct ScopedBlock {
    enum class Kind : std::uint8_t { Location, If, IfNot };
    Kind kind = Kind::Location;
    std::string path;                                         // Location
    std::vector<core::ServerConfigurationMatcherExpr> exprs;  // If, IfNot
    SharedResolverBlock block;
};

struct ErrorHandlerBlock {
    std::optional<std::uint16_t> status;
    SharedResolverBlock block;
};

// One configuration block read for the tree: its nested blocks apart, and the rest of its
// directives (without `location`, `if`, `if_not` and `handle_error`).
struct ResolverBlock {
    std::vector<ScopedBlock> scoped_blocks;  // locations, then `if`, then `if_not`
    std::vector<ErrorHandlerBlock> error_handlers;
    std::shared_ptr<const core::DirectiveMap> directives =
        std::make_shared<const core::DirectiveMap>();
};

struct ResolverNode;

// A radix tree over key paths with one exact key per edge; matcher keys (the host wildcard
// and conditions) hang off a node in insertion order and are evaluated during a lookup.
struct PredicateTree {
    struct MatcherChild {
        PredicateMatcher matcher;
        PredicateKey key;
        std::unique_ptr<PredicateTree> child;
    };
    struct Edge {
        PredicateKey key;
        std::unique_ptr<PredicateTree> child;
    };

    std::shared_ptr<const ResolverNode> value;
    std::vector<MatcherChild> matcher_children;
    std::vector<Edge> edges;  // sorted by compare_exact of the key

    const Edge* find_edge(const KeyView& key) const noexcept;
    // Neither a value nor anything under it.
    bool empty() const noexcept { return !value && matcher_children.empty() && edges.empty(); }
};

// One built block, shared by the tree and every layer list made from it.
struct ResolverNode {
    // The block's directives without the four nesting ones, no matchers, no span.
    std::shared_ptr<const core::ServerConfigurationBlock> layer;
    PredicateTree subtree;  // locations under their path keys, conditions under one key each
    std::vector<std::shared_ptr<const ResolverNode>> default_error_handlers;
    std::map<std::uint16_t, std::vector<std::shared_ptr<const ResolverNode>>> status_error_handlers;

    bool has_error_handlers() const noexcept {
        return !default_error_handlers.empty() || !status_error_handlers.empty();
    }
};

struct ResolverTree {
    PredicateTree host_tree;  // blocks without an address filter
    PredicateTree ip_tree;    // blocks with an address filter
    // Some block with an address filter also names a host, so that a lookup of ip_tree needs
    // the host's labels. assemble_resolver_tree sets it; a tree filled by other means keeps the
    // default, which always splits the labels.
    bool ip_tree_reads_labels = true;
    std::shared_ptr<const core::ServerConfigurationBlock> global_layer;
    // Tells trees apart in per-thread caches; never reused within a process.
    std::uint64_t id = 0;
};

// Reads the nesting directives of a block. The first fault ends the read.
Result<ResolverBlock> parse_resolver_blocks(const core::ServerConfigurationBlock& block);

// Builds the node of a block; conditions whose literal pattern does not compile are dropped.
std::shared_ptr<const ResolverNode> build_resolver_tree(const ResolverBlock& block);

// The value slot at the end of the key path, created as needed.
std::shared_ptr<const ResolverNode>& resolver_tree_insert(PredicateTree& tree,
                                                          const std::vector<PredicateKey>& keys);

// The tree of a port's host blocks (already combined), with the global block first in every
// lookup. The first fault of a host block is the error.
Result<std::shared_ptr<const ResolverTree>> assemble_resolver_tree(
    const std::vector<
        std::pair<core::ServerConfigurationHostFilters, core::ServerConfigurationBlock>>& hosts,
    std::shared_ptr<const core::ServerConfigurationBlock> global_block);

// Visits the block, then depth first the child blocks of its `if`, `if_not`, `handle_error`
// and `location` entries (names in this order, entries in file order).
void for_each_nested_block(const core::ServerConfigurationBlock& block,
                           const std::function<void(const core::ServerConfigurationBlock&)>& visit);
std::vector<const core::ServerConfigurationBlock*> nested_blocks(
    const core::ServerConfigurationBlock& block);

}  // namespace tarvex::http_server
