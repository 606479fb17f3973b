#include "modules/http-server/config/resolver.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "modules/http-server/handler/request_handler.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_server {

namespace {

using boost::container::small_vector;

struct WalkMatch {
    const ResolverNode* node = nullptr;
    std::uint32_t position = 0;
    // The keys consumed on the way, a range of the walk's stack arena.
    std::uint32_t stack_begin = 0;
    std::uint32_t stack_end = 0;
};

using StackArena = small_vector<const PredicateKey*, 64>;
using WalkMatches = small_vector<WalkMatch, 16>;

// Depth first: the node's own value, then what lies under the wildcards, under the exact edge
// and under the conditions that hold.
class Walker {
  public:
    Walker(std::span<const KeyView> keys, const http::HttpContext& context, StackArena& arena,
           WalkMatches& matches)
        : keys_(keys), context_(context), arena_(arena), matches_(matches) {}

    void walk(const PredicateTree& node, std::size_t position) {
        if (node.value) {
            const auto begin = static_cast<std::uint32_t>(arena_.size());
            arena_.insert(arena_.end(), stack_.begin(), stack_.end());
            matches_.push_back({node.value.get(), static_cast<std::uint32_t>(position), begin,
                                static_cast<std::uint32_t>(arena_.size())});
        }
        for (const PredicateTree::MatcherChild& child : node.matcher_children) {
            if (std::holds_alternative<WildcardMatcher>(child.matcher)) {
                auto [holds, consumed] = matcher_matches(child.matcher, keys_, position, context_);
                if (holds) {
                    stack_.push_back(&child.key);
                    walk(*child.child, position + consumed);
                    stack_.pop_back();
                }
            }
        }
        if (position < keys_.size()) {
            if (const PredicateTree::Edge* edge = node.find_edge(keys_[position])) {
                stack_.push_back(&edge->key);
                walk(*edge->child, position + 1);
                stack_.pop_back();
            }
        }
        for (const PredicateTree::MatcherChild& child : node.matcher_children) {
            if (const auto* condition = std::get_if<ConditionMatcher>(&child.matcher)) {
                read_request_ = true;
                if (condition_holds(*condition, context_)) {
                    stack_.push_back(&child.key);
                    walk(*child.child, position);
                    stack_.pop_back();
                }
            }
        }
    }

    // Some condition on the way was evaluated: what the walk found depends on the request.
    bool read_request() const noexcept { return read_request_; }

  private:
    std::span<const KeyView> keys_;
    const http::HttpContext& context_;
    StackArena& arena_;
    WalkMatches& matches_;
    small_vector<const PredicateKey*, 32> stack_;
    bool read_request_ = false;
};

std::span<const PredicateKey* const> consumed(const StackArena& arena, const WalkMatch& match) {
    return {arena.data() + match.stack_begin, arena.data() + match.stack_end};
}

bool consumed_host_key(const StackArena& arena, const WalkMatch& match) {
    for (const PredicateKey* key : consumed(arena, match)) {
        if (key->is_host_key()) {
            return true;
        }
    }
    return false;
}

using Segments = small_vector<std::string_view, 16>;

// The path without its leading slashes, split at every "/", empty segments kept.
void split_segments(std::string_view path, Segments& out) {
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    std::size_t begin = 0;
    while (true) {
        const std::size_t slash = path.find('/', begin);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(begin));
            return;
        }
        out.push_back(path.substr(begin, slash - begin));
        begin = slash + 1;
    }
}

using NodeSequence = small_vector<const ResolverNode*, 16>;
using Prefix = small_vector<std::string_view, 8>;

struct NestedState {
    const http::HttpContext& context;
    std::size_t segment_count;
    NodeSequence& nodes;
    MatchedNodes& matched;
    ResolvedConfiguration& resolved;
};

void resolve_nested_blocks(const ResolverNode& node, std::span<const KeyView> keys,
                           std::size_t segment_offset, const Prefix& prefix, NestedState& state) {
    if (node.subtree.empty()) {
        return;
    }
    StackArena arena;
    WalkMatches matches;
    Walker(keys, state.context, arena, matches).walk(node.subtree, 0);
    for (const WalkMatch& match : matches) {
        state.nodes.push_back(match.node);
        Prefix next = prefix;
        std::size_t segments = 0;
        for (const PredicateKey* key : consumed(arena, match)) {
            if (key->kind == PredicateKeyKind::PathSegment && !key->text.empty()) {
                next.push_back(key->text);
                ++segments;
            } else if (key->kind == PredicateKeyKind::Condition) {
                for (const auto& expr : key->condition->exprs) {
                    state.resolved.matched_conditions.push_back(&expr);
                }
            }
        }
        if (next.size() >= state.resolved.location_prefix.size()) {
            state.resolved.location_prefix.assign(next.begin(), next.end());
        }
        const std::size_t remaining = std::min(segment_offset + segments, state.segment_count);
        state.matched.push_back({match.node, static_cast<std::uint32_t>(remaining)});
        resolve_nested_blocks(*match.node, keys.subspan(match.position), remaining, next, state);
    }
}

// Layer lists are immutable and shared, so a list made once for a sequence of blocks serves
// every later request of this thread that meets the same blocks of the same tree.
class LayerCache {
  public:
    static constexpr std::size_t kMaxNodes = 8;

    std::shared_ptr<const core::ConfigurationLayers> get(const ResolverTree& tree,
                                                         const NodeSequence& nodes) {
        if (nodes.size() > kMaxNodes) {
            return make(tree, nodes);
        }
        std::size_t hash = static_cast<std::size_t>(tree.id) * 0x9E3779B97F4A7C15ull;
        for (const ResolverNode* node : nodes) {
            hash = (hash ^ reinterpret_cast<std::uintptr_t>(node)) * 0x100000001B3ull;
        }
        Entry& entry = entries_[(hash >> 7) % entries_.size()];
        if (entry.layers && entry.tree_id == tree.id && entry.count == nodes.size() &&
            std::equal(nodes.begin(), nodes.end(), entry.nodes.begin())) {
            return entry.layers;
        }
        entry.tree_id = tree.id;
        entry.count = nodes.size();
        std::copy(nodes.begin(), nodes.end(), entry.nodes.begin());
        entry.layers = make(tree, nodes);
        return entry.layers;
    }

    static std::shared_ptr<const core::ConfigurationLayers> make(const ResolverTree& tree,
                                                                 const NodeSequence& nodes) {
        auto layers = std::make_shared<core::ConfigurationLayers>();
        layers->reserve(nodes.size() + 1);
        if (tree.global_layer) {
            layers->push_back(tree.global_layer);
        }
        for (const ResolverNode* node : nodes) {
            layers->push_back(node->layer);
        }
        return layers;
    }

  private:
    struct Entry {
        std::uint64_t tree_id = 0;
        std::size_t count = 0;
        std::array<const ResolverNode*, kMaxNodes> nodes{};
        std::shared_ptr<const core::ConfigurationLayers> layers;
    };
    std::array<Entry, 128> entries_{};
};

LayerCache& layer_cache() {
    thread_local LayerCache cache;
    return cache;
}

// The requests of a connection name the same host again and again, so each thread keeps the
// labels of its last host, as views into its own copy of the text. The views are read only
// during a lookup; what a resolution keeps refers to the tree's keys. Texts longer than a DNS
// name are split anew each time.
class HostLabelMemo {
  public:
    static constexpr std::size_t kMaxText = 255;

    void append(std::string_view host, KeyViews& out) {
        if (host.size() > kMaxText) {
            split_host_labels(host, out);
            return;
        }
        if (!valid_ || std::string_view(text_) != host) {
            valid_ = false;
            text_.assign(host);
            labels_.clear();
            split_host_labels(text_, labels_);
            valid_ = true;
        }
        out.insert(out.end(), labels_.begin(), labels_.end());
    }

  private:
    bool valid_ = false;
    std::string text_;
    KeyViews labels_;
};

HostLabelMemo& host_label_memo() {
    thread_local HostLabelMemo memo;
    return memo;
}

// What the walks over the host-level blocks found: those that apply in layer order, the most
// specific of them and the host labels it matched (views into the tree's keys, "*" for the
// wildcard).
struct HostLevel {
    NodeSequence nodes;
    const ResolverNode* most_specific = nullptr;
    small_vector<std::string_view, 8> labels;

    // What request handling is handed when no block below the host level can apply, made on the
    // first such lookup.
    struct Answer {
        std::shared_ptr<const core::ConfigurationLayers> layers;
        std::optional<std::string> host;
        bool status_error_handlers = false;
    };
    std::optional<Answer> answer;
};

// The host-level walks read the local address and the host name, and the request itself only
// where a block on the way has a condition. A connection's requests name the same host on the
// same address again and again, so each thread keeps the last answer of walks that read no
// condition. Trees are told apart by their id, which is never reused; trees without one (0)
// are not kept.
class HostLevelMemo {
  public:
    HostLevel* find(const ResolverTree& tree,
                    const std::optional<boost::asio::ip::address>& local_ip,
                    std::string_view host) noexcept {
        if (valid_ && tree.id != 0 && tree_id_ == tree.id && local_ip_ == local_ip &&
            std::string_view(host_) == host) {
            return &level_;
        }
        return nullptr;
    }

    // The answer to fill for a lookup that found nothing kept; it stays valid until the next
    // lookup of this thread.
    HostLevel& start() noexcept {
        valid_ = false;
        level_.nodes.clear();
        level_.most_specific = nullptr;
        level_.labels.clear();
        level_.answer.reset();
        return level_;
    }

    // Keeps the answer that `start` handed out for lookups of the same tree, address and host.
    void keep(const ResolverTree& tree, const std::optional<boost::asio::ip::address>& local_ip,
              std::string_view host) {
        if (tree.id == 0 || host.size() > HostLabelMemo::kMaxText) {
            return;
        }
        tree_id_ = tree.id;
        local_ip_ = local_ip;
        host_.assign(host);
        valid_ = true;
    }

  private:
    bool valid_ = false;
    std::uint64_t tree_id_ = 0;
    std::optional<boost::asio::ip::address> local_ip_;
    std::string host_;
    HostLevel level_;
};

HostLevelMemo& host_level_memo() {
    thread_local HostLevelMemo memo;
    return memo;
}

// Walks the host-level blocks. False when none applies. `read_request` tells whether some
// condition was evaluated on the way.
bool walk_host_level(const ResolverTree& tree,
                     const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
                     const http::HttpContext& context, HostLevel& level, bool& read_request) {
    // One key list serves both trees: the address keys, then the host's labels. A part no
    // block of the port can read is not made: the walks would find nothing under it.
    const bool ip_walk = local_ip && !tree.ip_tree.empty();
    const bool host_walk = !tree.host_tree.empty();
    const bool labels = (host_walk && (!tree.host_tree.edges.empty() ||
                                       !tree.host_tree.matcher_children.empty())) ||
                        (ip_walk && tree.ip_tree_reads_labels);
    KeyViews keys;
    if (ip_walk) {
        host_address_keys(*local_ip, keys);
    }
    const std::size_t labels_begin = keys.size();
    if (labels) {
        host_label_memo().append(host, keys);
    }
    const std::span<const KeyView> ip_keys(keys.data(), keys.size());

    StackArena arena;
    WalkMatches host_matches;
    read_request = false;
    if (host_walk) {
        Walker walker(ip_keys.subspan(labels_begin), context, arena, host_matches);
        walker.walk(tree.host_tree, 0);
        read_request = read_request || walker.read_request();
    }
    WalkMatches ip_matches;
    if (ip_walk) {
        Walker walker(ip_keys, context, arena, ip_matches);
        walker.walk(tree.ip_tree, 0);
        read_request = read_request || walker.read_request();
    }

    // Every match of either walk is a host-level block.
    const WalkMatch* most_specific = nullptr;
    auto add = [&](const WalkMatch& match) {
        level.nodes.push_back(match.node);
        most_specific = &match;
    };
    // Host-level order: the block without filters, address-only blocks, host blocks, blocks
    // with both filters; later entries are more specific.
    for (const WalkMatch& m : host_matches) {
        if (m.stack_begin == m.stack_end) {
            add(m);
            break;
        }
    }
    for (const WalkMatch& m : ip_matches) {
        if (!consumed_host_key(arena, m)) {
            add(m);
        }
    }
    for (const WalkMatch& m : host_matches) {
        if (consumed_host_key(arena, m)) {
            add(m);
        }
    }
    for (const WalkMatch& m : ip_matches) {
        if (consumed_host_key(arena, m)) {
            add(m);
        }
    }
    if (most_specific == nullptr) {
        return false;
    }
    level.most_specific = most_specific->node;
    auto labels_matched = consumed(arena, *most_specific);
    for (auto it = labels_matched.rbegin(); it != labels_matched.rend(); ++it) {
        if ((*it)->kind == PredicateKeyKind::HostLabel) {
            level.labels.push_back((*it)->text);
        } else if ((*it)->kind == PredicateKeyKind::HostWildcard) {
            level.labels.push_back("*");
        }
    }
    return true;
}

}  // namespace

bool Resolution::has_error_handlers() const noexcept {
    for (const MatchedNode& matched : matched_nodes) {
        if (matched.node->has_error_handlers()) {
            return true;
        }
    }
    return false;
}

bool Resolution::has_status_error_handlers() const noexcept {
    for (const MatchedNode& matched : matched_nodes) {
        if (!matched.node->status_error_handlers.empty()) {
            return true;
        }
    }
    return false;
}

boost::asio::ip::address canonical_address(const boost::asio::ip::address& address) noexcept {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        }
    }
    return address;
}

namespace {

// The resolution, and when asked for the segments its matched nodes count in.
std::optional<Resolution> resolve(const std::shared_ptr<const ResolverTree>& tree_handle,
                                  const std::optional<boost::asio::ip::address>& local_ip,
                                  std::string_view host, std::string_view path,
                                  const http::HttpContext& context, Segments* segments) {
    const ResolverTree& tree = *tree_handle;
    HostLevelMemo& memo = host_level_memo();
    const HostLevel* level = memo.find(tree, local_ip, host);
    if (level == nullptr) {
        HostLevel& walked = memo.start();
        bool read_request = false;
        if (!walk_host_level(tree, local_ip, host, context, walked, read_request)) {
            return std::nullopt;
        }
        if (!read_request) {
            memo.keep(tree, local_ip, host);
        }
        level = &walked;
    }

    // Built in place and returned as it is. Made engaged at once: an empty optional of a large
    // type has its whole storage zeroed first.
    std::optional<Resolution> result(std::in_place);
    Resolution& out = *result;
    ResolvedConfiguration& resolved = out.resolved;
    for (const ResolverNode* node : level->nodes) {
        out.matched_nodes.push_back({node, 0});
    }
    const std::size_t global_layers_end = tree.global_layer ? 1 : 0;
    const std::size_t host_layers_end = global_layers_end + level->nodes.size();

    if (segments != nullptr) {
        split_segments(path, *segments);
    }

    // The path is read only by nested blocks, which add theirs to a copy of the host's blocks.
    NodeSequence nested_nodes;
    const NodeSequence* nodes = &level->nodes;
    if (!level->most_specific->subtree.empty()) {
        for (const ResolverNode* node : level->nodes) {
            nested_nodes.push_back(node);
        }
        nodes = &nested_nodes;
        KeyViews keys;
        const std::size_t segment_count = path_keys(path, keys);
        NestedState state{context, segment_count, nested_nodes, out.matched_nodes, resolved};
        resolve_nested_blocks(*level->most_specific, keys, 0, Prefix{}, state);
    }

    for (std::string_view label : level->labels) {
        resolved.matched_host_labels.push_back(label);
    }
    resolved.local_ip = local_ip;
    resolved.configuration = core::LayeredConfiguration(layer_cache().get(tree, *nodes),
                                                        host_layers_end, global_layers_end);
    resolved.tree = tree_handle;
    return result;
}

void resolve_error_nested_blocks(const ResolverNode& node, std::span<const KeyView> keys,
                                 const http::HttpContext& context,
                                 core::ConfigurationLayers& layers) {
    StackArena arena;
    WalkMatches matches;
    Walker(keys, context, arena, matches).walk(node.subtree, 0);
    for (const WalkMatch& match : matches) {
        layers.push_back(match.node->layer);
        resolve_error_nested_blocks(*match.node, keys.subspan(match.position), context, layers);
    }
}

}  // namespace

std::optional<Resolution> resolve_configuration(
    const std::shared_ptr<const ResolverTree>& tree,
    const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
    std::string_view path, const http::HttpContext& context) {
    return resolve(tree, local_ip, host, path, context, nullptr);
}

namespace {

// The host pattern's labels joined by "."; none without labels.
std::optional<std::string> joined_labels(const small_vector<std::string_view, 8>& labels) {
    std::optional<std::string> joined;
    if (!labels.empty()) {
        std::string& text = joined.emplace();
        for (std::string_view label : labels) {
            if (!text.empty()) {
                text += '.';
            }
            text += label;
        }
    }
    return joined;
}

}  // namespace

std::optional<ConfigurationMatch> resolve_match(
    const std::shared_ptr<const ResolverTree>& tree_handle,
    const std::optional<boost::asio::ip::address>& local_ip, std::string_view host,
    std::string_view path, const http::HttpContext& context) {
    const ResolverTree& tree = *tree_handle;
    // When the kept host-level blocks have no nested blocks, the path and the request have
    // nothing left to choose: the answer is that of the host-level blocks alone.
    if (HostLevel* level = host_level_memo().find(tree, local_ip, host);
        level != nullptr && level->most_specific->subtree.empty()) {
        if (!level->answer) {
            HostLevel::Answer& answer = level->answer.emplace();
            answer.layers = layer_cache().get(tree, level->nodes);
            answer.host = joined_labels(level->labels);
            answer.status_error_handlers = std::any_of(
                level->nodes.begin(), level->nodes.end(),
                [](const ResolverNode* n) { return !n->status_error_handlers.empty(); });
        }
        const HostLevel::Answer& answer = *level->answer;
        const std::size_t global_layers_end = tree.global_layer ? 1 : 0;
        return std::optional<ConfigurationMatch>(
            std::in_place,
            core::LayeredConfiguration(answer.layers, global_layers_end + level->nodes.size(),
                                       global_layers_end),
            answer.host, std::vector<std::string>(), answer.status_error_handlers);
    }
    std::optional<Resolution> resolution =
        resolve(tree_handle, local_ip, host, path, context, nullptr);
    if (!resolution) {
        return std::nullopt;
    }
    const auto& prefix = resolution->resolved.location_prefix;
    // Built in place from its parts rather than built empty and then assigned.
    return std::optional<ConfigurationMatch>(
        std::in_place, std::move(resolution->resolved.configuration),
        joined_labels(resolution->resolved.matched_host_labels),
        std::vector<std::string>(prefix.begin(), prefix.end()),
        resolution->has_status_error_handlers());
}

std::optional<ErrorResolution> resolve_error_configuration(
    const std::shared_ptr<const ResolverTree>& tree,
    std::optional<boost::asio::ip::address> local_ip, std::string_view host, std::string_view path,
    std::uint16_t status, const http::HttpContext& context) {
    if (local_ip) {
        local_ip = canonical_address(*local_ip);
    }
    Segments segments;
    std::optional<Resolution> resolution = resolve(tree, local_ip, host, path, context, &segments);
    if (!resolution) {
        return std::nullopt;
    }
    ErrorResolution out;
    out.resolved = std::move(resolution->resolved);
    out.resolved.error_status = status;

    auto layers = std::make_shared<core::ConfigurationLayers>(out.resolved.configuration.layers());
    for (const MatchedNode& matched : resolution->matched_nodes) {
        // Inside a handler the remaining path is rooted again.
        KeyViews keys;
        keys.push_back({PredicateKeyKind::PathSegment, 0, {}});
        for (std::size_t i = matched.segments_consumed; i < segments.size(); ++i) {
            keys.push_back({PredicateKeyKind::PathSegment, 0, segments[i]});
        }
        auto apply = [&](const std::shared_ptr<const ResolverNode>& handler) {
            out.error_handled = true;
            layers->push_back(handler->layer);
            resolve_error_nested_blocks(*handler, keys, context, *layers);
        };
        for (const auto& handler : matched.node->default_error_handlers) {
            apply(handler);
        }
        auto by_status = matched.node->status_error_handlers.find(status);
        if (by_status != matched.node->status_error_handlers.end()) {
            for (const auto& handler : by_status->second) {
                apply(handler);
            }
        }
    }
    const std::size_t inner = out.resolved.configuration.inner_bound();
    const std::size_t outer = out.resolved.configuration.outer_count();
    out.resolved.configuration = core::LayeredConfiguration(std::move(layers), inner, outer);
    return out;
}

}  // namespace tarvex::http_server
