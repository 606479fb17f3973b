#pragma once

// The file pipeline: maps the request path onto a file below the configured root, opens it,
// and runs the file stages (static files, directory listings, gateways) with the open file.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/stage.hpp"
#include "modules/http-server/handler/http_file_context.hpp"
#include "types/http/file_descriptor.hpp"
#include "types/observability/control_plane.hpp"
#include "types/observability/span_key.hpp"

namespace tarvex::http_server {

class RequestDeadline;
template <typename Context>
class StageSpanTracker;

// Room for the file stages' span tracker, kept by the caller of start_file_pipeline for as long
// as what it gives is awaited: a traced pipeline that has to wait goes on with the tracker that
// saw its first stages.
using FileStageTracker = std::optional<StageSpanTracker<http::HttpFileContext>>;

using FileStages = std::vector<core::StagePtr<http::HttpFileContext>>;

struct FilePipelineError {
    enum class Kind : std::uint8_t { Forbidden, BadRequest, Timeout, Io, Pipeline };
    Kind kind = Kind::Io;
    // Forbidden, BadRequest: the decoded request path (the raw one when it does not decode).
    // Io, Pipeline: the error's text.
    std::string message;
    // Forbidden: the path whose opening was refused.
    std::optional<std::string> last_candidate;
    // Io: the system's error.
    std::error_code code;
};

// What a stage that threw leaves as the result of its pipeline: a failure with the exception's
// text (a stage's bug costs its request a 500, not the process). A cancellation (a deadline,
// the connection going away) is thrown on instead: it must unwind the stages. So is anything
// that is no std::exception.
core::PipelineResult stage_failure(std::exception_ptr thrown);

// Runs the file pipeline for the request in `context` (nothing happens when a stage took the
// request or no `root` applies). The file stages work on `context` itself, whatever their
// result. `time_left` bounds the file stages (not the resolution), on `deadline` when one is
// given (see with_deadline).
boost::asio::awaitable<tl::expected<void, FilePipelineError>> run_file_pipeline(
    http::HttpContext& context, const FileStages& stages,
    std::optional<std::chrono::steady_clock::duration> time_left,
    const std::optional<observability::SpanKey>& pipeline_span_key,
    const observability::SharedControlPlaneMetadata& control_plane,
    RequestDeadline* deadline = nullptr);

// What start_file_pipeline did: the outcome when the request needed no waiting, or else what
// to await for it.
struct FilePipelineStart {
    std::optional<tl::expected<void, FilePipelineError>> ready;
    std::optional<boost::asio::awaitable<tl::expected<void, FilePipelineError>>> rest;
};

// run_file_pipeline without a time limit, without a coroutine where none is needed: for a
// cached file whose whole path can be reused at once, served by file stages that all answer at
// once, the outcome is ready on return. Otherwise `rest` gives it when awaited, with the same
// effects as run_file_pipeline; the references given must outlive that.
// With `time_left`, file stages that wait are bounded as run_file_pipeline bounds them; stages
// that answer at once are not. A traced request takes this way too when given `tracker`, an
// empty slot; without one it is left to the coroutine.
FilePipelineStart start_file_pipeline(
    http::HttpContext& context, const FileStages& stages,
    const std::optional<observability::SpanKey>& pipeline_span_key,
    const observability::SharedControlPlaneMetadata& control_plane,
    std::optional<std::chrono::steady_clock::duration> time_left = std::nullopt,
    RequestDeadline* deadline = nullptr, FileStageTracker* tracker = nullptr);

// 16 lower-case hexadecimal digits that identify this version of a file: a fixed hash of the
// path (separators, repeated separators and "." segments not counted), the size and the last
// write time in whole seconds.
std::string compute_validator_material(const std::filesystem::path& path, std::uint64_t size,
                                       std::chrono::system_clock::time_point last_write);

// The setting of `disable_symlinks` for a configuration: Denied by default.
tl::expected<http::SymlinkPolicy, std::string> read_symlink_policy(
    const core::LayeredConfiguration& configuration);

namespace detail {
// How long a file's status must have stood still before its bytes are held in memory; tests
// shorten it so that they need not wait.
void set_content_settle_time_for_testing(std::chrono::nanoseconds settle);
}  // namespace detail

}  // namespace tarvex::http_server
