/*
 * Reads the CGI settings that apply to a request, tells whether a file is to be run as a CGI
 * program, and works out the command line that runs it. The settings reader yields nothing when
 * CGI is off; otherwise its result feeds the other two steps: the extension set goes to the script
 * test, the interpreter map to the command search. The script test works on paths and metadata
 * alone, while the command search opens the file and looks at its first bytes. Configured
 * extension and interpreter keys carry their leading dot, because both lookups put one in front of
 * the bare extension.
 */
#include "modules/http-cgi/util/cgi_configuration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/layered_configuration.hpp"
#include "types/http/interpolation.hpp"

namespace tarvex::http_cgi {

namespace fs = std::filesystem;

namespace {

// Changes the bytes a to z only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Builds a list with one pair per upper-cased name. An entry with fewer than two arguments, a name
// that is not text or a value that fails to interpolate is skipped, which leaves an earlier value
// for that name in place.
ConfiguredEnvironment read_environment_entries(const core::ServerConfigurationBlock* block,
                                               const http::HttpContext& context) {
    ConfiguredEnvironment out;
    if (block == nullptr) {
        return out;
    }
    const auto* entries = block->find("environment");
    if (entries == nullptr) {
        return out;
    }
    for (const core::ServerConfigurationDirectiveEntry& entry : *entries) {
        if (entry.args.size() < 2)
            continue;
        const std::string* name = entry.args[0].as_string();
        if (name == nullptr)
            continue;
        auto value = http::interpolate_request_value(entry.args[1], context);
        if (!value)
            continue;
        // In upper case once here, which the variable's name is, rather than for every request.
        const std::string upper = upper_ascii(*name);
        // A repeated name overwrites the value but keeps its first position: "path" set to a, then
        // "PATH" set to b, gives the single pair PATH, b.
        bool replaced = false;
        for (auto& pair : out) {
            if (pair.first == upper) {
                pair.second = std::move(*value);
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out.emplace_back(upper, std::move(*value));
    }
    return out;
}

// An empty result means CGI is off: either no "cgi" entry was found or the chosen one starts with
// false. An entry without a block still turns CGI on, with no extensions, interpreters or
// environment of its own.
std::optional<CgiConfiguration> read_cgi_configuration(const http::HttpContext& context) {
    const core::ServerConfigurationDirectiveEntry* entry = nullptr;
    context.configuration.visit_layers([&](const core::ServerConfigurationBlock& block) {
        if (const auto* entries = block.find("cgi"); entries && !entries->empty()) {
            // Within a block the last entry wins as a whole; its children are not merged with
            // those of earlier entries. The pointer refers into the configuration and is used
            // after the visit.
            entry = &entries->back();
            return true;
        }
        return false;
    });
    if (entry == nullptr) {
        return std::nullopt;
    }
    if (!entry->args.empty()) {
        if (const bool* flag = entry->args[0].as_boolean(); flag && !*flag) {
            return std::nullopt;
        }
    }
    CgiConfiguration out;
    const core::ServerConfigurationBlock* block = entry->children ? &*entry->children : nullptr;
    if (block == nullptr) {
        return out;
    }
    if (const auto* entries = block->find("extension")) {
        for (const auto& e : *entries) {
            for (const auto& arg : e.args) {
                if (const std::string* text = arg.as_string()) {
                    // Lower-cased to match the lookup in is_cgi_script, so ".PL" is stored as
                    // ".pl" and covers both spellings.
                    out.extensions.insert(lower_ascii(*text));
                }
            }
        }
    }
    if (const auto* entries = block->find("interpreter")) {
        for (const auto& e : *entries) {
            if (e.args.empty())
                continue;
            const std::string* key = e.args[0].as_string();
            if (key == nullptr)
                continue;
            if (e.args.size() < 2) {
                // An empty optional is a marker, not a missing entry: it makes
                // determine_cgi_command_now fail for this extension instead of falling back to the
                // default table.
                out.interpreters[*key] = std::nullopt;
                continue;
            }
            if (const bool* flag = e.args[1].as_boolean(); flag && !*flag) {
                out.interpreters[*key] = std::nullopt;
                continue;
            }
            std::vector<std::string> command;
            bool all_text = true;
            for (std::size_t i = 1; i < e.args.size(); ++i) {
                const std::string* word = e.args[i].as_string();
                if (word == nullptr) {
                    all_text = false;
                    break;
                }
                command.push_back(*word);
            }
            if (all_text) {
                // Assignment lets a later entry for the same key replace an earlier one. The key
                // keeps its case, unlike the extensions above.
                out.interpreters[*key] = std::move(command);
            } else {
                out.interpreters[*key] = std::nullopt;
            }
        }
    }
    out.environment = read_environment_entries(block, context);
    return out;
}

// Returns the extension without its dot: "a.tar.gz" gives "gz", "run." gives an empty string, and
// "README" or ".profile" gives nothing.
std::optional<std::string> file_extension(const fs::path& path) {
    // The file name is what follows the last separator (empty behind a trailing one); read
    // off the text, without building a path for it.
    const std::string_view text = path.native();
    const auto slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "..")
        return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return std::string(name.substr(dot + 1));
}

// Accepts a regular file that lies below cgi-bin under the root, whatever its extension, or one
// elsewhere whose extension is configured.
bool is_cgi_script(const fs::path& file, const fs::path& root, const http::FileMetadata* metadata,
                   const CgiConfiguration& configuration) {
    if (file.empty() || metadata == nullptr || !metadata->is_regular()) {
        return false;
    }
    const fs::path bin = root / "cgi-bin";
    // Compares component by component, so with the root /srv the file /srv/cgi-bin2/x does not
    // match as it would by string prefix. The comparison is lexical: both paths have to be spelled
    // in the same form.
    auto f = file.begin();
    bool inside = true;
    for (auto b = bin.begin(); b != bin.end(); ++b) {
        if (b->empty())
            continue;
        if (f == file.end() || *f != *b) {
            inside = false;
            break;
        }
        ++f;
    }
    // At least one component must remain after cgi-bin, so the directory path itself does not
    // count as inside.
    if (inside && f != file.end()) {
        return true;
    }
    auto ext = file_extension(file);
    if (!ext || !is_valid_utf8(*ext))
        return false;
    return configuration.extensions.contains("." + lower_ascii(*ext));
}

// Splits text by shell quoting rules without expanding anything; $ and backquotes stay literal.
// Adjacent pieces join, so a"b c"'d' is the one word "ab cd". An unclosed quote or a trailing
// backslash gives no result, while blank text gives an empty list.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word is collected.
                word.clear();
                in_word = false;
            }
            ++i;
            continue;
        }
        // Only a # at the start of a word opens a comment; in a#b it is an ordinary character.
        if (c == '#' && !in_word) {
            // A comment runs to the end of the line.
            while (i < n && text[i] != '\n')
                ++i;
            continue;
        }
        // Set before any character is stored, so that '' still counts as a word, an empty one.
        in_word = true;
        if (c == '\'') {
            const auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            word.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\') {
                    if (i + 1 >= n)
                        return std::nullopt;
                    const char e = text[i + 1];
                    // Inside double quotes a backslash escapes only these four characters and
                    // vanishes together with a following newline. Before anything else it is kept,
                    // so "\d" stays two characters.
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word.push_back(e);
                    } else if (e != '\n') {
                        word.push_back('\\');
                        word.push_back(e);
                    }
                    i += 2;
                    continue;
                }
                word.push_back(d);
                ++i;
            }
            if (!closed)
                return std::nullopt;
        } else if (c == '\\') {
            if (i + 1 >= n)
                return std::nullopt;
            if (text[i + 1] != '\n')
                word.push_back(text[i + 1]);
            i += 2;
        } else {
            word.push_back(c);
            ++i;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& default_interpreters() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
        {".pl", {"perl"}}, {".py", {"python3"}}, {".sh", {"bash"}},     {".ksh", {"ksh"}},
        {".csh", {"csh"}}, {".rb", {"ruby"}},    {".php", {"php-cgi"}},
    };
    return table;
}

namespace {

// The signature step and the interpreter line; the failure text otherwise.
Result<std::vector<std::string>> from_script(const fs::path& script) {
    // Close-on-exec keeps the descriptor out of any program started while it is open.
    const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return tl::unexpected(Error("Failed to read the CGI program signature"));
    }
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    char magic[4] = {};
    const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
    if (got < 2) {
        return tl::unexpected(Error("Failed to read the CGI program signature"));
    }
    // A native program (ELF) runs by itself.
    if (got == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
        return std::vector<std::string>{script.native()};
    }
    if (magic[0] != '#' || magic[1] != '!') {
        return tl::unexpected(Error("The CGI program is not executable"));
    }
    std::string line;
    char buf[1024];
    // Reading starts again at offset 0, so the collected line still begins with "#!", which is cut
    // off further down.
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n <= 0)
            break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        auto end = chunk.find('\n');
        if (end == std::string_view::npos)
            end = chunk.find('\r');
        if (end != std::string_view::npos) {
            line.append(chunk.substr(0, end));
            break;
        }
        line.append(chunk);
        offset += n;
        // Checked after appending, so the line can reach 66560 bytes (65 chunks of 1024) before
        // reading stops; what was read by then is used.
        if (line.size() > 64 * 1024)
            break;
    }
    std::string text = to_utf8_lossy(line);
    text.erase(0, 2);
    // With a CRLF ending the search stops at the newline and leaves the carriage return, which
    // would otherwise stick to the last word.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    auto words = split_shell_words(text);
    if (!words) {
        return tl::unexpected(Error("The CGI program shebang line is malformed"));
    }
    if (words->empty()) {
        return tl::unexpected(Error("The CGI program shebang line is empty"));
    }
    // The script path goes last, as the interpreter expects: "#!/usr/bin/perl -w" gives
    // /usr/bin/perl, -w, script.
    words->push_back(script.native());
    return std::move(*words);
}

}  // namespace

// Tries the file's own signature first, then the configured interpreters, then the defaults. A
// usable shebang line therefore wins over the configuration.
Result<std::vector<std::string>> determine_cgi_command_now(const fs::path& script,
                                                           const CgiConfiguration& configuration) {
    auto direct = from_script(script);
    if (direct) {
        return direct;
    }
    // Kept so that each later failure also reports why the file itself gave no command.
    const std::string reason(direct.error().message());
    auto fail = [&] { return tl::unexpected(Error("Cannot determine the executable " + reason)); };
    auto ext = file_extension(script);
    if (!ext)
        return fail();
    const std::string key = "." + to_utf8_lossy(*ext);
    if (auto it = configuration.interpreters.find(key); it != configuration.interpreters.end()) {
        if (!it->second || it->second->empty())
            return fail();
        // Copied, since the configured command is a shared template and the script path is added
        // per call.
        std::vector<std::string> command = *it->second;
        command.push_back(script.native());
        return command;
    }
    if (auto it = default_interpreters().find(key); it != default_interpreters().end()) {
        std::vector<std::string> command = it->second;
        command.push_back(script.native());
        return command;
    }
    return fail();
}

}  // namespace tarvex::http_cgi
