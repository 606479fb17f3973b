#pragma once

// The file stage that lists a directory without an index file, when `directory_listing`
// allows it, and refuses it with 403 otherwise.

#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "core/stage.hpp"
#include "modules/http-server/handler/http_file_context.hpp"
#include "modules/http-static/stages/listing_page.hpp"

namespace tarvex::http_static {

class DirectoryListingStage final : public core::FileStage {
  public:
    std::string_view name() const override { return "directory_listing"; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::before("static_file")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpFileContext& context) override;
    // Anything but an open directory without path info.
    bool skips(const http::HttpFileContext& context) const override;
    bool has_inverse() const override { return false; }
};

// Blocking: the entries of the open directory `fd` (which is not consumed), hidden names left
// out, sorted by name.
Result<std::vector<DirectoryEntry>> read_directory_entries(int fd);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tarvex::http_static
