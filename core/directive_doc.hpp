#pragma once

// Documentation of the directives every module understands, printed by `directives`.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace tarvex::core {

// A plain value: every text is a constant of the program, so a record owns no storage.
struct DirectiveDoc {
    std::string_view name;
    std::string_view usage;
    std::string_view description;
    // Protocol keys under which the directive is accepted; none when not bound to a protocol.
    std::optional<std::span<const std::string_view>> applicable_protocols;
    bool global_only = false;
    // For a directive that opens a block: the parent link of that block's sub-directives.
    std::optional<std::string_view> subblock_link;
};

// The protocol list of the HTTP modules' directives.
inline constexpr std::string_view kHttpProtocol[] = {"http"};
inline constexpr std::span<const std::string_view> kHttpProtocols{kHttpProtocol};

namespace http_directive {

// The record of a directive of the HTTP modules: accepted under the "http" protocol, not only
// in the global block. A module's docs read `using core::http_directive::doc;` and list their
// records with it.
constexpr DirectiveDoc doc(std::string_view name, std::string_view usage,
                           std::string_view description,
                           std::optional<std::string_view> subblock_link = std::nullopt) {
    return DirectiveDoc{name, usage, description, kHttpProtocols, false, subblock_link};
}

}  // namespace http_directive

// Records grouped by parent link (none for top-level directives), each list in the order added.
using DirectiveDocs = std::map<std::optional<std::string>, std::vector<DirectiveDoc>, std::less<>>;

// Appends the record to the list filed under `parent`, creating that list when needed.
void add_directive_doc(DirectiveDocs& docs, std::optional<std::string_view> parent,
                       DirectiveDoc doc);

// Appends records of directives of the HTTP modules (accepted under the "http" protocol, not
// only in the global block) to one set of docs: add(parent, name, usage, description), with the
// sub-block link last for a directive that opens a block.
class HttpDirectiveDocAdder {
  public:
    explicit HttpDirectiveDocAdder(DirectiveDocs& docs) : docs_(docs) {}
    void operator()(std::optional<std::string_view> parent, std::string_view name,
                    std::string_view usage, std::string_view description,
                    std::optional<std::string_view> subblock_link = std::nullopt) const;

  private:
    DirectiveDocs& docs_;
};

// {"name", "usage", "description", "applicable_protocols", "global_only", "subblock_link"}
// in that order, absent values as null.
boost::json::object directive_doc_to_json(const DirectiveDoc& doc);

// One member per parent link, "default" for top-level directives.
boost::json::object directive_docs_to_json(const DirectiveDocs& docs);

}  // namespace tarvex::core
