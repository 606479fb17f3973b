/*
 * Registers the help records of the header module: `header` and `cors` at the top level, then the
 * directives allowed inside a `cors` block.
 */
#include "core/directive_doc.hpp"
#include "modules/http-headers/headers_loader.hpp"

namespace tarvex::http_headers {

using core::http_directive::doc;

void headers_directive_docs(core::DirectiveDocs& docs) {
    core::add_directive_doc(
        docs, std::nullopt,
        doc("header", "header <name> <value> | header +<name> <value> | header -<name>",
            "This directive sets, appends to, or removes HTTP response headers with support for "
            "variable interpolation."));
    // The final argument names the block scope. It is the same "http_cors" that the loop below
    // files the nested records under, so the two strings have to change together.
    core::add_directive_doc(docs, std::nullopt,
                            doc("cors", "cors { ... }",
                                "This directive configures CORS with origins, methods, headers, "
                                "credentials, max_age, and expose_headers settings.",
                                "http_cors"));
    // A new CORS directive needs a row here to be documented; the validator keeps its own list of
    // names and does not read this table.
    static constexpr core::DirectiveDoc cors[] = {
        doc("origins", "origins <origin>...", "This directive sets allowed CORS origins."),
        doc("methods", "methods <method>...", "This directive sets allowed CORS HTTP methods."),
        doc("headers", "headers <header>...", "This directive sets allowed CORS request headers."),
        doc("credentials", "credentials [bool]",
            "This directive enables CORS credentials (Access-Control-Allow-Credentials)."),
        doc("max_age", "max_age <duration>",
            "This directive sets the CORS preflight cache duration."),
        doc("expose_headers", "expose_headers <header>...",
            "This directive sets CORS exposed response headers (Access-Control-Expose-Headers)."),
    };
    for (const core::DirectiveDoc& record : cors)
        core::add_directive_doc(docs, "http_cors", record);
}

}  // namespace tarvex::http_headers
