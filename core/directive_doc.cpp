/*
 * Collects directive records into lists by parent link and turns them into JSON. Modules add
 * records through add_directive_doc, directly or by way of the HTTP adder; directive_docs_to_json
 * then walks the groups and converts each record in the order it was added.
 */
#include "core/directive_doc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace tarvex::core {

void add_directive_doc(DirectiveDocs& docs, std::optional<std::string_view> parent,
                       DirectiveDoc doc) {
    // The map's transparent comparison lets a view be looked up directly, so a string is allocated
    // only for a new group.
    auto it = docs.find(parent);
    if (it == docs.end()) {
        // The key must own its text, because the caller's view may end before the map does.
        std::optional<std::string> key;
        if (parent) {
            key.emplace(*parent);
        }
        it = docs.emplace(std::move(key), std::vector<DirectiveDoc>{}).first;
    }
    it->second.push_back(std::move(doc));
}

void HttpDirectiveDocAdder::operator()(std::optional<std::string_view> parent,
                                       std::string_view name, std::string_view usage,
                                       std::string_view description,
                                       std::optional<std::string_view> subblock_link) const {
    add_directive_doc(docs_, parent, http_directive::doc(name, usage, description, subblock_link));
}

boost::json::object directive_doc_to_json(const DirectiveDoc& doc) {
    boost::json::object out;
    out.emplace("name", doc.name);
    out.emplace("usage", doc.usage);
    out.emplace("description", doc.description);
    if (doc.applicable_protocols) {
        boost::json::array protocols;
        for (std::string_view protocol : *doc.applicable_protocols) {
            protocols.emplace_back(protocol);
        }
        out.emplace("applicable_protocols", std::move(protocols));
    } else {
        // An explicit null keeps the same six members in every record, so a reader need not test
        // for missing keys.
        out.emplace("applicable_protocols", nullptr);
    }
    out.emplace("global_only", doc.global_only);
    if (doc.subblock_link) {
        out.emplace("subblock_link", *doc.subblock_link);
    } else {
        out.emplace("subblock_link", nullptr);
    }
    return out;
}

boost::json::object directive_docs_to_json(const DirectiveDocs& docs) {
    boost::json::object out;
    for (const auto& [parent, records] : docs) {
        boost::json::array list;
        list.reserve(records.size());
        for (const DirectiveDoc& doc : records) {
            list.emplace_back(directive_doc_to_json(doc));
        }
        // An absent parent sorts before any string in the map, so "default" comes out first and
        // the named groups follow in byte order.
        out.emplace(parent ? std::string_view(*parent) : std::string_view("default"),
                    std::move(list));
    }
    return out;
}

}  // namespace tarvex::core
