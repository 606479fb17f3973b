/*
 * Turns the parsed statements of several files into one server configuration. A first pass
 * collects the global matchers and snippets of the whole input; a second translates host blocks,
 * bare blocks and directives in load order, expanding snippets on the way and merging blocks with
 * the same target. Block and directive translation call each other, sharing a stack of active
 * snippet names, a nesting depth and a total expansion count. Host blocks gather in a sorted map,
 * from which the ports are built at the end. The first error ends the run, except for strict host
 * conflicts, which are reported together.
 */
#include "tarvexconf/translation.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "tarvexconf/parser.hpp"
#include "tarvexconf/unicode.hpp"

namespace tarvex::tarvexconf {

// A path may hold bytes that are not valid UTF-8, so it is converted before it goes into messages
// and spans.
std::string display_path(const std::filesystem::path& path) {
    return unicode::to_valid_utf8(path.native());
}

std::string format_file_location(const std::filesystem::path& file, std::uint64_t line,
                                 std::uint64_t column) {
    return fmt::format("file '{}' at line {}, column {}", display_path(file), line, column);
}

// Accepts a simple string, or an interpolated one whose parts are all literals; the parts "a" and
// "b" give "ab", and an empty list of parts gives an empty string. Anything else fails with the
// value's own position. The subject opens the message, so it should be a plural noun phrase such
// as "Snippet references".
Result<std::string> expect_plain_string(const Value& value, const std::filesystem::path& file,
                                        std::string_view subject) {
    if (const auto* text = std::get_if<std::string>(&value.value))
        return *text;
    if (const auto* parts = std::get_if<std::vector<StringPart>>(&value.value)) {
        std::string out;
        bool plain = true;
        for (const auto& part : *parts) {
            if (const auto* literal = std::get_if<StringPart::Literal>(&part.part)) {
                out += literal->text;
            } else {
                // A single variable decides the matter; the text gathered so far is dropped and
                // the error below is returned.
                plain = false;
                break;
            }
        }
        if (plain)
            return out;
    }
    return make_error("{} must use a plain string literal ({})", subject,
                      format_file_location(file, value.line, value.column));
}

namespace {

using core::MatcherMap;
using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationSpan;
using core::ServerConfigurationValue;

// Expanding snippets multiplies what they hold; beyond this many expansions a configuration
// is refused instead of exhausting memory (snippets that each use another one twice).
constexpr std::size_t kMaxSnippetExpansions = 1'000'000;

// A file being translated: its path and, once, the text that spans and messages show.
struct SourceFile {
    // Points into the caller's statement list, which must stay in place for the whole translation.
    const std::filesystem::path* path;
    std::string display;

    ServerConfigurationSpan span(std::uint64_t line, std::uint64_t column) const {
        return ServerConfigurationSpan{line, column, display};
    }
    // Same wording as format_file_location, but built from the stored text so the path is not
    // converted again.
    std::string location(std::uint64_t line, std::uint64_t column) const {
        return fmt::format("file '{}' at line {}, column {}", display, line, column);
    }
};

// The body is a pointer into the parsed input and is not owned. It is translated anew at each use,
// because the result depends on the block that uses it.
struct SnippetDefinition {
    const Block* body;
    std::shared_ptr<const SourceFile> file;  // the snippet's own file
};

// The definitions visible in one block. Snippets are layered (a block sees its own, then
// those of the enclosing blocks); matchers are kept as the full map because every
// translated block owns a copy of it anyway.
struct Scope {
    // Points to a scope held by the caller further up the call chain, or by the translator for the
    // global one; a scope must not outlive its parent.
    const Scope* parent = nullptr;
    // The hash and equality types let a name be looked up as a string_view without building a
    // string first.
    std::unordered_map<std::string, SnippetDefinition, core::StringHash, core::StringEq> snippets;
    // Starts as an empty map rather than null, so nested blocks can dereference the enclosing
    // matchers without a check.
    std::shared_ptr<const MatcherMap> matchers = std::make_shared<const MatcherMap>();

    // Searches from the innermost block outwards, so a snippet defined in a host block hides a
    // global one of the same name there. The pointer stays valid because a scope's snippets are
    // complete before lookups in it begin.
    const SnippetDefinition* find_snippet(std::string_view name) const {
        for (const Scope* s = this; s != nullptr; s = s->parent) {
            if (auto it = s->snippets.find(name); it != s->snippets.end())
                return &it->second;
        }
        return nullptr;
    }
};

// Joins with dots and no dot at either end: example and com give example.com.
std::string join_labels(const std::vector<std::string>& labels) {
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0)
            out.push_back('.');
        out += labels[i];
    }
    return out;
}

core::MatcherOperand convert_operand(const MatchOperand& operand) {
    core::MatcherOperand out;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MatchOperand::Identifier>) {
                out.value = core::MatcherOperand::Identifier{join_labels(v.labels)};
            } else {
                // Strings, integers and floats have the same form in both models and pass through
                // unchanged.
                out.value = v;
            }
        },
        operand.value);
    return out;
}

// The operator is converted by its number alone, so both enums must list the operators in the same
// order; inserting one on a single side would silently change comparisons.
core::ServerConfigurationMatcherExpr convert_match_condition(const MatchCondition& condition) {
    return {convert_operand(condition.left), convert_operand(condition.right),
            static_cast<core::MatcherOperator>(condition.op)};
}

Result<void> add_matcher(MatcherMap& matchers, const MatchBlock& block, const SourceFile& file) {
    core::ServerConfigurationMatcher matcher;
    matcher.exprs.reserve(block.conditions.size());
    for (const auto& condition : block.conditions)
        matcher.exprs.push_back(convert_match_condition(condition));
    matcher.span = file.span(block.line, block.column);
    // emplace leaves an existing entry untouched and reports it, so a repeated name is an error at
    // the second definition. Callers choose the map, and with it the range in which names must be
    // unique.
    if (!matchers.emplace(block.name, std::move(matcher)).second) {
        return make_error("Duplicate matcher '{}' ({})", block.name,
                          file.location(block.line, block.column));
    }
    return {};
}

template <typename Map>
Result<void> add_snippet(Map& snippets, const SnippetBlock& block,
                         const std::shared_ptr<const SourceFile>& file) {
    // Stores where the body is without looking inside it, so problems in a snippet body surface
    // when the snippet is used and not when it is defined.
    if (!snippets.emplace(block.name, SnippetDefinition{&block.block, file}).second) {
        return make_error("Duplicate snippet '{}' ({})", block.name,
                          file->location(block.line, block.column));
    }
    return {};
}

ServerConfigurationValue convert_value(const Value& value, const SourceFile& file) {
    ServerConfigurationValue out;
    out.span = file.span(value.line, value.column);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::vector<StringPart>>) {
                ServerConfigurationValue::InterpolatedParts parts;
                parts.reserve(v.size());
                for (const auto& part : v) {
                    if (const auto* literal = std::get_if<StringPart::Literal>(&part.part)) {
                        parts.push_back(core::InterpolationPart::literal(literal->text));
                    } else {
                        // A variable becomes one dotted name: the labels a and b give a.b.
                        parts.push_back(core::InterpolationPart::variable(
                            join_labels(std::get<StringPart::Variable>(part.part).labels)));
                    }
                }
                out.value = std::move(parts);
            } else {
                out.value = v;
            }
        },
        value.value);
    return out;
}

// Moves the source's entries after the target's, replaces same-named matchers, and gives a
// target without a span the source's.
void merge_block(ServerConfigurationBlock& target, ServerConfigurationBlock source) {
    // The source is taken by value: a caller that still needs its block passes a copy, and one
    // that is done with it moves it in.
    if (target.directives->empty()) {
        target.directives = std::move(source.directives);  // share rather than copy
    } else if (!source.directives->empty()) {
        auto& into = target.directives_mut();
        // A count of one means no other block holds these directives, so their entries can be
        // moved out. When one host block is copied to several hosts, the copies share the map, and
        // moving would empty the lists of the others.
        const bool owned = source.directives.use_count() == 1;
        for (const auto& [name, entries] : *source.directives) {
            auto& list = into[name];
            if (owned) {
                auto& mine = const_cast<std::vector<ServerConfigurationDirectiveEntry>&>(entries);
                // Appending keeps load order within one directive name: a list with /a merged with
                // one holding /b gives /a, /b.
                list.insert(list.end(), std::make_move_iterator(mine.begin()),
                            std::make_move_iterator(mine.end()));
            } else {
                list.insert(list.end(), entries.begin(), entries.end());
            }
        }
    }
    // A translated block carries the matchers it inherited as well as its own, so the same names
    // often meet here. The source has to win: if a used snippet redefines m, the using block ends
    // up with the snippet's m in place of the inherited one.
    for (auto& [name, matcher] : source.matchers)
        target.matchers.insert_or_assign(name, matcher);
    // Host blocks get a span when translated and keep it through later merges. The global block
    // starts without one and takes that of the first block merged into it.
    if (!target.span)
        target.span = std::move(source.span);
}

// The identity of a host-block target; ordered by protocol, port, address, host, an absent
// field before a present one, IPv4 before IPv6.
struct HostKey {
    // An absent port means none was written, which is a different key from an explicit port 80.
    std::string protocol;
    std::optional<std::uint16_t> port;
    std::optional<boost::asio::ip::address> ip;
    std::optional<std::string> host;

    bool operator==(const HostKey&) const = default;
    // Protocol and port are compared first because building the configuration relies on keys with
    // the same protocol and port standing next to each other.
    bool operator<(const HostKey& other) const {
        if (protocol != other.protocol)
            return protocol < other.protocol;
        if (port != other.port)
            return port < other.port;  // nullopt sorts first
        if (ip != other.ip) {
            // The addresses differ at this point, so at most one is absent, and the key without an
            // address goes first.
            if (!ip || !other.ip)
                return !ip;
            if (ip->is_v4() != other.ip->is_v4())
                return ip->is_v4();
            return ip->is_v4() ? ip->to_v4().to_uint() < other.ip->to_v4().to_uint()
                               : ip->to_v6().to_bytes() < other.ip->to_v6().to_bytes();
        }
        return host < other.host;
    }

    // Names the target in conflict messages, for example "http example.com", "http [::1]:80" or
    // "http *". Brackets keep the colons of an IPv6 address apart from the port.
    std::string description() const {
        std::string text = protocol + " ";
        if (host) {
            text += *host;
        } else if (ip && ip->is_v4()) {
            text += ip->to_string();
        } else if (ip) {
            text += "[" + ip->to_string() + "]";
        } else {
            text += "*";
        }
        if (port)
            text += fmt::format(":{}", *port);
        return text;
    }
};

// Patterns that mean the same target must give equal keys, so a missing protocol becomes http. The
// port is kept as written: a.com and a.com:80 remain separate entries. A wildcard sets neither
// address nor host.
HostKey host_key(const HostPattern& pattern) {
    HostKey key;
    key.protocol = pattern.protocol.value_or("http");
    key.port = pattern.port;
    std::visit(
        [&](const auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, HostTarget::Name>) {
                // Host names are looked up by their lower-case form (requests and TLS server
                // names alike), so a block written with capitals is filed that way too.
                key.host = join_labels(target.labels);
                // Changes ASCII letters only and leaves other bytes alone, whatever the locale.
                for (char& c : *key.host) {
                    if (c >= 'A' && c <= 'Z')
                        c = static_cast<char>(c - 'A' + 'a');
                }
            } else if constexpr (std::is_same_v<T, boost::asio::ip::address>) {
                key.ip = target;
            }
        },
        pattern.target.target);
    return key;
}

// Holds the state of a single run. The global scope and the expansion count build up and are not
// reset, so a new object is needed for each translation.
class Translator {
  public:
    Result<core::ServerConfiguration> run(const std::vector<LoadedStatement>& input) {
        // Runs parallel to the input, one entry per statement. Neighbouring statements of the same
        // file share one object; if a file appears again later in the list it gets a second
        // object, which is why files are compared by path further down and not by pointer.
        std::vector<std::shared_ptr<const SourceFile>> files;
        files.reserve(input.size());
        for (const auto& loaded : input) {
            if (files.empty() || *files.back()->path != loaded.file) {
                files.push_back(std::make_shared<const SourceFile>(
                    SourceFile{&loaded.file, display_path(loaded.file)}));
            } else {
                files.push_back(files.back());
            }
        }

        // First pass: the global definitions of every file, so that any file may use them.
        auto global_matchers = std::make_shared<MatcherMap>();
        // Must finish before anything is translated: a snippet or matcher in the last file has to
        // be visible to the first.
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (auto r = collect_definitions(input[i].statement, files[i], *global_matchers); !r)
                return tl::unexpected(r.error());
        }
        // Set before the second pass, because blocks without matchers of their own share this map
        // and others copy it as their starting point.
        global_.matchers = global_matchers;

        ServerConfigurationBlock global_block;
        global_block.matchers = *global_.matchers;

        // The map both finds earlier blocks for the same target and gives the sorted order used
        // when the ports are built.
        std::map<HostKey, ServerConfigurationBlock> hosts;
        struct Origin {
            const SourceFile* file;
            std::uint64_t line;
            std::uint64_t column;
        };
        // Remembers the first block seen for a target; later ones are compared with it and do not
        // replace it.
        std::map<HostKey, Origin> origins;
        // Collected whether or not the check is on, since strict_hosts may be set by a later file
        // or come from a snippet and is known only after the last statement.
        std::vector<std::string> conflicts;

        // Matchers and snippets at this level match none of the branches below, having been
        // handled in the first pass.
        for (std::size_t i = 0; i < input.size(); ++i) {
            const SourceFile& file = *files[i];
            std::vector<std::string> stack;
            const Statement& statement = input[i].statement;
            if (const auto* host_block = std::get_if<HostBlock>(&statement.node)) {
                // Translated once and then copied to the header's patterns, so a long header does
                // not expand its snippets again for each name.
                auto block = translate_block(host_block->block, files[i], global_, stack, 0);
                if (!block)
                    return tl::unexpected(block.error());
                // A set: a header may list tens of thousands of names.
                std::set<HostKey> seen;
                for (const auto& pattern : host_block->hosts) {
                    HostKey key = host_key(pattern);
                    // A target repeated in one header is skipped; otherwise its block would be
                    // merged with itself and its directives doubled. With b.com a.com b.com the
                    // second b.com ends here.
                    if (!seen.insert(key).second)
                        continue;
                    if (auto it = origins.find(key); it == origins.end()) {
                        // Repeats within the same file are merged without a conflict, even when
                        // strict_hosts is on.
                        origins.emplace(key, Origin{&file, host_block->line, host_block->column});
                    } else if (*it->second.file->path != *file.path) {
                        conflicts.push_back(fmt::format(
                            "Host '{}' is defined in more than one file: first in {}, again in {}",
                            key.description(),
                            it->second.file->location(it->second.line, it->second.column),
                            file.location(host_block->line, host_block->column)));
                    }
                    if (auto it = hosts.find(key); it == hosts.end()) {
                        // The key is moved away here, so the lookups and the message above have to
                        // come first.
                        hosts.emplace(std::move(key), *block);
                    } else {
                        // Passes a copy, because the remaining patterns of the header still need
                        // the block.
                        merge_block(it->second, *block);
                    }
                }
            } else if (const auto* bare = std::get_if<Block>(&statement.node)) {
                auto block = translate_block(*bare, files[i], global_, stack, 0);
                if (!block)
                    return tl::unexpected(block.error());
                // A bare top-level block is part of the global configuration: its directives join
                // the global block in load order.
                merge_block(global_block, std::move(*block));
            } else if (const auto* directive = std::get_if<Directive>(&statement.node)) {
                if (auto r =
                        translate_directive(*directive, files[i], global_, global_block, stack, 0);
                    !r) {
                    return tl::unexpected(r.error());
                }
            }
        }

        // The conflicts are joined into one message in the order they were found, so a user sees
        // them in one run.
        if (strict_hosts(global_block) && !conflicts.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < conflicts.size(); ++i) {
                if (i > 0)
                    joined += "; ";
                joined += conflicts[i];
            }
            return make_error("{} (`strict_hosts` is enabled)", joined);
        }

        core::ServerConfiguration configuration;
        for (auto& [key, block] : hosts) {
            auto& ports = configuration.ports[key.protocol];
            // The map is sorted by protocol and then port, so comparing with the last port is
            // enough to start a new group. The keys http without port, http:80, http:8080 and
            // wss:443 give three http groups and one wss group.
            if (ports.empty() || ports.back().port != key.port) {
                ports.push_back(core::ServerConfigurationPort{key.port, {}});
            }
            ports.back().hosts.emplace_back(core::ServerConfigurationHostFilters{key.ip, key.host},
                                            std::move(block));
        }
        configuration.global_config =
            std::make_shared<const ServerConfigurationBlock>(std::move(global_block));
        return configuration;
    }

  private:
    // On unless the first entry's first argument is the boolean false.
    static bool strict_hosts(const ServerConfigurationBlock& global) {
        // A directive that is absent leaves the check off; written without arguments it turns it
        // on.
        const auto* entries = global.find("strict_hosts");
        if (entries == nullptr || entries->empty())
            return false;
        const auto& args = entries->front().args;
        if (args.empty())
            return true;
        // Null for an argument that is not a boolean, and that counts as on, so strict_hosts "yes"
        // enables the check.
        const bool* flag = args.front().as_boolean();
        return flag == nullptr || *flag;
    }

    Result<void> collect_definitions(const Statement& statement,
                                     const std::shared_ptr<const SourceFile>& file,
                                     MatcherMap& matchers) {
        if (const auto* match = std::get_if<MatchBlock>(&statement.node)) {
            return add_matcher(matchers, *match, *file);
        }
        if (const auto* snippet = std::get_if<SnippetBlock>(&statement.node)) {
            return add_snippet(global_.snippets, *snippet, file);
        }
        // Bare blocks are searched at any depth because they belong to the global configuration.
        // Host blocks and the children of directives are left out, as what they define is local to
        // them.
        if (const auto* block = std::get_if<Block>(&statement.node)) {
            for (const auto& inner : block->statements) {
                if (auto r = collect_definitions(inner, file, matchers); !r)
                    return r;
            }
        }
        return {};
    }

    // Works in three steps: collect the block's own definitions, build its scope, then translate
    // its statements into a new block. Snippet bodies, directive children and bare blocks all pass
    // through here, so one depth check covers them.
    Result<ServerConfigurationBlock> translate_block(const Block& block,
                                                     const std::shared_ptr<const SourceFile>& file,
                                                     const Scope& enclosing,
                                                     std::vector<std::string>& stack,
                                                     std::size_t depth) {
        // The depth starts at 0 for a top-level block. With a limit of 200, depths 0 to 199 are
        // accepted. The check comes before any recursion, which bounds the call stack as well.
        if (depth >= kMaxNestingDepth) {
            return make_error(
                "Blocks nested more than {} levels deep, counting expanded snippets ({})",
                kMaxNestingDepth, file->location(block.line, block.column));
        }
        // The block's own definitions, visible in the whole block and what it nests.
        Scope scope;
        scope.parent = &enclosing;
        // Kept apart from the inherited matchers so that a name repeated in the same block is an
        // error while redefining an outer one is allowed.
        MatcherMap local_matchers;
        // Done in a loop of its own, before any directive is translated, so that a use may stand
        // above the definition it refers to.
        for (const auto& statement : block.statements) {
            if (const auto* match = std::get_if<MatchBlock>(&statement.node)) {
                if (auto r = add_matcher(local_matchers, *match, *file); !r)
                    return tl::unexpected(r.error());
            } else if (const auto* snippet = std::get_if<SnippetBlock>(&statement.node)) {
                if (auto r = add_snippet(scope.snippets, *snippet, file); !r)
                    return tl::unexpected(r.error());
            }
        }
        if (local_matchers.empty()) {
            // Nothing was added, so the enclosing map is shared instead of copied.
            scope.matchers = enclosing.matchers;
        } else {
            // The enclosing map is shared with other scopes, so it is copied before local matchers
            // replace those of the same name.
            auto merged = std::make_shared<MatcherMap>(*enclosing.matchers);
            for (auto& [name, matcher] : local_matchers)
                merged->insert_or_assign(name, std::move(matcher));
            scope.matchers = std::move(merged);
        }

        ServerConfigurationBlock out;
        out.span = file->span(block.line, block.column);
        out.matchers = *scope.matchers;
        // Match and snippet statements are passed over, as the loop above has dealt with them.
        for (const auto& statement : block.statements) {
            if (const auto* directive = std::get_if<Directive>(&statement.node)) {
                if (auto r = translate_directive(*directive, file, scope, out, stack, depth); !r)
                    return tl::unexpected(r.error());
            } else if (const auto* nested = std::get_if<Block>(&statement.node)) {
                // A nested bare block gets its own scope, but its entries are merged into this
                // block at the point where it stands. Its snippets are not visible to the
                // statements around it.
                auto inner = translate_block(*nested, file, scope, stack, depth + 1);
                if (!inner)
                    return inner;
                merge_block(out, std::move(*inner));
            } else if (std::holds_alternative<HostBlock>(statement.node)) {
                return make_error("Host blocks are only supported at the top level ({})",
                                  file->location(block.line, block.column));
            }
        }
        return out;
    }

    // Either expands a snippet into the target or appends one ordinary entry to it. Both outcomes
    // change the target, so the caller gets back nothing but success or an error.
    Result<void> translate_directive(const Directive& directive,
                                     const std::shared_ptr<const SourceFile>& file,
                                     const Scope& scope, ServerConfigurationBlock& target,
                                     std::vector<std::string>& stack, std::size_t depth) {
        // Needs exactly one value and no child block; use a b, for example, is stored as an
        // ordinary directive.
        if (!directive.children && directive.values.size() == 1 &&
            (directive.name == "use" || directive.name == "include")) {
            auto name =
                expect_plain_string(directive.values.front(), *file->path, "Snippet references");
            if (!name)
                return tl::unexpected(name.error());
            // An unknown name is not an error: control falls through and the directive is stored
            // like any other.
            if (const SnippetDefinition* snippet = scope.find_snippet(*name)) {
                // The stack holds the names being expanded, outermost first, so it also supplies
                // the chain for the message: with a and b active, a use of a reports a -> b -> a.
                // It stays short, as each expansion also raises the depth.
                if (std::find(stack.begin(), stack.end(), *name) != stack.end()) {
                    std::string chain;
                    for (const auto& entry : stack)
                        chain += entry + " -> ";
                    return make_error("Snippet cycle detected: {}", chain + *name);
                }
                // Counts across the whole run, not per block. The check precedes the expansion, so
                // the millionth is still carried out and the next one fails.
                if (++expansions_ > kMaxSnippetExpansions) {
                    return make_error("More than {} snippet expansions ({})", kMaxSnippetExpansions,
                                      file->location(directive.line, directive.column));
                }
                stack.push_back(*name);
                // Positions come from the snippet's own file, while names are looked up from the
                // block that uses it. If a global snippet uses s and host h defines its own s,
                // expanding it in h picks the one from h.
                auto body = translate_block(*snippet->body, snippet->file, scope, stack, depth + 1);
                // Popped before the result is examined, so the stack is balanced on failure too
                // and the same snippet can be used again right after.
                stack.pop_back();
                if (!body)
                    return tl::unexpected(body.error());
                merge_block(target, std::move(*body));
                return {};
            }
        }

        ServerConfigurationDirectiveEntry entry;
        if (directive.children) {
            // Children are translated with the current scope as parent, so they see the
            // definitions of the surrounding block.
            auto children = translate_block(*directive.children, file, scope, stack, depth + 1);
            if (!children)
                return tl::unexpected(children.error());
            entry.children = std::move(*children);
        }
        entry.args.reserve(directive.values.size());
        for (const auto& value : directive.values)
            entry.args.push_back(convert_value(value, *file));
        entry.span = file->span(directive.line, directive.column);
        // Entries with the same name collect in one list in the order they are translated; root /a
        // followed by root /b gives two entries under root.
        target.directives_mut()[directive.name].push_back(std::move(entry));
        return {};
    }

    // Its snippets are filled during the first pass and its matchers are set right after it. It
    // has no parent, so a snippet search ends here.
    Scope global_;
    std::size_t expansions_ = 0;
};

}  // namespace

// The statements are read through pointers during the call, so they must not change until it
// returns.
Result<core::ServerConfiguration> translate_configuration(
    const std::vector<LoadedStatement>& statements) {
    Translator translator;
    return translator.run(statements);
}

}  // namespace tarvex::tarvexconf
