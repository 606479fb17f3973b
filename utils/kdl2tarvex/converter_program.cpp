/*
 * Converts a KDL configuration file into the native text, one top-level node at a time. The reader
 * hands each node to a callback, which has it translated; a sink prints the resulting statements
 * to a buffer and parses each back at once, to compare it with what was meant. The comparison
 * allows for differences that printing itself brings in, in how dotted names are split and whole
 * floats are typed. The first failure ends the run before the output file is touched; otherwise
 * the collected notes go in front as comments, and warnings go to stderr after the write.
 */
#include "utils/kdl2tarvex/converter_program.hpp"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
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

// Declared ahead because same_statement and same_statements call each other for nested blocks.
bool same_statements(const tarvexconf::StatementList& a, const tarvexconf::StatementList& b);

// A dotted name reads back split at its dots, which names the same thing.
std::string dotted(const std::vector<std::string>& labels) {
    // The labels {"a.b", "c"} and {"a", "b", "c"} both give "a.b.c", so comparing the joined forms
    // ignores where the name was split.
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) {
            out += '.';
        }
        out += labels[i];
    }
    return out;
}

// A whole float is written without a fraction and reads back as the integer of that value.
bool same_number(double a, const std::int64_t* b) {
    // The pointer is null when the value read back is no integer; callers then fall back to plain
    // equality. 3.0 matches a 3 read back, 3.5 does not.
    return b != nullptr && std::isfinite(a) && a == static_cast<double>(*b);
}

bool same_parts(const std::vector<tarvexconf::StringPart>& a,
                const std::vector<tarvexconf::StringPart>& b) {
    using tarvexconf::StringPart;
    // With both ends given, std::equal also compares the lengths, so a part lost at the end counts
    // as a difference. The other list comparisons below rely on this too.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const StringPart& x, const StringPart& y) {
                          const auto* vx = std::get_if<StringPart::Variable>(&x.part);
                          const auto* vy = std::get_if<StringPart::Variable>(&y.part);
                          if (vx != nullptr && vy != nullptr) {
                              return dotted(vx->labels) == dotted(vy->labels);
                          }
                          // A variable against literal text lands here and is unequal: a
                          // placeholder that turned into plain text must not pass.
                          return x == y;
                      });
}

// The sides are not interchangeable: `a` is the converted value and `b` the one read back. A float
// in `a` may meet an integer in `b`, but an integer that comes back as a float is a difference.
bool same_value(const tarvexconf::Value& a, const tarvexconf::Value& b) {
    if (const auto* f = std::get_if<double>(&a.value)) {
        return same_number(*f, std::get_if<std::int64_t>(&b.value)) || a.value == b.value;
    }
    const auto* pa = std::get_if<std::vector<tarvexconf::StringPart>>(&a.value);
    const auto* pb = std::get_if<std::vector<tarvexconf::StringPart>>(&b.value);
    if (pa != nullptr && pb != nullptr) {
        return same_parts(*pa, *pb);
    }
    return a.value == b.value;
}

bool same_operand(const tarvexconf::MatchOperand& a, const tarvexconf::MatchOperand& b) {
    using tarvexconf::MatchOperand;
    const auto* ia = std::get_if<MatchOperand::Identifier>(&a.value);
    const auto* ib = std::get_if<MatchOperand::Identifier>(&b.value);
    // Only two identifiers are compared by their joined names. A variable that comes back as a
    // string, or the reverse, falls through to plain equality and fails.
    if (ia != nullptr && ib != nullptr) {
        return dotted(ia->labels) == dotted(ib->labels);
    }
    if (const auto* f = std::get_if<double>(&a.value)) {
        return same_number(*f, std::get_if<std::int64_t>(&b.value)) || a.value == b.value;
    }
    return a.value == b.value;
}

bool same_host(const tarvexconf::HostPattern& a, const tarvexconf::HostPattern& b) {
    using tarvexconf::HostTarget;
    const auto* na = std::get_if<HostTarget::Name>(&a.target.target);
    const auto* nb = std::get_if<HostTarget::Name>(&b.target.target);
    // Names are compared joined only if both targets are names; other pairs need equal targets.
    // Protocol and port must match exactly.
    return a.protocol == b.protocol && a.port == b.port &&
           (na != nullptr && nb != nullptr ? dotted(na->labels) == dotted(nb->labels)
                                           : a.target == b.target);
}

bool same_values(const std::vector<tarvexconf::Value>& a, const std::vector<tarvexconf::Value>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_value);
}

bool same_condition(const tarvexconf::MatchCondition& a, const tarvexconf::MatchCondition& b) {
    return same_operand(a.left, b.left) && a.op == b.op && same_operand(a.right, b.right);
}

// What the server reads from a statement: its kind, names, values, patterns, conditions and
// nested statements, without positions or layout.
bool same_statement(const tarvexconf::Statement& a, const tarvexconf::Statement& b) {
    using namespace tarvexconf;
    // The std::get calls below depend on this test, as they throw when the other statement holds a
    // different kind.
    if (a.kind() != b.kind()) {
        return false;
    }
    if (const auto* x = std::get_if<Directive>(&a.node)) {
        const auto& y = std::get<Directive>(b.node);
        // Whether a block is present is compared before either one is dereferenced. A directive
        // with an empty block therefore differs from one without a block.
        return x->name == y.name && same_values(x->values, y.values) &&
               x->children.has_value() == y.children.has_value() &&
               (!x->children || same_statements(*x->children, *y.children));
    }
    if (const auto* x = std::get_if<HostBlock>(&a.node)) {
        const auto& y = std::get<HostBlock>(b.node);
        return std::equal(x->hosts.begin(), x->hosts.end(), y.hosts.begin(), y.hosts.end(),
                          same_host) &&
               same_statements(x->block, y.block);
    }
    if (const auto* x = std::get_if<MatchBlock>(&a.node)) {
        const auto& y = std::get<MatchBlock>(b.node);
        return x->name == y.name &&
               std::equal(x->conditions.begin(), x->conditions.end(), y.conditions.begin(),
                          y.conditions.end(), same_condition);
    }
    if (const auto* x = std::get_if<Block>(&a.node)) {
        return same_statements(*x, std::get<Block>(b.node));
    }
    if (const auto* x = std::get_if<SnippetBlock>(&a.node)) {
        const auto& y = std::get<SnippetBlock>(b.node);
        return x->name == y.name && same_statements(x->block, y.block);
    }
    // Comment is the kind left over once the branches above are passed; a new kind needs its own
    // branch before this line, or std::get would throw.
    return std::get<Comment>(a.node).text == std::get<Comment>(b.node).text;
}

bool same_statements(const tarvexconf::StatementList& a, const tarvexconf::StatementList& b) {
    return std::equal(a.statements.begin(), a.statements.end(), b.statements.begin(),
                      b.statements.end(), same_statement);
}

// The innermost statement of `a` that reads back differently in `b`, for the message.
const tarvexconf::Statement& first_difference(const tarvexconf::Statement& a,
                                              const tarvexconf::Statement& b) {
    using namespace tarvexconf;
    // Gives null for a statement with no nested list: a directive without a block, a match block
    // or a comment.
    const auto inner = [](const Statement& s) -> const StatementList* {
        if (const auto* d = std::get_if<Directive>(&s.node)) {
            return d->children ? &*d->children : nullptr;
        }
        if (const auto* h = std::get_if<HostBlock>(&s.node)) {
            return &h->block;
        }
        if (const auto* k = std::get_if<Block>(&s.node)) {
            return k;
        }
        if (const auto* n = std::get_if<SnippetBlock>(&s.node)) {
            return &n->block;
        }
        return nullptr;
    };
    const StatementList* x = a.kind() == b.kind() ? inner(a) : nullptr;
    const StatementList* y = x != nullptr ? inner(b) : nullptr;
    // Children are paired by index, which makes sense only when both lists have the same length.
    // If one was lost or added, the enclosing statement is the one to report.
    if (x != nullptr && y != nullptr && x->statements.size() == y->statements.size()) {
        for (std::size_t i = 0; i < x->statements.size(); ++i) {
            if (!same_statement(x->statements[i], y->statements[i])) {
                return first_difference(x->statements[i], y->statements[i]);
            }
        }
    }
    // Reached when the difference lies in the statement itself, such as its name or values, and
    // not in a nested one. The result refers into `a`, which must outlive its use.
    return a;
}

}  // namespace

// Returns nothing when the printed text gives the statement back, else the message for the user.
std::optional<std::string> read_back_error(const tarvexconf::Statement& statement,
                                           std::string_view printed) {
    auto read = tarvexconf::parse_document(printed);
    if (!read) {
        return "the converted text cannot be read back: " + read.error().to_string();
    }
    // Exactly one statement must come back. If the text splits in two, the check fails even though
    // the first half may match.
    if (read->statements.size() != 1 || !same_statement(statement, read->statements.front())) {
        std::string shown;
        tarvexconf::write_statement(read->statements.empty()
                                        ? statement
                                        : first_difference(statement, read->statements.front()),
                                    shown);
        // Only the first line is shown, so a large block does not fill the message; without a line
        // feed the whole text is taken.
        return "the converted text would be read back as something else: " +
               shown.substr(0, shown.find('\n'));
    }
    return std::nullopt;
}

// Writes the notes first, then the statements. run_converter passes an empty list to get the notes
// alone, since its statements are already printed.
std::string conversion_text(const std::vector<tarvexconf::Statement>& statements,
                            const ConversionMessages& messages) {
    std::string text;
    for (const std::string& note : messages.notes) {
        // A note quotes the configuration (a placeholder's name), which may hold line feeds:
        // every line of it stays a comment, or the rest would be read as statements.
        text += "# TODO(tarvex-kdl2tarvex): ";
        // The note "a", line feed, "b" comes out as two comment lines, the second being "# b".
        for (const char c : note) {
            text += c;
            if (c == '\n') {
                text += "# ";
            }
        }
        text += '\n';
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

// Exit status 0 means converted, or that help or the version was printed; 1 means that reading,
// converting or writing failed; 2 means a bad command line.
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
        // CLI11 throws for help and version requests as well, and exit() gives 0 for those; other
        // codes are folded into 2.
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

    // One context serves the whole run, so notes and warnings from all nodes gather in it until
    // the end.
    ConversionContext context;
    std::error_code ec;
    auto identity = std::filesystem::weakly_canonical(std::filesystem::absolute(*input), ec);
    // The input is entered under its resolved path before any node is converted; if it cannot be
    // resolved, the path is used as given.
    context.open_files.push_back(ec ? std::filesystem::path(*input) : identity);

    // Statements are printed as they are finished, and every top-level node is converted
    // as soon as it is read, so that a large configuration is never held whole; the notes,
    // known only at the end, go in front.
    std::string body;
    bool first = true;
    // Shared by both lambdas below: print sets it when a statement does not read back, load when
    // the translation fails.
    std::optional<std::string> conversion_error;
    // Some text has no form in the native language (a '{{' beside a double quote in one
    // string, a '{{' and a line feed, a host name with a blank); a statement that would not
    // read back as itself fails the conversion instead of giving a file that the server
    // refuses or reads as something else.
    const StatementSink print = [&](tarvexconf::Statement&& statement) {
        // The sink returns nothing and so cannot stop its caller. After a failure it drops further
        // statements, which keeps the first message from being overwritten here.
        if (conversion_error) {
            return;
        }
        if (!first) {
            body += "\n\n";
        }
        first = false;
        // Taken after the separator, so that only this statement's own text is parsed back and not
        // all of the body each time.
        const std::size_t start = body.size();
        tarvexconf::write_statement(statement, body);
        // The view points into the body and is used up before the next append, which may move the
        // buffer.
        conversion_error = read_back_error(statement, std::string_view(body).substr(start));
    };
    const std::function<bool(KdlNode &&)> load = [&](KdlNode&& node) {
        std::vector<KdlNode> one;
        one.push_back(std::move(node));
        if (auto loaded = load_kdl_nodes(one, context, print); !loaded) {
            conversion_error = loaded.error();
            return false;
        }
        // A failed read-back does not show in the result of load_kdl_nodes, so the flag has to be
        // looked at as well.
        return !conversion_error;
    };
    auto read = stream_kdl_file(*input, load);
    // Tested before the reader's own result, so that a stop requested by load is reported with its
    // real cause and not as a reading error.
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
    // Swapping with an empty temporary gives the buffer back before the write; clear() would keep
    // its capacity.
    std::string().swap(body);

    // The output path is first used here, so a conversion that failed earlier leaves an existing
    // file as it was.
    if (auto written = platform::replace_file(*output, text); !written) {
        write_error("Error writing the server configuration: " + written.error().message() + "\n");
        return 1;
    }
    // Warnings appear only once the file is written, and they do not change the exit status.
    for (const std::string& warning : context.messages.warnings) {
        write_error("Warning: " + warning + "\n");
    }
    return 0;
}

}  // namespace tarvex::kdl2tarvex
