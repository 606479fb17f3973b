/*
 * Answers a request for an open directory with an HTML list of its entries, or with a refusal. The
 * stage takes the request out of the context, settles OPTIONS, unsupported methods and a disabled
 * listing first, and then reads the directory on the blocking pool through a duplicated
 * descriptor. The sorted entries, the optional description and the request path go to
 * build_listing_page, and the page leaves through the closure that puts the request back. File
 * names are repaired to valid UTF-8, while an extension or description that is not valid UTF-8 is
 * dropped.
 */
#include "modules/http-static/stages/directory_listing_stage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/runtime.hpp"
#include "modules/http-server/handler/span_attributes.hpp"
#include "modules/http-static/stages/static_file_stage.hpp"
#include "modules/http-static/stages/static_outcome.hpp"
#include "modules/http-static/util/file_stream.hpp"
#include "modules/http-static/util/settings.hpp"
#include "types/http/uri.hpp"

namespace tarvex::http_static {

namespace {

using core::StageControl;
using core::StageResult;

std::string errno_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    // The text must not be empty, as its first byte is read unchecked; lossy_utf8 stops before
    // that.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80)
        return 1;
    std::size_t n;
    // These bounds apply to the second byte only; later bytes may be anything from 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        // After E0, a second byte below A0 would be an overlong form of a code point under U+0800;
        // after ED, one above 9F would give a surrogate.
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        // After F0, a second byte below 90 is overlong; after F4, one above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; the check also keeps the loop below in
    // bounds.
    if (s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char low = i == 1 ? lo : 0x80;
        const unsigned char high = i == 1 ? hi : 0xBF;
        if (b < low || b > high)
            return 0;
    }
    return n;
}

// Takes what follows the last dot: "a.tar.gz" gives "gz" and "a." gives an empty extension. A name
// without a dot, or whose last dot is its first character, has none.
std::optional<std::string> entry_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    if (!http::is_valid_utf8(ext))
        return std::nullopt;
    return std::string(ext);
}

// Reads the directory's description file; none when it is missing, unreadable or not UTF-8.
// The file lives inside the directory (and is hidden from the list by its leading dot), so
// that describing the root never reads a file beside it, outside what is served.
boost::asio::awaitable<std::optional<std::string>> read_description(
    const http::HttpFileContext& context) {
    const std::filesystem::path path = context.path() / ".maindesc";
    auto opened =
        co_await http::open_file_descriptor(context.root, path, context.file.symlink_policy());
    if (!opened)
        co_return std::nullopt;
    SharedFile file(std::move(*opened));
    std::string text;
    while (true) {
        auto piece = co_await read_file_at(file, text.size(), 4096);
        if (!piece)
            co_return std::nullopt;
        if (piece->empty())
            break;
        text += *piece;
    }
    // Checked on the joined text, since a character may be split between two pieces.
    if (!http::is_valid_utf8(text))
        co_return std::nullopt;
    co_return text;
}

}  // namespace

// Copies valid sequences and replaces one byte at a time otherwise, so the bytes E2 82 followed by
// "A" give two U+FFFD and then "A".
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = utf8_sequence(bytes);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

// Rewinds both before and after the walk, because the position is shared with `fd`: the caller's
// descriptor is left at the start.
Result<std::vector<DirectoryEntry>> read_directory_entries(int fd) {
    // A duplicate for the enumeration: closing the stream must not close the caller's copy.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return make_error(errno_text(errno));
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        // Saved before close, which may overwrite errno. After a successful fdopendir the stream
        // owns the copy and closedir releases it.
        const int error = errno;
        ::close(copy);
        return make_error(errno_text(error));
    }
    // The duplicate shares the position with the caller's descriptor.
    ::rewinddir(dir);
    std::vector<DirectoryEntry> entries;
    while (true) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr)
            break;
        const std::string_view raw = item->d_name;
        if (raw.empty() || raw.front() == '.')
            continue;
        struct stat st {};
        // The link itself is examined, not its target: a link to a directory is listed with is_dir
        // false and no size.
        if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // gone meanwhile, or not readable: left out
        DirectoryEntry entry;
        entry.name = lossy_utf8(raw);
        entry.is_dir = S_ISDIR(st.st_mode);
        if (S_ISREG(st.st_mode))
            entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.modified = http::file_time_point(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        // Taken from the raw bytes, so an invalid extension gives none instead of one with
        // replacement characters.
        entry.extension = entry_extension(raw);
        entries.push_back(std::move(entry));
    }
    ::rewinddir(dir);
    ::closedir(dir);
    // Names compare by bytes, so "Z" comes before "a". Different raw names can become equal once
    // repaired; the stable sort keeps those in reading order.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

// The null checks here are what let `run` dereference the request and the open file.
bool DirectoryListingStage::skips(const http::HttpFileContext& context) const {
    return !context.http.request || context.file.file() == nullptr || context.path_info ||
           !context.metadata.is_directory();
}

boost::asio::awaitable<StageResult> DirectoryListingStage::run(http::HttpFileContext& context) {
    const core::LayeredConfiguration& configuration = context.http.configuration;
    if (setting_value(configuration, "root") == nullptr)
        co_return StageControl::Continue;
    if (skips(context))
        co_return StageControl::Continue;

    http::HttpRequest request = std::move(*context.http.request);
    context.http.request.reset();
    // Moves the local request back into the context, so neither `request` nor `method` may be read
    // after a call.
    auto give_back = [&](std::uint16_t status, std::string_view outcome,
                         http::HttpResponse response) {
        context.http.request = std::move(request);
        context.http.response = std::move(response);
        record_static_outcome(context.http, status, outcome);
        return StageResult(StageControl::Stop);
    };

    http::RequestAttributes* attributes = http_server::span_attributes(context.http);
    http::RequestLogFields* log_fields = log_fields_read(context.http);
    if (attributes != nullptr || log_fields != nullptr) {
        std::string dir_path = lossy_utf8(context.path().string());
        if (attributes != nullptr)
            (*attributes)["tarvex.static.dir_path"] = dir_path;
        if (log_fields != nullptr)
            (*log_fields)["tarvex.static.dir_path"] = std::move(dir_path);
    }

    const std::string& method = request.method;
    // Settled before `directory_listing` is read: OPTIONS gives 204 and DELETE gives 405 even
    // where listing is disabled.
    if (method == "OPTIONS") {
        http::HttpResponseMessage message;
        message.status = 204;
        message.version = request.version;
        message.headers.append("allow", std::string(allowed_methods_value));
        co_return give_back(204, "options", http::HttpResponse::custom(std::move(message)));
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
        http::HeaderMap headers;
        headers.append("allow", std::string(allowed_methods_value));
        co_return give_back(405, "method_not_allowed",
                            http::HttpResponse::builtin_error(405, std::move(headers)));
    }
    if (!setting_flag(configuration, "directory_listing"))
        co_return give_back(403, "listing_disabled", http::HttpResponse::builtin_error(403));

    // The pool works on a duplicate of its own, which stays valid whatever happens to the
    // request meanwhile.
    const int copy = ::fcntl(context.file.file()->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        co_return core::pipeline_failed(errno_text(errno));
    // The shared pointer keeps the closure copyable with a single descriptor. The reader
    // duplicates it once more, because closedir closes the one it works on.
    auto job = [handle = std::make_shared<http::FileHandle>(copy)] {
        return read_directory_entries(handle->native_handle());
    };
    auto listed = co_await core::blocking_pool().run(std::move(job));
    // An empty outer result means the pool did not run the job; an inner error means the job ran
    // and could not read the directory.
    if (!listed) {
        co_return core::pipeline_failed(
            "failed to spawn blocking task: the blocking pool is stopped");
    }
    if (!*listed)
        co_return core::pipeline_failed(listed->error().message());

    const std::optional<std::string> description = co_await read_description(context);

    const http::Uri& uri = context.http.received_uri ? *context.http.received_uri : request.uri;
    std::string page = build_listing_page(**listed, uri.path(), description);

    http::HttpResponseMessage message;
    message.status = 200;
    message.version = request.version;
    message.headers.append("content-type", "text/html");
    // Measured before the page is moved into the body. HEAD gets the same length but no body.
    message.headers.append("content-length", std::to_string(page.size()));
    if (method != "HEAD")
        message.body = http::HttpBody::from_buffer(std::move(page));
    co_return give_back(200, "listing", http::HttpResponse::custom(std::move(message)));
}

}  // namespace tarvex::http_static
