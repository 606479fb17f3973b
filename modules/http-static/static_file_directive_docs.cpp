/*
 * Hands the help text for this module's directives to the caller's `docs`, reading it from one
 * table fixed at compile time; it neither parses nor checks a directive, so editing a text here
 * changes what is documented and not what is accepted.
 */
#include "core/directive_doc.hpp"
#include "modules/http-static/static_file_loader.hpp"

namespace tarvex::http_static {

using core::http_directive::doc;

void static_file_directive_docs(core::DirectiveDocs& docs) {
    // Static storage keeps the records valid after the function returns. As `constexpr` data, each
    // `doc` call must be a constant expression, so a text cannot be assembled at run time.
    static constexpr core::DirectiveDoc records[] = {
        doc("compressed", "compressed [bool]",
            "This directive enables on-the-fly compression for static files using Zstandard, "
            "Brotli, gzip, or Deflate."),
        doc("precompressed", "precompressed [bool]",
            "This directive enables serving pre-compressed static files (.zst, .br, .gz, .zz)."),
        doc("etag", "etag [bool]",
            "This directive enables ETag header generation for static files."),
        doc("directory_listing", "directory_listing [bool]",
            "This directive enables automatic directory listing when no index file is found."),
        doc("file_cache_control", "file_cache_control <value>",
            "This directive sets the Cache-Control header for static file responses."),
        doc("mime_type", "mime_type <.ext> <type>",
            "This directive maps a file extension to a MIME type."),
        doc("error_page", "error_page <code>... <path>",
            "This directive maps HTTP error status codes to custom error page files."),
        doc("error_page_placeholders", "error_page_placeholders [bool]",
            "This directive enables placeholder variable substitution in error pages."),
    };
    // Filing follows table order: `compressed` goes first and `error_page_placeholders` last.
    for (const core::DirectiveDoc& record : records)
        core::add_directive_doc(docs, std::nullopt, record);
}

}  // namespace tarvex::http_static
