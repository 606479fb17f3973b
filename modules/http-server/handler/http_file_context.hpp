#pragma once

// What every file stage (static files, directory listings, gateways) receives once the file
// pipeline has mapped the request onto an open file below the root.

#include <filesystem>
#include <optional>
#include <string>

#include "types/http/file_descriptor.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http {

struct HttpFileContext {
    HttpFileContext() = default;
    HttpFileContext(HttpFileContext&&) noexcept = default;
    HttpFileContext& operator=(HttpFileContext&&) noexcept = default;

    // The request's context, held here while the file stages run.
    HttpContext http;
    // The resolved file (or directory), open, with the metadata read when it was opened.
    FileDescriptor file;
    FileMetadata metadata;
    // The resolved path: the root, the path segments in use and an index name when one was found.
    std::filesystem::path path;
    std::filesystem::path root;
    // 16 hexadecimal digits identifying this version of the file (path, size, modification
    // second); entity tags are built from it.
    std::string validator_material;
    // The part of the request path beyond the resolved file ("/extra" of /script.php/extra).
    std::optional<std::string> path_info;
};

}  // namespace tarvex::http
