#include "utils/kdl2tarvex/converter_program.hpp"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/replace_file.hpp"
#include "tarvexconf/document_printer.hpp"
#include "tarvexconf/parser.hpp"
#include "utils/kdl2tarvex/kdl.hpp"
#include "utils/kdl2tarvex/translator.hpp"

namespace tarvex::kdl2tarvex {

namespace {

void write_error(const std::string& text) {
    std::fputs(text.c_str(), stderr);
}

}  // namespace

std::string conversion_text(const std::vector<tarvexconf::Statement>& statements,
                            const ConversionMessages& messages) {
    std::string text;
    for (const std::string& note : messages.notes) {
        text += "# TODO(tarvex-kdl2tarvex): " + note + "\n";
    }
    if (!messages.notes.empty()) {
        text += "\n";
    }
    bool first = true;
    for (const auto& statement : statements) {
        if (!first) {
            text += "\n\n";
        }
        first = false;
        tarvexconf::write_statement(statement, text);
    }
    return text;
}

int run_converter(int argc, char** argv) {
    // A file-size limit must fail the write with an error, not end the process.
    ::signal(SIGXFSZ, SIG_IGN);

    CLI::App app(
        "A utility that attempts to convert Tarvex 2 KDL configuration to Tarvex 3 "
        "\"tarvex.conf\" configuration",
        "tarvex-kdl2tarvex");
    app.set_version_flag("-V,--version", "3.0.0");
    std::optional<std::string> input;
    std::optional<std::string> output;
    app.add_option("input", input,
                   "The name of an input file, containing Tarvex 2 KDL configuration")
        ->required();
    app.add_option("output", output,
                   "The name of an output file, containing Tarvex 3 \"tarvex.conf\" configuration")
        ->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }
    if (!input) {
        write_error("Cannot obtain the input file path\n");
        return 1;
    }
    if (!output) {
        write_error("Cannot obtain the output file path\n");
        return 1;
    }

    ConversionContext context;
    std::error_code ec;
    auto identity = std::filesystem::weakly_canonical(std::filesystem::absolute(*input), ec);
    context.open_files.push_back(ec ? std::filesystem::path(*input) : identity);

    // Statements are printed as they are finished, and every top-level node is converted
    // as soon as it is read, so that a large configuration is never held whole; the notes,
    // known only at the end, go in front.
    std::string body;
    bool first = true;
    std::optional<std::string> conversion_error;
    // Some text has no form in the native language (a '{{' beside a double quote in one
    // string); a statement that would not read back fails the conversion instead of giving
    // a file the server refuses.
    const StatementSink print = [&](tarvexconf::Statement&& statement) {
        if (conversion_error) {
            return;
        }
        if (!first) {
            body += "\n\n";
        }
        first = false;
        const std::size_t start = body.size();
        tarvexconf::write_statement(statement, body);
        if (auto read = tarvexconf::parse_document(std::string_view(body).substr(start)); !read) {
            conversion_error =
                "the converted text cannot be read back: " + read.error().to_string();
        }
    };
    const std::function<bool(KdlNode &&)> load = [&](KdlNode&& node) {
        std::vector<KdlNode> one;
        one.push_back(std::move(node));
        if (auto loaded = load_kdl_nodes(one, context, print); !loaded) {
            conversion_error = loaded.error();
            return false;
        }
        return !conversion_error;
    };
    auto read = stream_kdl_file(*input, load);
    if (conversion_error) {
        write_error("Error converting the server configuration: " + *conversion_error + "\n");
        return 1;
    }
    if (!read) {
        write_error("Error reading the input KDL configuration: " + read.error() + "\n");
        return 1;
    }
    std::string text = conversion_text({}, context.messages);
    text += body;
    std::string().swap(body);

    if (auto written = platform::replace_file(*output, text); !written) {
        write_error("Error writing the server configuration: " + written.error().message() + "\n");
        return 1;
    }
    for (const std::string& warning : context.messages.warnings) {
        write_error("Warning: " + warning + "\n");
    }
    return 0;
}

}  // namespace tarvex::kdl2tarvex
