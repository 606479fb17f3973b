#pragma once

// The file stage that answers with the file the file pipeline resolved: methods, conditional
// requests, byte ranges, side files and on-the-fly coding, and the response header fields.

#include "core/stage.hpp"
#include "modules/http-server/handler/http_file_context.hpp"

namespace tarvex::http_static {

inline constexpr std::string_view allowed_methods_value = "GET, HEAD, POST, OPTIONS";

class StaticFileStage final : public core::FileStage {
  public:
    std::string_view name() const override { return "static_file"; }
    std::vector<core::StageConstraint> constraints() const override {
        return {core::StageConstraint::after("directory_listing")};
    }
    boost::asio::awaitable<core::StageResult> run(http::HttpFileContext& context) override;
    // Every answer but those that may come from a side file, which is opened on the pool.
    std::optional<core::StageResult> run_now(http::HttpFileContext& context) override;
    // Anything but an open file without path info that is neither a directory nor a link.
    bool skips(const http::HttpFileContext& context) const override;
    bool has_inverse() const override { return false; }
};

}  // namespace tarvex::http_static
