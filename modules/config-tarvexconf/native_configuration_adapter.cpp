/*
 * Loads a configuration from its main file. load_configuration_file parses one file, and for a
 * top-level include expand_include resolves the pattern and calls it again for each match, so the
 * statements come out as if the included files stood in place of the directive. The recursion
 * shares the stack of files being expanded, which reveals cycles, the list of files met so far,
 * and the optional watcher. NativeConfigurationAdapter::load then hashes the listed files, takes
 * the newest modification time and translates the statements.
 */
#include "modules/config-tarvexconf/native_configuration_adapter.hpp"

#include <xxhash.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "modules/config-tarvexconf/include_glob.hpp"
#include "tarvexconf/parser.hpp"

namespace tarvex::config_tarvexconf {

namespace fs = std::filesystem;
using core::ConfigurationLoadError;
using tarvexconf::display_path;
using tarvexconf::LoadedStatement;

namespace {

using Statements = std::vector<LoadedStatement>;
using LoadResult = tl::expected<Statements, ConfigurationLoadError>;

// Makes an error without a location; where a position is known, the caller writes it into the
// message.
tl::unexpected<ConfigurationLoadError> plain(std::string message) {
    return tl::unexpected(ConfigurationLoadError::plain(std::move(message)));
}

// Replaces one top-level `include` of `file` by the statements of the files it names.
tl::expected<void, ConfigurationLoadError> expand_include(const tarvexconf::Directive& include,
                                                          const fs::path& file,
                                                          std::vector<fs::path>& include_stack,
                                                          std::vector<fs::path>& loaded_files,
                                                          core::FileConfigurationWatcher* watcher,
                                                          Statements& out) {
    if (include.values.size() != 1) {
        return plain(
            fmt::format("Top-level include directives require exactly one string argument ({})",
                        tarvexconf::format_file_location(file, include.line, include.column)));
    }
    // Only a literal string will do: a number such as 42 or a string with a `{{ }}` placeholder is
    // refused with its position.
    auto argument =
        tarvexconf::expect_plain_string(include.values[0], file, "Top-level include directives");
    if (!argument)
        return plain(argument.error().message());

    fs::path pattern_path(*argument);
    // `file` is canonical here, so a relative pattern becomes absolute and does not depend on the
    // current directory.
    if (!argument->starts_with('/')) {
        const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
        pattern_path = dir / pattern_path;
    }
    const std::string pattern = display_path(pattern_path);
    // No match is not an error: the loop below then adds nothing, not even the child block, and a
    // literal path to a missing file is skipped the same way.
    auto matches = expand_include_pattern(pattern);
    if (!matches) {
        return plain(fmt::format("Failed to expand top-level include path \"{}\": {}", pattern,
                                 matches.error().message()));
    }
    for (const fs::path& match : *matches) {
        auto statements = load_configuration_file(match, include_stack, loaded_files, watcher);
        if (!statements)
            return tl::unexpected(std::move(statements.error()));
        std::move(statements->begin(), statements->end(), std::back_inserter(out));
        // The block is repeated after each matched file, so it is copied, not moved. It carries
        // the including file's name because it was written there. Two matches give: first file,
        // block, second file, block.
        if (include.children) {
            tarvexconf::Statement block;
            block.node = *include.children;
            out.push_back({file, std::move(block)});
        }
    }
    return {};
}

// Frees the hash state on each way out of load, including the early error returns.
struct HashState {
    XXH3_state_t* state = XXH3_createState();
    ~HashState() { XXH3_freeState(state); }
};

}  // namespace

LoadResult load_configuration_file(const fs::path& path, std::vector<fs::path>& include_stack,
                                   std::vector<fs::path>& loaded_files,
                                   core::FileConfigurationWatcher* watcher) {
    std::error_code ec;
    // Resolving links gives a file one name however it was reached, which the cycle test and the
    // list of loaded files rely on. It needs the file to exist, so a missing one fails here.
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) {
        return tl::unexpected(ConfigurationLoadError(
            Error(fmt::format("Failed to resolve configuration file '{}'", display_path(path)),
                  Error(ec.message()))));
    }

    // Only files still being expanded count: including a file twice in a row is allowed, including
    // it from within itself is not.
    auto on_stack = std::find(include_stack.begin(), include_stack.end(), canonical);
    if (on_stack != include_stack.end()) {
        std::string chain;
        // The chain starts at the repeated file, not at the outermost one: with main, a and b on
        // the stack, meeting a again prints a -> b -> a.
        for (auto it = on_stack; it != include_stack.end(); ++it) {
            chain += display_path(*it);
            chain += " -> ";
        }
        chain += display_path(canonical);
        return plain(fmt::format("Include cycle detected: {}", chain));
    }

    // Recorded before its includes are expanded, so an including file comes before the files it
    // names. A repeated file is listed and watched once but is still read and parsed again below,
    // since its statements are needed again.
    if (std::find(loaded_files.begin(), loaded_files.end(), canonical) == loaded_files.end()) {
        loaded_files.push_back(canonical);
        if (watcher != nullptr) {
            if (auto watched = watcher->watch(canonical); !watched)
                return tl::unexpected(ConfigurationLoadError(watched.error()));
        }
    }
    // A file named through a link is also watched under that name: pointing the link at
    // another file (as deployments switch configurations) changes what this name loads.
    if (watcher != nullptr && fs::is_symlink(path, ec)) {
        // The name is made absolute but not resolved, since resolving it would give the target,
        // which is watched already.
        if (auto watched = watcher->watch(fs::absolute(path, ec)); !watched)
            return tl::unexpected(ConfigurationLoadError(watched.error()));
    }

    const std::string shown = display_path(canonical);
    // A named pipe or a device that an include pattern happens to match would block the load
    // or feed it without end; only files are read.
    auto text = fs::is_regular_file(canonical, ec) ? core::read_whole_file(canonical)
                                                   : make_error("not a regular file");
    // Checked before parsing; this failure and a failed read share the error below and differ in
    // its cause.
    if (text && !core::is_valid_utf8(*text))
        text = make_error("the file is not valid UTF-8");
    if (!text) {
        return tl::unexpected(ConfigurationLoadError(
            Error(fmt::format("Failed to read configuration file '{}'", shown), text.error())));
    }

    auto document = tarvexconf::parse_document(*text);
    if (!document) {
        const auto& e = document.error();
        return tl::unexpected(ConfigurationLoadError::located(
            shown, e.line, e.column,
            fmt::format("Failed to parse configuration file '{}': {}", shown, e.to_string())));
    }

    // Pushed only around the expansion of this file's own includes: from here to the pop, naming
    // this file again is a cycle.
    include_stack.push_back(canonical);
    Statements out;
    for (auto& statement : document->statements) {
        // Only statements at the top level are examined; an `include` inside a block stays in that
        // block for the translation to handle.
        auto* directive = std::get_if<tarvexconf::Directive>(&statement.node);
        if (directive != nullptr && directive->name == "include") {
            auto ok =
                expand_include(*directive, canonical, include_stack, loaded_files, watcher, out);
            if (!ok)
                return tl::unexpected(std::move(ok.error()));
            continue;
        }
        out.push_back({canonical, std::move(statement)});
    }
    include_stack.pop_back();
    return out;
}

core::ConfigurationLoadResult NativeConfigurationAdapter::load(
    const core::AdapterParameters& parameters) const {
    // Tested first, so a missing parameter is reported before a watcher is created.
    auto file = parameters.find("file");
    if (file == parameters.end()) {
        return plain("'file' parameter is required for 'tarvexconf' configuration adapter");
    }

    // The watcher exists before the first file is read, and each file is watched before it
    // is read: an edit saved while this load runs, after its file was read, is then seen.
    std::unique_ptr<core::FileConfigurationWatcher> watcher;
    if (core::watch_enabled(parameters)) {
        auto created = core::FileConfigurationWatcher::create({});
        if (!created)
            return tl::unexpected(ConfigurationLoadError(created.error()));
        watcher = std::move(*created);
    }

    std::vector<fs::path> include_stack;
    std::vector<fs::path> loaded_files;
    // The recursion only borrows the watcher; ownership stays here until it passes to the result.
    // On failure it is destroyed with this function.
    auto statements =
        load_configuration_file(file->second, include_stack, loaded_files, watcher.get());
    if (!statements)
        return tl::unexpected(std::move(statements.error()));

    // One file at a time: the contents are never joined in memory.
    HashState hash;
    XXH3_64bits_reset(hash.state);
    std::chrono::system_clock::time_point newest{};
    for (const fs::path& path : loaded_files) {
        auto text = core::read_whole_file(path);
        if (!text)
            return plain(text.error().message());
        // Feeding the files one after another gives the digest of their contents joined in list
        // order. File names do not enter it, but the order does.
        XXH3_64bits_update(hash.state, text->data(), text->size());
        // A file whose time cannot be read is passed over; if that holds for all of them, `newest`
        // stays at the clock's epoch.
        if (auto modified = core::modification_time(path); modified && *modified > newest) {
            newest = *modified;
        }
    }

    core::LoadedConfiguration loaded;
    loaded.content_hash = core::format_content_hash(XXH3_64bits_digest(hash.state));
    loaded.modified = newest;

    if (watcher) {
        loaded.watcher = std::move(watcher);
    } else {
        // The result thus has a watcher object even when watching is off.
        loaded.watcher = std::make_unique<core::NoopConfigurationWatcher>();
    }

    auto configuration = tarvexconf::translate_configuration(*statements);
    if (!configuration)
        return plain(configuration.error().message());
    loaded.configuration = std::move(*configuration);
    // Moved only now, because the hash loop above still needs the list.
    loaded.files = std::move(loaded_files);
    return loaded;
}

}  // namespace tarvex::config_tarvexconf
