#pragma once

// What every file stage (static files, directory listings, gateways) receives once the file
// pipeline has mapped the request onto an open file below the root.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "types/http/file_descriptor.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http {

// Refers to the request's context and to the root, which both outlive it.
struct HttpFileContext {
    HttpFileContext(HttpContext& request, const std::filesystem::path& root_path)
        : http(request), root(root_path) {}
    HttpFileContext(HttpFileContext&&) noexcept = default;
    HttpFileContext& operator=(HttpFileContext&&) = delete;

    // The request's context: the file stages work on it in place.
    HttpContext& http;
    // The resolved file (or directory), open, with the metadata read when it was opened.
    FileDescriptor file;
    FileMetadata metadata;
    // The resolved path: the root, the path segments in use and an index name when one was found.
    const std::filesystem::path& path() const noexcept { return path_ ? *path_ : no_path(); }
    // Shared with the file cache that handed the file out, which saves copying it per request.
    void set_path(std::shared_ptr<const std::filesystem::path> path) noexcept {
        path_ = std::move(path);
    }
    void set_path(std::filesystem::path path) {
        path_ = std::make_shared<const std::filesystem::path>(std::move(path));
    }
    const std::filesystem::path& root;
    // 16 hexadecimal digits identifying this version of the file (path, size, modification
    // second); entity tags are built from it.
    std::string validator_material;
    // The part of the request path beyond the resolved file ("/extra" of /script.php/extra).
    std::optional<std::string> path_info;

  private:
    static const std::filesystem::path& no_path() noexcept {
        static const std::filesystem::path none;
        return none;
    }
    std::shared_ptr<const std::filesystem::path> path_;
};

}  // namespace tarvex::http
