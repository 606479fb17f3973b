/*
 * Supplies the help texts for the module's directives from two constant tables, one for directives
 * that stand on their own and one for those inside a `status` block. The loader's directive_docs
 * calls the single function here, which copies no state and only adds records to the collection it
 * is given.
 */
#include "core/directive_doc.hpp"
#include "modules/http-response/http_response_loader.hpp"

namespace tarvex::http_response {

using core::http_directive::doc;

void response_directive_docs(core::DirectiveDocs& docs) {
    static constexpr core::DirectiveDoc top[] = {
        doc("abort", "abort [bool]",
            "This directive closes the connection immediately without sending a response."),
        doc("block", "block <ip-or-cidr>...",
            "This directive denies access to requests from specified IPs or CIDR ranges."),
        doc("allow", "allow <ip-or-cidr>...",
            "This directive allows access from specified IPs or CIDR ranges, bypassing block "
            "rules."),
        doc("status", "status <code> { ... }",
            "This directive returns a custom HTTP status code with optional url, regex, location, "
            "body, and name rules.",
            "http_status"),
    };
    // These records are filed under "http_status", the same string that ends the `status` record
    // above. The two spellings have to stay equal for the block's directives to be found from
    // `status`.
    static constexpr core::DirectiveDoc rule[] = {
        doc("name", "name <label>",
            "This directive sets an operator-chosen identifier for a custom status rule, surfaced "
            "as the `tarvex.rule_id` metric label. Must be a plain string."),
        doc("url", "url <path>", "This directive sets the URL path for a custom status rule."),
        doc("regex", "regex <pattern>",
            "This directive sets a regex pattern for matching request paths in custom status "
            "rules."),
        doc("location", "location <url>",
            "This directive sets the redirect location for 3xx custom status responses."),
        doc("body", "body <content>",
            "This directive sets the response body for custom status responses."),
    };
    // The empty scope marks these as top-level directives, not part of a named block.
    for (const core::DirectiveDoc& record : top) {
        core::add_directive_doc(docs, std::nullopt, record);
    }
    for (const core::DirectiveDoc& record : rule) {
        core::add_directive_doc(docs, "http_status", record);
    }
}

}  // namespace tarvex::http_response
