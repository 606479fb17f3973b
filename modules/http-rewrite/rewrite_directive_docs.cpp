/*
 * Adds the documentation records of the rewrite directives to the collection it is given. Records
 * from the first table are added without an enclosing block, those from the second under
 * "http_rewrite". The "rewrite" record carries that same text as its last argument, which ties the
 * options to its block, so both places must change together.
 */
#include "core/directive_doc.hpp"
#include "modules/http-rewrite/rewrite_loader.hpp"

namespace tarvex::http_rewrite {

using core::http_directive::doc;

void rewrite_directive_docs(core::DirectiveDocs& docs) {
    static constexpr core::DirectiveDoc top[] = {
        doc("rewrite", "rewrite <regex> <replacement> { ... }",
            "This directive rewrites request URIs using a regex pattern with optional last, "
            "directory, file, allow_double_slashes, and name options.",
            "http_rewrite"),
        doc("rewrite_log", "rewrite_log [bool]",
            "This directive enables logging of rewrite rule evaluations."),
    };
    // These names are repeated as plain strings in RewriteSettings::derive, and the compiler does
    // not connect the two: an option renamed here must be renamed there as well.
    static constexpr core::DirectiveDoc rule[] = {
        doc("last", "last [bool]",
            "This directive stops processing further rewrite rules on match."),
        doc("directory", "directory [bool]",
            "This directive restricts the rewrite rule to apply only when the path is a "
            "directory."),
        doc("file", "file [bool]",
            "This directive restricts the rewrite rule to apply only when the path is a file."),
        doc("allow_double_slashes", "allow_double_slashes [bool]",
            "This directive preserves double slashes in the rewritten URL."),
        doc("name", "name <label>",
            "This directive sets an operator-chosen identifier for a rewrite rule, surfaced in "
            "rewrite observability output. Must be a plain string."),
    };
    for (const core::DirectiveDoc& record : top) {
        core::add_directive_doc(docs, std::nullopt, record);
    }
    for (const core::DirectiveDoc& record : rule) {
        core::add_directive_doc(docs, "http_rewrite", record);
    }
}

}  // namespace tarvex::http_rewrite
