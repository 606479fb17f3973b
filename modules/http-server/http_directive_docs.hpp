#pragma once

#include "core/directive_doc.hpp"

namespace tarvex::http_server {

// Files the documentation of the HTTP server's directives and of their sub-directives.
void http_directive_docs(core::DirectiveDocs& docs);

}  // namespace tarvex::http_server
