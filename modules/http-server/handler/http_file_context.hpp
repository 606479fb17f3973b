#pragma once

// What every file stage (static files, directory listings, gateways) receives once the file
// pipeline has mapped the request onto an open file below the root.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/http/file_descriptor.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http {

// The 16 hexadecimal digits that identify a version of a file, kept in place: one more than a
// string holds without an allocation of its own, and copied on every request for a cached file.
// Longer text is cut to the first 16 characters.
class ValidatorMaterial {
  public:
    static constexpr std::size_t capacity = 16;

    ValidatorMaterial() = default;
    ValidatorMaterial(std::string_view text) noexcept { assign(text); }
    ValidatorMaterial& operator=(std::string_view text) noexcept {
        assign(text);
        return *this;
    }

    std::string_view view() const noexcept { return {bytes_.data(), size_}; }
    operator std::string_view() const noexcept { return view(); }
    bool empty() const noexcept { return size_ == 0; }
    friend bool operator==(const ValidatorMaterial& a, std::string_view b) noexcept {
        return a.view() == b;
    }

  private:
    void assign(std::string_view text) noexcept {
        size_ = static_cast<std::uint8_t>(std::min(text.size(), capacity));
        std::copy_n(text.data(), size_, bytes_.data());
    }
    std::array<char, capacity> bytes_{};
    std::uint8_t size_ = 0;
};

// Refers to the request's context and to the root, which both outlive it.
struct HttpFileContext {
    HttpFileContext(HttpContext& request, const std::filesystem::path& root_path)
        : http(request), root(root_path) {}
    HttpFileContext(HttpContext& request, const std::filesystem::path& root_path,
                    FileDescriptor&& opened)
        : http(request), file(std::move(opened)), root(root_path) {}
    // The file made in place from the parts of a FileDescriptor.
    template <typename... Parts>
    HttpFileContext(HttpContext& request, const std::filesystem::path& root_path, std::in_place_t,
                    Parts&&... parts)
        : http(request), file(std::forward<Parts>(parts)...), root(root_path) {}
    HttpFileContext(HttpFileContext&&) noexcept = default;
    HttpFileContext& operator=(HttpFileContext&&) = delete;

    // The request's context: the file stages work on it in place.
    HttpContext& http;
    // The resolved file (or directory), open, with the metadata read when it was opened.
    FileDescriptor file;
    FileMetadata metadata;
    // The resolved path: the root, the path segments in use and an index name when one was found.
    const std::filesystem::path& path() const noexcept { return path_ ? *path_ : no_path(); }
    // The path's shared holder; null when no path was set.
    const std::shared_ptr<const std::filesystem::path>& shared_path() const noexcept {
        return path_;
    }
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
    ValidatorMaterial validator_material;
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
