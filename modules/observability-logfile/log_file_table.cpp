/*
 * Keeps a bounded set of log files open, buffers their lines, and rotates or reopens them. A line
 * enters through `write_log_line`, which finds or opens the file, rotates it if it is already
 * full, then buffers the bytes or writes them straight out. Buffered bytes reach the file when the
 * next line does not fit, on `flush_log_files`, and before a rotation, a reopen or an eviction.
 * File access goes through the `LogFileSystem`, and failures are returned to the caller, reported
 * to the process logger, or both.
 */
#include "modules/observability-logfile/log_file_table.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/logger.hpp"

namespace tarvex::logfile {

namespace {

void report(const std::string& text) {
    if (core::log_enabled(core::LogLevel::Error))
        core::log_message(core::LogLevel::Error, text);
}

// Number 0 is the live file itself, so `a.log` with 0, 1, 2 gives `a.log`, `a.log.1`, `a.log.2`.
// The rotation loop relies on this to treat the live file like the others.
std::string numbered(const std::string& path, std::uint64_t n) {
    return n == 0 ? path : path + "." + std::to_string(n);
}

// `/var/log/a.log` gives `/var/log`. Both `a.log` and `/a.log` give an empty string, which callers
// take as no directory to create.
std::string parent_of(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return {};
    return path.substr(0, slash);
}

}  // namespace

// A limit of 0 is raised to 1, since the file being written needs a place in the table. An empty
// clock falls back to the steady clock.
LogFileTable::LogFileTable(std::shared_ptr<LogFileSystem> fs, std::size_t max_open, Clock clock)
    : fs_(std::move(fs)),
      max_open_(max_open == 0 ? 1 : max_open),
      clock_now_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

LogFileTable::~LogFileTable() {
    for (auto& [path, file] : files_)
        fs_->close(file.fd);
}

std::optional<std::uint64_t> LogFileTable::size_of(const std::string& path) const {
    auto it = files_.find(path);
    if (it == files_.end())
        return std::nullopt;
    return it->second.size;
}

Result<void> LogFileTable::write_all(OpenLogFile& file, const char* data, std::size_t size) {
    // A write that stopped part way (the disk full) left the start of a line in the file; the
    // next line would run on from it and be read as a part of it.
    if (file.cut_line && size > 0) {
        // Cleared before the nested call, which would otherwise see the flag and recurse without
        // end; set again if the newline could not be written.
        file.cut_line = false;
        if (auto ended = write_all(file, "\n", 1); !ended) {
            file.cut_line = true;
            return ended;
        }
    }
    while (size > 0) {
        auto n = fs_->write(file.fd, data, size);
        if (!n)
            return tl::unexpected(n.error());
        // Treated as a failure, because a write that takes nothing would keep this loop going
        // forever.
        if (*n == 0)
            return make_error("write accepted no bytes");
        // Judged by the last byte accepted. If 2 bytes of "abc\n" are taken, the file ends in 'b'
        // and counts as cut; once the remaining "c\n" is taken, it no longer does.
        file.cut_line = data[*n - 1] != '\n';
        data += *n;
        size -= *n;
    }
    return {};
}

Result<void> LogFileTable::write_out(OpenLogFile& file) {
    if (file.used > 0) {
        std::size_t used = file.used;
        // What could not be written is given up: retrying it before every later line would
        // hold the file's lines back behind one that cannot be written.
        file.used = 0;
        if (auto written = write_all(file, file.buffer.get(), used); !written)
            return written;
    }
    return fs_->flush(file.fd);
}

Result<LogFileTable::OpenLogFile> LogFileTable::open_log_file(const std::string& path) {
    // A failure here is ignored: if the directory is really missing, the open below fails and
    // gives the error.
    if (std::string parent = parent_of(path); !parent.empty())
        (void)fs_->create_directories(parent);
    auto fd = fs_->open_append(path);
    if (!fd) {
        open_failed(path, fd.error());
        return tl::unexpected(fd.error());
    }
    if (!open_failures_.empty())
        open_recovered(path);
    return adopt_log_file(path, *fd);
}

// Takes over `fd`: it is closed here on failure, so callers must not close it themselves.
Result<LogFileTable::OpenLogFile> LogFileTable::adopt_log_file(const std::string& path, int fd) {
    auto length = fs_->length(fd);
    if (!length) {
        fs_->close(fd);
        return tl::unexpected(length.error());
    }
    OpenLogFile file;
    file.fd = fd;
    file.size = *length;
    // A line cut short by a killed process would otherwise run into the first line written now.
    if (*length > 0 && fs_->ends_mid_line(path, fd)) {
        // The added newline counts towards the size: a file of 10 bytes with a cut last line
        // starts at 11.
        if (auto ended = write_all(file, "\n", 1); ended)
            ++file.size;
    }
    return file;
}

void LogFileTable::open_failed(const std::string& path, const Error& error) {
    // Every line of a path that cannot be opened comes here: reported on each, a busy site
    // would bury everything else in the server's log under this one message.
    const auto now = clock_now_();
    auto it = open_failures_.find(path);
    if (it == open_failures_.end()) {
        // The failure table has the same limit as the open files, so a stream of bad paths cannot
        // make it grow without end. The entry reported longest ago makes room.
        if (open_failures_.size() >= max_open_) {
            auto oldest = open_failures_.begin();
            for (auto f = open_failures_.begin(); f != open_failures_.end(); ++f)
                if (f->second.reported < oldest->second.reported)
                    oldest = f;
            open_failures_.erase(oldest);
        }
        // Starts at 1 because the line that led to this open is lost too. With two more failures
        // before the reminder is due, the second of them counting as due, the reminder says 3
        // lines.
        open_failures_.emplace(path, OpenFailure{1, now});
        report("Failed to open log file " + path + ": " + error.message());
        return;
    }
    OpenFailure& failure = it->second;
    ++failure.lost;
    if (now - failure.reported < kOpenFailureReminder)
        return;
    report(fmt::format(
        "Failed to open log file {}: {} (still failing; {} lines lost since {} s ago)", path,
        error.message(), failure.lost,
        std::chrono::duration_cast<std::chrono::seconds>(now - failure.reported).count()));
    failure.lost = 0;
    failure.reported = now;
}

// Ends the failure record, so a later failure of the same path is reported at once as a new one.
void LogFileTable::open_recovered(const std::string& path) {
    auto it = open_failures_.find(path);
    if (it == open_failures_.end())
        return;
    const std::uint64_t lost = it->second.lost;
    open_failures_.erase(it);
    if (core::log_enabled(core::LogLevel::Warn))
        core::log_message(core::LogLevel::Warn,
                          fmt::format("Log file {} is open again; {} lines were lost since the "
                                      "last report of its failure",
                                      path, lost));
}

// `last_write` is a running count of writes, not a time, so the smallest value marks the file that
// has gone longest without a line. Its buffer is written out before the descriptor is closed.
void LogFileTable::close_least_recent() {
    auto oldest = files_.end();
    for (auto it = files_.begin(); it != files_.end(); ++it)
        if (oldest == files_.end() || it->second.last_write < oldest->second.last_write)
            oldest = it;
    if (oldest == files_.end())
        return;
    (void)write_out(oldest->second);
    fs_->close(oldest->second.fd);
    files_.erase(oldest);
}

// The path must be in the table. Its entry is taken out first, and `node` keeps the old file's
// data alive until the function returns.
Result<void> LogFileTable::rotate_log_file(const std::string& path, const LogRotation& rotation) {
    auto node = files_.extract(path);
    OpenLogFile& old = node.mapped();
    if (auto flushed = write_out(old); !flushed)
        report("Failed to flush log file before rotation " + path + ": " +
               flushed.error().message());
    fs_->close(old.fd);

    auto shift = [&]() -> Result<void> {
        if (rotation.keep && *rotation.keep == 0)
            return fs_->remove(path);
        std::uint64_t n = 0;
        // Counts the unbroken run of numbered files. With `a.log.1` and `a.log.3` present, n stops
        // at 1, and `a.log.3` is not touched because `a.log.1` only moves up to 2.
        for (;;) {
            if (rotation.keep && n >= *rotation.keep)
                break;
            auto exists = fs_->exists(numbered(path, n + 1));
            if (!exists)
                return tl::unexpected(exists.error());
            if (!*exists)
                break;
            ++n;
        }
        // With keep = 2 and both `.1` and `.2` present, n is 2: `.2` is deleted, n drops to 1,
        // then `.1` becomes `.2` and the live file becomes `.1`.
        if (rotation.keep && n >= *rotation.keep) {
            if (auto removed = fs_->remove(numbered(path, n)); !removed)
                return removed;
            --n;
        }
        // Goes from the highest number down, so each target name has already been vacated;
        // upwards, each rename would overwrite the next file. The test comes before the decrement,
        // so the unsigned index handles 0 and then stops.
        for (std::uint64_t i = n + 1; i-- > 0;) {
            if (auto renamed = fs_->rename(numbered(path, i), numbered(path, i + 1)); !renamed)
                return renamed;
        }
        return {};
    };
    // A failed shift is only reported. The path is opened again regardless, so logging goes on.
    if (auto shifted = shift(); !shifted)
        report("Failed to rotate log file " + path + ": " + shifted.error().message());

    auto fd = fs_->open_append(path);
    // The entry is already out of the table, so the next line for this path goes through
    // `open_log_file` again.
    if (!fd) {
        report("Failed to re-open log file after rotation " + path + ": " + fd.error().message());
        return tl::unexpected(fd.error());
    }
    OpenLogFile fresh;
    fresh.fd = *fd;
    fresh.rotation = rotation;
    fresh.buffer = std::move(old.buffer);
    fresh.last_write = old.last_write;
    files_.emplace(path, std::move(fresh));
    return {};
}

Result<void> LogFileTable::write_log_line(const std::string& path,
                                          const std::optional<LogRotation>& rotation,
                                          std::string_view bytes) {
    auto it = files_.find(path);
    if (it == files_.end()) {
        auto opened = open_log_file(path);
        if (!opened)
            return tl::unexpected(opened.error());
        // Room is made only after the open succeeded, so a path that cannot be opened pushes
        // nobody out. The new file is not in the table yet and cannot be the one chosen.
        if (files_.size() >= max_open_)
            close_least_recent();
        opened->rotation = rotation;
        it = files_.emplace(path, std::move(*opened)).first;
    } else {
        // The caller's settings replace the stored ones on each line, so changed limits apply
        // without reopening the file.
        it->second.rotation = rotation;
    }

    // Compares the size before this line. With a limit of 100, a 20-byte line on a file of 90 is
    // still written, making 110, and the line after it triggers the rotation.
    if (rotation && rotation->max_size && it->second.size >= *rotation->max_size) {
        if (auto rotated = rotate_log_file(path, *rotation); !rotated)
            return rotated;
        // The rotation replaced the table entry, so the earlier iterator is no longer valid.
        it = files_.find(path);
    }

    OpenLogFile& file = it->second;
    file.last_write = ++clock_;
    // A line that fills the buffer exactly still fits; only one that would go past the end forces
    // the buffer out first.
    if (file.used + bytes.size() > kLogBufferSize) {
        if (auto written = write_out(file); !written)
            return written;
    }
    // Too big to be buffered, so it goes straight to the file. The order of lines holds, because
    // anything buffered earlier was written out just above.
    if (bytes.size() >= kLogBufferSize) {
        if (auto written = write_all(file, bytes.data(), bytes.size()); !written)
            return written;
    } else {
        // Allocated with the first line that needs it, and left uninitialised since only the first
        // `used` bytes are ever read.
        if (!file.buffer)
            file.buffer = std::make_unique_for_overwrite<char[]>(kLogBufferSize);
        std::memcpy(file.buffer.get() + file.used, bytes.data(), bytes.size());
        file.used += bytes.size();
    }
    // Buffered bytes count at once, so the rotation check does not lag behind the flushes.
    file.size += bytes.size();
    return {};
}

Result<void> LogFileTable::flush_log_files() {
    // Every file, whatever fails: a file that keeps failing (its disk full) would otherwise hold
    // back every file after it in the table's order, at every flush.
    Result<void> first;
    for (auto& [path, file] : files_) {
        // Only the first error is kept for the caller; later ones do not replace it.
        if (auto flushed = write_out(file); !flushed && first)
            first = std::move(flushed);
    }
    return first;
}

void LogFileTable::reopen_log_files() {
    for (auto& [path, file] : files_) {
        if (auto written = write_out(file); !written)
            report("Failed to write log file " + path +
                   " before reopening it: " + written.error().message());
        // The new file is opened before the old one is let go: when the path cannot be opened
        // (its folder gone, or no longer writable), the lines go on into the file open until
        // now instead of being dropped, and the next reopen request tries again.
        if (std::string parent = parent_of(path); !parent.empty())
            (void)fs_->create_directories(parent);
        auto fd = fs_->open_append(path);
        Result<OpenLogFile> fresh =
            fd ? adopt_log_file(path, *fd) : Result<OpenLogFile>(tl::unexpected(fd.error()));
        // The new descriptor needs no closing here: either it was never opened or `adopt_log_file`
        // has closed it.
        if (!fresh) {
            report("Failed to open log file " + path + ": " + fresh.error().message() +
                   " (on reopen; its lines go on into the file that was open before)");
            continue;
        }
        fs_->close(file.fd);
        // Rotation settings, buffer and eviction rank carry over from the old file, while
        // descriptor and size come from the newly opened one. The buffer holds nothing pending,
        // since `write_out` emptied it above.
        fresh->rotation = std::move(file.rotation);
        fresh->buffer = std::move(file.buffer);
        fresh->last_write = file.last_write;
        file = std::move(*fresh);
    }
}

}  // namespace tarvex::logfile
