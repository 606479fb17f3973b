/*
 * Turns one command-line path into the list of files to compress. collect_asset_paths looks at the
 * path's type and either returns the file itself or lets Walker descend through the directory,
 * appending to one shared list. Names are filtered by extension before the entry's attributes are
 * read, and links are followed with a guard against loops. Entries of other types go to the skip
 * reporter, while a directory that cannot be opened or read ends the whole walk with an error.
 */
#include "utils/precompress/asset_collection.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "utils/precompress/side_file_writer.hpp"
#include "utils/precompress/text_form.hpp"

namespace tarvex::precompress {

// The number in the type has to match the entries here and in the header's declaration. With fewer
// entries the array would be filled up with empty views, and those would match the empty extension
// of a name like "data.". The lookup in is_skipped_name is a linear scan and does not depend on
// the order.
const std::array<std::string_view, 123> NON_COMPRESSIBLE_EXTENSIONS = {
    "7z",   "air",   "amlx", "apk",    "apng",    "appinstaller", "appx",         "appxbundle",
    "arj",  "au",    "avif", "bdoc",   "boz",     "br",           "bz",           "bz2",
    "caf",  "class", "doc",  "docx",   "dot",     "dvi",          "ear",          "epub",
    "flv",  "gdoc",  "gif",  "gsheet", "gslides", "gz",           "iges",         "igs",
    "jar",  "jnlp",  "jp2",  "jpe",    "jpeg",    "jpf",          "jpg",          "jpg2",
    "jpgm", "jpm",   "jpx",  "kmz",    "latex",   "m1v",          "m2a",          "m2v",
    "m3a",  "m4a",   "mesh", "mk3d",   "mks",     "mkv",          "mov",          "mp2",
    "mp2a", "mp3",   "mp4",  "mp4a",   "mp4v",    "mpe",          "mpeg",         "mpg",
    "mpg4", "mpga",  "msg",  "msh",    "msix",    "msixbundle",   "odg",          "odp",
    "ods",  "odt",   "oga",  "ogg",    "ogv",     "ogx",          "opus",         "p12",
    "pdf",  "pfx",   "pgp",  "pkpass", "png",     "pot",          "pps",          "ppt",
    "pptx", "qt",    "ser",  "silo",   "sit",     "snd",          "spx",          "stpxz",
    "stpz", "swf",   "tif",  "tiff",   "ubj",     "usdz",         "vbox-extpack", "vrml",
    "war",  "wav",   "weba", "webm",   "wmv",     "wrl",          "x3dbz",        "x3dvz",
    "xla",  "xlc",   "xlm",  "xls",    "xlsx",    "xlt",          "xlw",          "xpi",
    "xps",  "zip",   "zst",
};

// "a.tar.gz" gives "gz", while ".gz" gives nothing because its only '.' comes first.
std::optional<std::string_view> extension_of(std::string_view file_name) noexcept {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    std::string_view extension = file_name.substr(dot + 1);
    if (!is_valid_utf8(extension)) {
        return std::nullopt;
    }
    return extension;
}

// The comparison is exact, including case: "photo.jpg" is skipped and "photo.JPG" is not. A name
// without an extension is kept.
bool is_skipped_name(std::string_view file_name) noexcept {
    const auto extension = extension_of(file_name);
    if (!extension) {
        return false;
    }
    auto matches = [&](std::string_view member) { return member == *extension; };
    return std::any_of(SIDE_FILE_EXTENSIONS.begin(), SIDE_FILE_EXTENSIONS.end(), matches) ||
           std::any_of(NON_COMPRESSIBLE_EXTENSIONS.begin(), NON_COMPRESSIBLE_EXTENSIONS.end(),
                       matches);
}

namespace {

std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Identifies a directory whatever path led to it. The inode number is unique only within one file
// system, so the device is part of the identity.
struct DirectoryId {
    dev_t device;
    ino_t inode;
    bool operator==(const DirectoryId&) const = default;
};

// Lets unique_ptr close the directory on each way out of walk, including the error returns.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Keeps references to the output list and the reporter, so both have to outlive it. ancestors_ is
// the stack of directories open on the current path, not a record of everything visited: a
// directory reached through two separate links is walked both times.
class Walker {
  public:
    Walker(std::vector<std::filesystem::path>& out, const SkipReporter& on_skip)
        : out_(out), on_skip_(on_skip) {}

    // Walks `dir`, whose attributes (read through links) are `info`.
    Result<void> walk(const std::filesystem::path& dir, const struct stat& info) {
        const DirectoryId id{info.st_dev, info.st_ino};
        // A link that leads back to a directory being walked would make the walk descend
        // until paths become too long; leave it out instead.
        if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
            skip(dir, "link back to a directory that is being walked");
            return {};
        }
        // The handle stays open while subdirectories are walked, so one descriptor is in use per
        // level of depth.
        std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
        if (!handle) {
            return make_error(os_error_text(errno));
        }
        ancestors_.push_back(id);
        for (;;) {
            // readdir returns null both at the end and on an error and leaves errno alone at the
            // end, so errno has to be cleared before each call to tell them apart.
            errno = 0;
            const dirent* entry = ::readdir(handle.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    return make_error(os_error_text(errno));
                }
                break;
            }
            const std::string_view name = entry->d_name;
            // The filter runs before the type is known, so a directory named "backup.zip" is left
            // out with all its contents.
            if (name == "." || name == ".." || is_skipped_name(name)) {
                // What a killed run left half written goes when the next run passes by.
                if (is_stale_temporary(name)) {
                    (void)::unlink((dir / name).c_str());
                }
                continue;
            }
            std::filesystem::path child = dir / name;
            struct stat child_info {};
            if (::stat(child.c_str(), &child_info) != 0) {
                continue;  // a dangling link or an entry that vanished: nothing to compress
            }
            if (S_ISREG(child_info.st_mode)) {
                out_.push_back(std::move(child));
            } else if (S_ISDIR(child_info.st_mode)) {
                // An error return leaves ancestors_ as it is, which is harmless to the result
                // because the error passes straight up and the walker is not used again.
                if (auto walked = walk(child, child_info); !walked) {
                    return walked;
                }
            } else {
                skip(child, "not a regular file");
            }
        }
        // Removes the id pushed before the loop, so that a sibling link to this directory is not
        // taken for a loop.
        ancestors_.pop_back();
        return {};
    }

    void skip(const std::filesystem::path& path, std::string_view reason) const {
        // The reporter is optional, and calling an empty std::function would throw.
        if (on_skip_) {
            on_skip_(path, reason);
        }
    }

  private:
    std::vector<std::filesystem::path>& out_;
    const SkipReporter& on_skip_;
    std::vector<DirectoryId> ancestors_;
};

}  // namespace

// A file named directly is not filtered by extension, so "photo.jpg" as the argument is returned
// although a walk would leave it out. Any failure of stat on the argument gives the same "Invalid
// path".
Result<std::vector<std::filesystem::path>> collect_asset_paths(const std::filesystem::path& path,
                                                               const SkipReporter& on_skip) {
    std::vector<std::filesystem::path> out;
    Walker walker(out, on_skip);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return make_error("Invalid path");
    }
    if (S_ISDIR(info.st_mode)) {
        if (auto walked = walker.walk(path, info); !walked) {
            return tl::unexpected(walked.error());
        }
        return out;
    }
    if (S_ISREG(info.st_mode)) {
        out.push_back(path);
        return out;
    }
    // A named pipe, socket or device: reading it could block a worker for ever.
    walker.skip(path, "not a regular file");
    return out;
}

}  // namespace tarvex::precompress
