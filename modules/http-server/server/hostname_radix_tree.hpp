#pragma once
// Host names to values, with exact names and leftmost-"*" wildcard names side by side. A
// lookup answers with the most specific entry that covers the name: the exact entry for that
// very name, else the deepest wildcard above it. Filled once while a port is built and only
// read afterwards, so lookups take no lock.
//
// Names are split at "." and read right to left (the top-level label first); empty labels are
// dropped, so leading, trailing and doubled dots change nothing. Labels compare byte for byte:
// callers that need case-insensitive matching hand in lower-case names.

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::http_server {

// The labels of a name, right to left, as views into it.
inline void split_host_labels_reversed(std::string_view name, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t end = name.size();
    while (end > 0) {
        std::size_t dot = name.rfind('.', end - 1);
        std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
        if (begin < end) {
            out.push_back(name.substr(begin, end - begin));
        }
        if (dot == std::string_view::npos) {
            break;
        }
        end = dot;
    }
}

template <typename V>
class HostnameRadixTree {
  public:
    // One edge key: one or more labels, right to left.
    using HostnameRadixTreeMultiKey = std::vector<std::string>;

    struct HostnameRadixTreeNode {
        std::optional<V> exact_value;
        std::optional<V> wildcard_value;
        // Children keyed by the first label of their edge: siblings never share it.
        std::map<std::string,
                 std::pair<HostnameRadixTreeMultiKey, std::unique_ptr<HostnameRadixTreeNode>>,
                 std::less<>>
            children;
    };

    HostnameRadixTree() : root_(std::make_unique<HostnameRadixTreeNode>()) {}
    HostnameRadixTree(const HostnameRadixTree& other) : root_(clone(*other.root_)) {}
    HostnameRadixTree& operator=(const HostnameRadixTree& other) {
        if (this != &other) {
            root_ = clone(*other.root_);
        }
        return *this;
    }
    HostnameRadixTree(HostnameRadixTree&&) noexcept = default;
    HostnameRadixTree& operator=(HostnameRadixTree&&) noexcept = default;

    // Files `value` under `name`; a later insert under the same name and kind replaces it.
    void insert(std::string_view name, V value) {
        std::vector<std::string_view> labels;
        split_host_labels_reversed(name, labels);
        bool wildcard = !labels.empty() && labels.back() == "*";
        if (wildcard) {
            labels.pop_back();
        }
        HostnameRadixTreeNode* node = root_.get();
        std::size_t at = 0;
        while (at < labels.size()) {
            auto it = node->children.find(labels[at]);
            if (it == node->children.end()) {
                HostnameRadixTreeMultiKey key(labels.begin() + static_cast<std::ptrdiff_t>(at),
                                              labels.end());
                auto child = std::make_unique<HostnameRadixTreeNode>();
                HostnameRadixTreeNode* raw = child.get();
                node->children.emplace(std::string(labels[at]),
                                       std::make_pair(std::move(key), std::move(child)));
                node = raw;
                at = labels.size();
                break;
            }
            auto& [edge, child] = it->second;
            std::size_t k = 0;
            while (k < edge.size() && at + k < labels.size() && edge[k] == labels[at + k]) {
                ++k;
            }
            if (k == edge.size()) {
                node = child.get();
                at += k;
                continue;
            }
            // The path parts from the edge after k labels: split the edge there.
            auto middle = std::make_unique<HostnameRadixTreeNode>();
            HostnameRadixTreeMultiKey upper(edge.begin(),
                                            edge.begin() + static_cast<std::ptrdiff_t>(k));
            HostnameRadixTreeMultiKey lower(edge.begin() + static_cast<std::ptrdiff_t>(k),
                                            edge.end());
            std::string lower_first = lower.front();
            middle->children.emplace(std::move(lower_first),
                                     std::make_pair(std::move(lower), std::move(child)));
            edge = std::move(upper);
            child = std::move(middle);
            node = child.get();
            at += k;
        }
        (wildcard ? node->wildcard_value : node->exact_value) = std::move(value);
    }

    // The value that applies to `name`, or null.
    const V* get(std::string_view name) const {
        thread_local std::vector<std::string_view> labels;
        split_host_labels_reversed(name, labels);
        const HostnameRadixTreeNode* node = root_.get();
        if (labels.empty()) {
            return node->exact_value ? &*node->exact_value : nullptr;
        }
        const V* candidate = node->wildcard_value ? &*node->wildcard_value : nullptr;
        std::size_t at = 0;
        while (true) {
            auto it = node->children.find(labels[at]);
            if (it == node->children.end()) {
                return candidate;
            }
            const auto& [edge, child] = it->second;
            std::size_t remaining = labels.size() - at;
            if (edge.size() > remaining) {
                return candidate;
            }
            for (std::size_t k = 1; k < edge.size(); ++k) {
                if (edge[k] != labels[at + k]) {
                    return candidate;
                }
            }
            at += edge.size();
            node = child.get();
            if (at == labels.size()) {
                return node->exact_value ? &*node->exact_value : candidate;
            }
            if (node->wildcard_value) {
                candidate = &*node->wildcard_value;
            }
        }
    }

    const HostnameRadixTreeNode& root() const { return *root_; }

  private:
    static std::unique_ptr<HostnameRadixTreeNode> clone(const HostnameRadixTreeNode& from) {
        auto node = std::make_unique<HostnameRadixTreeNode>();
        node->exact_value = from.exact_value;
        node->wildcard_value = from.wildcard_value;
        for (const auto& [first, entry] : from.children) {
            node->children.emplace(first, std::make_pair(entry.first, clone(*entry.second)));
        }
        return node;
    }

    std::unique_ptr<HostnameRadixTreeNode> root_;
};

}  // namespace tarvex::http_server
