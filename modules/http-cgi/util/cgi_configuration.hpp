#pragma once

// The CGI settings of one request, which files are scripts, and which program runs a script.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "modules/http-cgi/util/gateway_environment.hpp"
#include "types/http/file_descriptor.hpp"
#include "types/http/http_context.hpp"

namespace tarvex::http_cgi {

struct CgiConfiguration {
    std::set<std::string, std::less<>> extensions;
    std::map<std::string, std::optional<std::vector<std::string>>, std::less<>> interpreters;
    ConfiguredEnvironment environment;
};

// None when CGI is off for the request.
std::optional<CgiConfiguration> read_cgi_configuration(const http::HttpContext& context);

// The `environment` pairs of a gateway block: plain-string names in upper case (the variables
// they set), text values; of two names alike but for case the later value wins.
ConfiguredEnvironment read_environment_entries(const core::ServerConfigurationBlock* block,
                                               const http::HttpContext& context);

// The text after the file name's last dot (not a leading one); none without.
std::optional<std::string> file_extension(const std::filesystem::path& path);

bool is_cgi_script(const std::filesystem::path& file, const std::filesystem::path& root,
                   const http::FileMetadata* metadata, const CgiConfiguration& configuration);

// POSIX shell words; none for an unterminated quote or a trailing backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

// The command line from the script's first bytes (blocking: run it on the blocking pool).
Result<std::vector<std::string>> determine_cgi_command_now(const std::filesystem::path& script,
                                                           const CgiConfiguration& configuration);

// The program table by extension that applies when neither the script nor the configuration
// names one.
const std::map<std::string, std::vector<std::string>, std::less<>>& default_interpreters();

}  // namespace tarvex::http_cgi
