/*
 * Exercises the validation of global and observability directives, and the provider helpers
 * beneath it, against fake exporters. Small builders assemble configuration blocks; a table then
 * pairs each block with the error and the ordered findings it must produce. A hard error comes
 * back as the result, while softer findings collect in the context and do not make validation
 * fail. Further tests cover what the table cannot show: scope labels, which names get marked as
 * handled, and the exact block a provider receives. The last two call the provider helpers
 * directly.
 */
#include "core/global_validation.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/provider_validation.hpp"
#include "core/validation.hpp"

namespace tarvex::core {
namespace {

using Value = ServerConfigurationValue;
using Entry = ServerConfigurationDirectiveEntry;
using Span = ServerConfigurationSpan;
using Kind = DiagnosticKind;

// The short value builders set no span. A case that needs a position on the argument itself calls
// Value::string with a span instead.
Value s(std::string text) {
    return Value::string(std::move(text));
}
Value n(std::int64_t number) {
    return Value::number(number);
}
Value b(bool flag) {
    return Value::boolean(flag);
}
// Floats are a kind apart from integers: 1.5 is refused for `send_buf`, where an integer is
// accepted.
Value f(double number) {
    return Value::floating(number);
}
// Builds a value whose text is not known at validation time. The cases treat it differently by
// place: it is refused as an `observability` provider name, but accepted as a `log` path or a
// `metadata` value.
Value interpolated(std::string variable) {
    return Value::interpolated({InterpolationPart::variable(std::move(variable))});
}

Span at(std::uint64_t line, std::uint64_t column) {
    return Span{line, column, "g.conf"};
}

using Directives = std::initializer_list<std::pair<std::string, std::vector<Entry>>>;

// Copies the entries out of the braced list, so the result does not depend on the list's
// temporaries. The span is that of the block itself, which is where findings land when an entry
// inside has none.
ServerConfigurationBlock block(Directives directives, std::optional<Span> span = std::nullopt) {
    ServerConfigurationBlock result;
    auto& map = result.directives_mut();
    for (const auto& [name, entries] : directives) {
        auto& list = map[name];
        // Appends rather than assigns, so a name listed twice in the braces keeps the entries of
        // both.
        list.insert(list.end(), entries.begin(), entries.end());
    }
    result.span = std::move(span);
    return result;
}

// An entry without a block: children is null, which is not the same as an empty block. A bare
// `observability` entry passes without any provider lookup, whereas one with an empty block would
// fail for lack of a provider.
Entry e(std::vector<Value> args = {}, std::optional<Span> span = std::nullopt) {
    return Entry{std::move(args), std::nullopt, std::move(span)};
}
// Chosen when the second argument is a block. The optional span then belongs to the entry, while
// the block carries its own; at(3, 1) and at(3, 15) in the `observability` cases are such a pair.
Entry e(std::vector<Value> args, ServerConfigurationBlock children,
        std::optional<Span> span = std::nullopt) {
    return Entry{std::move(args), std::move(children), std::move(span)};
}

// Stands in for an exporter's provider validator: handles a fixed list of names, may add one
// finding and may fail.
class FakeProvider final : public ProviderValidator {
  public:
    // Without a failure text the provider succeeds. With one, each call adds its finding and then
    // fails.
    explicit FakeProvider(std::vector<std::string> handles, std::optional<std::string> failure = {})
        : handles_(std::move(handles)), failure_(std::move(failure)) {}
    // Marks names before it can fail, so that tests can check that both handled names and findings
    // outlive an error.
    ValidationResult validate(const ServerConfigurationBlock& checked,
                              ValidationContext& context) const override {
        ++calls;
        // Keeps a copy of the latest block only. Tests that read it check the call count first.
        seen = checked;
        for (const auto& name : handles_) {
            // Only names present in the block are marked, so a name from the list that is absent
            // leaves no trace in the context.
            if (checked.has(name))
                context.mark_handled(name);
        }
        if (failure_) {
            // Takes the scope from the context it was handed, which lets a test see whether the
            // caller's label was passed down.
            context.diagnostics.push_back(
                {Kind::InvalidConfiguration, "provider finding", context.scope, std::nullopt});
            return validation_error(*failure_);
        }
        return {};
    }
    // Mutable because validate is const, yet tests need to observe what it was called with.
    mutable int calls = 0;
    mutable ServerConfigurationBlock seen;

  private:
    std::vector<std::string> handles_;
    std::optional<std::string> failure_;
};

// Providers are keyed by name and namespace. `log` and `error_log` are checked through `file`, and
// `console_log` through `console`, so both must be present for those shorthands to pass. `broken`
// handles nothing and fails on each call, which leaves every other name in its block unhandled.
std::shared_ptr<const ProviderValidators> exporters() {
    auto map = std::make_shared<ProviderValidators>();
    (*map)[{"file", "observability"}] = std::make_shared<FakeProvider>(std::vector<std::string>{
        "access_log", "error_log", "access_log_rotate_size", "error_log_rotate_size"});
    (*map)[{"console", "observability"}] =
        std::make_shared<FakeProvider>(std::vector<std::string>{"format"});
    (*map)[{"broken", "observability"}] =
        std::make_shared<FakeProvider>(std::vector<std::string>{}, "broken exporter");
    return map;
}

// Builds a fresh context with its own providers, so no handled name, finding or call count carries
// over from one case to the next. Tests that need other providers replace the map afterwards.
ValidationContext context_for(bool global, std::optional<std::string> scope = std::nullopt) {
    ValidationContext context;
    context.global_block = global;
    context.scope = std::move(scope);
    context.provider_validators = exporters();
    return context;
}

// Leaves the scope null, so these expectations fit only contexts that were built without a scope
// label.
ConfigurationDiagnostic diag(Kind kind, std::string message, std::optional<Span> span) {
    return ConfigurationDiagnostic{kind, std::move(message), std::nullopt, std::move(span)};
}

// One row of the table: a configuration, the kind of block it stands for, and the full outcome
// expected from validating it.
struct Case {
    // Printed with any failure, as the rows share the same assertions.
    const char* label;
    // True for the global block. `runtime`, `tcp`, `strict_hosts` and `unix` are examined only
    // then; in a host block even `runtime` with an integer argument passes.
    bool global;
    ServerConfigurationBlock config;
    // Null when validation must succeed. Message and position are both compared. Errors about the
    // provider itself carry no position: an unregistered provider in an `observability` entry at
    // 3:1 is still reported without a span.
    std::optional<ValidationError> error;
    // The complete list in the order of reporting. It may be non-empty both on success and beside
    // an error. Unknown names are reported once per entry, at the entry's span or else at the span
    // of the enclosing block: two `threads` entries without spans, in a block at 1:9, give two
    // findings at 1:9.
    std::vector<ConfigurationDiagnostic> diagnostics;
};

// Expected when a `log` entry has a path and its block does not set `access_log_rotate_size`. A
// bare entry or `false` gives no warning, and an interpolated path counts as a path. The position
// is the entry's span, or the argument's span when the entry has none, as in the case that ends up
// at 6:5.
const std::string kLogRotation =
    "`log` writes to a file without built-in rotation; configure `access_log_rotate_size` or "
    "ensure an external log rotation policy manages it";
// Each shorthand has its own rotation setting. In the case with two `error_log` entries, the
// second sets `error_log_rotate_size`, so only the first, at 8:1, is warned about.
const std::string kErrorLogRotation =
    "`error_log` writes to a file without built-in rotation; configure `error_log_rotate_size` "
    "or ensure an external log rotation policy manages it";

// Rows are grouped by directive, and the last group covers how errors and findings interact. The
// first error ends the check, but findings made before it remain. Rotation warnings come after the
// provider checks of the shorthands: a `log` path followed by a faulty `console_log` gives the
// error and no warning, while an unknown setting inside a `log` block is reported ahead of the
// warning for that same entry.
std::vector<Case> cases() {
    // Shared by the rows that need a configuration without any directives.
    const ServerConfigurationBlock empty;
    // The id cases sit at the edges of the length and digit rules. A `trace_id` needs 32 hex
    // digits: 32 times `A` passes, so upper case is allowed, while 31 times `a` plus `g` has the
    // right length but a wrong digit. A `span_id` needs 16: `0123456789abcdef` passes, and one
    // more digit makes 17 and is reported. These are findings, not errors, so validation still
    // succeeds. In `metadata`, `empty` is reported before `replicas` although written after it,
    // because names are visited in sorted order.
    return {
        {"nothing to check", true, empty, std::nullopt, {}},
        {"unrelated directives are left to others",
         true,
         block({{"root", {e({s("/srv")})}}}),
         std::nullopt,
         {}},

        // runtime
        {"runtime with io_uring and cpu_affinity",
         true,
         block({{"runtime",
                 {e({}, block({{"io_uring", {e()}}, {"cpu_affinity", {e({n(0), n(2)})}}}))}}}),
         std::nullopt,
         {}},
        {"runtime without block", true, block({{"runtime", {e()}}}), std::nullopt, {}},
        {"runtime with an argument",
         true,
         block({{"runtime", {e({s("x")}, at(1, 1))}}}),
         ValidationError{"Invalid directive 'runtime': expected 0 argument(s), got 1", at(1, 1)},
         {}},
        {"cpu_affinity with a string in second place",
         true,
         block({{"runtime",
                 {e({}, block({{"cpu_affinity", {e({n(0), s("x")}, at(3, 5))}}}), at(2, 1))}}}),
         ValidationError{
             "Invalid directive 'runtime': invalid type for 'cpu_affinity' subdirective at "
             "position 1",
             at(3, 5)},
         {}},
        {"io_uring with an integer",
         true,
         block({{"runtime", {e({}, block({{"io_uring", {e({n(1)}, at(2, 3))}}}))}}}),
         ValidationError{"Invalid directive 'runtime': argument count or type mismatch in "
                         "'io_uring' subdirective (expected one of the valid signatures)",
                         at(2, 3)},
         {}},
        {"io_uring with two booleans",
         true,
         block({{"runtime", {e({}, block({{"io_uring", {e({b(true), b(false)})}}}))}}}),
         ValidationError{"Invalid directive 'runtime': argument count or type mismatch in "
                         "'io_uring' subdirective (expected one of the valid signatures)",
                         std::nullopt},
         {}},
        {"unknown runtime sub-directive at its entry",
         true,
         block({{"runtime",
                 {e({}, block({{"io_uring", {e({b(true)})}}, {"threads", {e({n(4)}, at(2, 3))}}},
                              at(1, 9)))}}}),
         std::nullopt,
         {diag(Kind::UnknownDirective, "`threads` is unused in the block", at(2, 3))}},
        {"unknown runtime sub-directive without span falls back to the block",
         true,
         block({{"runtime", {e({}, block({{"threads", {e({n(4)}), e({n(5)})}}}, at(1, 9)))}}}),
         std::nullopt,
         {diag(Kind::UnknownDirective, "`threads` is unused in the block", at(1, 9)),
          diag(Kind::UnknownDirective, "`threads` is unused in the block", at(1, 9))}},

        // strict_hosts
        {"strict_hosts bare, true and false",
         true,
         block({{"strict_hosts", {e(), e({b(true)}), e({b(false)})}}}),
         std::nullopt,
         {}},
        {"strict_hosts with an integer",
         true,
         block({{"strict_hosts", {e({n(1)}, at(4, 1))}}}),
         ValidationError{"Invalid directive 'strict_hosts': argument count or type mismatch "
                         "(expected one of the valid signatures)",
                         at(4, 1)},
         {}},
        {"strict_hosts with two booleans",
         true,
         block({{"strict_hosts", {e({b(true), b(true)})}}}),
         ValidationError{"Invalid directive 'strict_hosts': argument count or type mismatch "
                         "(expected one of the valid signatures)",
                         std::nullopt},
         {}},

        // tcp
        {"tcp with every sub-directive",
         true,
         block({{"tcp",
                 {e({}, block({{"listen", {e(), e({s("127.0.0.1"), s("[::1]:80")})}},
                               {"send_buf", {e({n(65536)})}},
                               {"recv_buf", {e({n(65536)})}},
                               {"backlog", {e({n(-1)})}},
                               {"multipath", {e(), e({b(false)})}}}))}}}),
         std::nullopt,
         {}},
        {"tcp with an argument",
         true,
         block({{"tcp", {e({b(true)}, at(1, 1))}}}),
         ValidationError{"Invalid directive 'tcp': expected 0 argument(s), got 1", at(1, 1)},
         {}},
        {"send_buf without argument",
         true,
         block({{"tcp", {e({}, block({{"send_buf", {e({}, at(2, 5))}}}))}}}),
         ValidationError{"Invalid directive 'tcp': expected 1 argument(s) in 'send_buf' "
                         "subdirective, got 0",
                         at(2, 5)},
         {}},
        {"recv_buf with two arguments",
         true,
         block({{"tcp", {e({}, block({{"recv_buf", {e({n(1), n(2)}, at(2, 5))}}}))}}}),
         ValidationError{"Invalid directive 'tcp': expected 1 argument(s) in 'recv_buf' "
                         "subdirective, got 2",
                         at(2, 5)},
         {}},
        {"backlog with a string",
         true,
         block({{"tcp", {e({}, block({{"backlog", {e({s("many")}, at(2, 5))}}}))}}}),
         ValidationError{
             "Invalid directive 'tcp': invalid type for 'backlog' subdirective at position 0",
             at(2, 5)},
         {}},
        {"send_buf with a float",
         true,
         block({{"tcp", {e({}, block({{"send_buf", {e({f(1.5)})}}}))}}}),
         ValidationError{
             "Invalid directive 'tcp': invalid type for 'send_buf' subdirective at position 0",
             std::nullopt},
         {}},
        {"recv_buf with a boolean",
         true,
         block({{"tcp", {e({}, block({{"recv_buf", {e({b(true)}, at(2, 5))}}}))}}}),
         ValidationError{
             "Invalid directive 'tcp': invalid type for 'recv_buf' subdirective at position 0",
             at(2, 5)},
         {}},
        {"backlog without argument, checked after a valid send_buf",
         true,
         block({{"tcp",
                 {e({}, block({{"backlog", {e({}, at(3, 5))}},
                               {"send_buf", {e({n(1)})}},
                               {"multipath", {e({n(1)})}}}))}}}),
         ValidationError{
             "Invalid directive 'tcp': expected 1 argument(s) in 'backlog' subdirective, got 0",
             at(3, 5)},
         {}},
        {"listen with an integer in second place",
         true,
         block({{"tcp", {e({}, block({{"listen", {e({s("0.0.0.0"), n(80)}, at(2, 5))}}}))}}}),
         ValidationError{
             "Invalid directive 'tcp': invalid type for 'listen' subdirective at position 1",
             at(2, 5)},
         {}},
        {"multipath with a string",
         true,
         block({{"tcp", {e({}, block({{"multipath", {e({s("yes")}, at(2, 5))}}}))}}}),
         ValidationError{"Invalid directive 'tcp': argument count or type mismatch in "
                         "'multipath' subdirective (expected one of the valid signatures)",
                         at(2, 5)},
         {}},
        {"unknown tcp sub-directive",
         true,
         block({{"tcp", {e({}, block({{"nodelay", {e({}, at(2, 5))}}}))}}}),
         std::nullopt,
         {diag(Kind::UnknownDirective, "`nodelay` is unused in the block", at(2, 5))}},

        // unix
        {"unix in the global block",
         true,
         block({{"unix",
                 {e({s("/run/t.sock")}, block({{"mode", {e({s("0660")})}}}), at(7, 1)),
                  e({}, at(8, 1))}}}),
         ValidationError{"Unix socket listeners cannot be used with non-Unix systems.", at(7, 1)},
         {}},
        {"bare unix in the global block",
         true,
         block({{"unix", {e()}}}),
         ValidationError{"Unix socket listeners cannot be used with non-Unix systems.",
                         std::nullopt},
         {}},

        // process-wide directives are not examined outside the global block
        {"process-wide directives in a host block",
         false,
         block({{"runtime", {e({n(1)})}},
                {"tcp", {e({s("x")})}},
                {"strict_hosts", {e({n(5)})}},
                {"unix", {e()}}}),
         std::nullopt,
         {}},

        // observability
        {"observability bare, true and false",
         false,
         block({{"observability", {e(), e({b(true)}), e({b(false)})}}}),
         std::nullopt,
         {}},
        {"observability with a string",
         false,
         block({{"observability", {e({s("yes")}, at(3, 1))}}}),
         ValidationError{"Invalid directive: argument type mismatch at position 0", at(3, 1)},
         {}},
        {"observability with two booleans",
         false,
         block({{"observability", {e({b(true), b(true)}, at(3, 1))}}}),
         ValidationError{"Invalid directive 'observability': expected 1 argument(s), got 2",
                         at(3, 1)},
         {}},
        {"observability naming an unregistered provider",
         true,
         block({{"observability", {e({}, block({{"provider", {e({s("nosuch")})}}}), at(3, 1))}}}),
         ValidationError{"`observability` provider not found: nosuch", std::nullopt},
         {}},
        {"observability block without provider",
         true,
         block({{"observability", {e({}, block({{"endpoint", {e({s("x")})}}}), at(3, 1))}}}),
         ValidationError{"Missing or invalid provider name for `observability`", std::nullopt},
         {}},
        {"observability provider given with interpolation",
         true,
         block({{"observability",
                 {e({}, block({{"provider", {e({interpolated("env.EXPORTER")})}}}))}}}),
         ValidationError{"Missing or invalid provider name for `observability`", std::nullopt},
         {}},
        {"observability directives the provider leaves unhandled",
         true,
         block({{"observability",
                 {e({}, block({{"provider", {e({s("file")})}},
                               {"access_log", {e({s("a.log")})}},
                               {"bogus", {e({n(1)}, at(4, 3)), e({n(2)})}}},
                              at(3, 15)))}}}),
         std::nullopt,
         {diag(Kind::UnknownDirective,
               "`bogus` is unused in the block for `observability` namespace", at(4, 3)),
          diag(Kind::UnknownDirective,
               "`bogus` is unused in the block for `observability` namespace", at(3, 15))}},
        {"a failing provider keeps its findings and the unused report",
         true,
         block(
             {{"observability",
               {e({}, block({{"provider", {e({s("broken")})}}, {"extra", {e({}, at(5, 3))}}}))}}}),
         ValidationError{"broken exporter", std::nullopt},
         {diag(Kind::InvalidConfiguration, "provider finding", std::nullopt),
          diag(Kind::UnknownDirective,
               "`extra` is unused in the block for `observability` namespace", at(5, 3))}},

        // log and error_log
        {"log with a path warns about rotation",
         false,
         block({{"log", {e({s("access.log")}, at(6, 1))}}}),
         std::nullopt,
         {diag(Kind::BestPracticeViolation, kLogRotation, at(6, 1))}},
        {"log placed by its argument when the entry has no span",
         false,
         block({{"log", {e({Value::string("access.log", at(6, 5))})}}}),
         std::nullopt,
         {diag(Kind::BestPracticeViolation, kLogRotation, at(6, 5))}},
        {"log with an interpolated path warns too",
         false,
         block({{"log", {e({interpolated("env.LOG")})}}}),
         std::nullopt,
         {diag(Kind::BestPracticeViolation, kLogRotation, std::nullopt)}},
        {"log with rotation configured",
         false,
         block(
             {{"log", {e({s("access.log")}, block({{"access_log_rotate_size", {e({n(10)})}}}))}}}),
         std::nullopt,
         {}},
        {"log switched off or bare",
         false,
         block({{"log", {e({b(false)}), e()}}}),
         std::nullopt,
         {}},
        {"log with two paths",
         false,
         block({{"log", {e({s("a"), s("b")}, at(6, 1))}}}),
         ValidationError{"Invalid directive 'log': argument count or type mismatch (expected one "
                         "of the valid signatures)",
                         at(6, 1)},
         {}},
        {"log with an integer",
         false,
         block({{"log", {e({n(1)})}}}),
         ValidationError{"Invalid directive 'log': argument count or type mismatch (expected one "
                         "of the valid signatures)",
                         std::nullopt},
         {}},
        {"log block settings the file provider does not know",
         false,
         block({{"log", {e({s("a.log")}, block({{"colour", {e({}, at(7, 3))}}}), at(6, 1))}}}),
         std::nullopt,
         {diag(Kind::UnknownDirective,
               "`colour` is unused in the block for `observability` namespace", at(7, 3)),
          diag(Kind::BestPracticeViolation, kLogRotation, at(6, 1))}},
        {"error_log with a path warns about its own rotation",
         false,
         block({{"error_log",
                 {e({s("error.log")}, at(8, 1)),
                  e({s("e2.log")}, block({{"error_log_rotate_size", {e({n(1)})}}}))}}}),
         std::nullopt,
         {diag(Kind::BestPracticeViolation, kErrorLogRotation, at(8, 1))}},
        {"error_log with a float",
         false,
         block({{"error_log", {e({f(2.0)}, at(8, 1))}}}),
         ValidationError{"Invalid directive 'error_log': argument count or type mismatch "
                         "(expected one of the valid signatures)",
                         at(8, 1)},
         {}},

        // console_log
        {"console_log bare and with a block",
         false,
         block({{"console_log", {e(), e({b(true)}, block({{"format", {e({s("json")})}}}))}}}),
         std::nullopt,
         {}},
        {"console_log with an integer",
         false,
         block({{"console_log", {e({n(1)}, at(9, 1))}}}),
         ValidationError{"Invalid directive: argument type mismatch at position 0", at(9, 1)},
         {}},
        {"console_log with two booleans",
         false,
         block({{"console_log", {e({b(true), b(false)}, at(9, 1))}}}),
         ValidationError{"Invalid directive 'console_log': expected 1 argument(s), got 2",
                         at(9, 1)},
         {}},

        // control_plane
        {"control_plane with valid metadata and span links",
         false,
         block({{"control_plane",
                 {e({}, block({{"metadata",
                                {e({}, block({{"env", {e({s("production")})}},
                                              {"zone", {e({interpolated("env.Z")})}}}))}},
                               {"span_links",
                                {e({}, block({{"trace_id", {e({s(std::string(32, 'A'))})}},
                                              {"span_id", {e({s("0123456789abcdef")})}},
                                              {"sampled", {e({b(true)}), e({s("ignored")})}},
                                              {"attributes",
                                               {e({}, block({{"k", {e({n(1)})}}}))}}}))}}}))}}}),
         std::nullopt,
         {}},
        {"span link with a short trace id and a string sampled",
         false,
         block({{"control_plane",
                 {e({}, block({{"span_links",
                                {e({}, block({{"trace_id", {e({s("abc")}, at(12, 5))}},
                                              {"sampled", {e({s("yes")}, at(13, 5))}}}))}}}))}}}),
         std::nullopt,
         {diag(Kind::InvalidConfiguration,
               "`trace_id` in `control_plane.span_links` must be exactly 32 hex characters, got "
               "`abc`",
               at(12, 5)),
          diag(Kind::InvalidConfiguration,
               "`sampled` in `control_plane.span_links` must be a boolean", at(13, 5))}},
        {"span link ids that are not hexadecimal or not strings",
         false,
         block(
             {{"control_plane",
               {e({},
                  block({{"span_links",
                          {e({}, block({{"trace_id",
                                         {e({s(std::string(31, 'a') + "g")}), e(), e({n(7)})}},
                                        {"span_id", {e({s("0123456789abcdef0")}), e({b(true)})}}})),
                           e()}}}))}}}),
         std::nullopt,
         {diag(Kind::InvalidConfiguration,
               "`trace_id` in `control_plane.span_links` must be exactly 32 hex characters, got "
               "`aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag`",
               std::nullopt),
          diag(Kind::InvalidConfiguration,
               "`trace_id` in `control_plane.span_links` must be a string", std::nullopt),
          diag(Kind::InvalidConfiguration,
               "`span_id` in `control_plane.span_links` must be exactly 16 hex characters, got "
               "`0123456789abcdef0`",
               std::nullopt),
          diag(Kind::InvalidConfiguration,
               "`span_id` in `control_plane.span_links` must be a string", std::nullopt)}},
        {"metadata values that are not strings",
         false,
         block({{"control_plane",
                 {e({}, block({{"metadata",
                                {e({}, block({{"env", {e({s("production")})}},
                                              {"replicas", {e({n(3)}, at(20, 3)), e({s("x")})}},
                                              {"empty", {e({}, at(21, 3))}}})),
                                 e({}, block({{"later", {e({n(1)})}}}))}}}))}}}),
         std::nullopt,
         {diag(Kind::InvalidConfiguration,
               "`empty` in `control_plane.metadata` must have a single string value", at(21, 3)),
          diag(Kind::InvalidConfiguration,
               "`replicas` in `control_plane.metadata` must have a single string value",
               at(20, 3))}},
        {"unknown control_plane and span_links sub-directives",
         false,
         block(
             {{"control_plane",
               {e({}, block({{"labels", {e({}, at(30, 3))}},
                             {"span_links", {e({}, block({{"kind", {e({}, at(31, 5))}}}))}}}))}}}),
         std::nullopt,
         {diag(Kind::UnknownDirective, "`labels` is unused in the block", at(30, 3)),
          diag(Kind::UnknownDirective, "`kind` is unused in the block", at(31, 5))}},
        {"a control_plane entry without block ends the checks",
         false,
         block({{"control_plane",
                 {e(), e({}, block({{"span_links",
                                     {e({}, block({{"trace_id", {e({s("abc")})}}}))}}}))}}}),
         std::nullopt,
         {}},

        // the first error ends the check; what was found before it stays
        {"findings before an error stay",
         true,
         block(
             {{"runtime", {e({}, block({{"threads", {e({}, at(2, 3))}}})), e({n(1)}, at(4, 1))}}}),
         ValidationError{"Invalid directive 'runtime': expected 0 argument(s), got 1", at(4, 1)},
         {diag(Kind::UnknownDirective, "`threads` is unused in the block", at(2, 3))}},
        {"an error stops the later rotation warnings",
         true,
         block({{"log", {e({s("a.log")})}}, {"console_log", {e({s("x")})}}}),
         ValidationError{"Invalid directive: argument type mismatch at position 0", std::nullopt},
         {}},
        {"findings of an earlier provider block stay",
         false,
         block({{"observability",
                 {e({}, block({{"provider", {e({s("file")})}}, {"bogus", {e({}, at(3, 3))}}}))}},
                {"log", {e({n(1)}, at(5, 1))}}}),
         ValidationError{"Invalid directive 'log': argument count or type mismatch (expected one "
                         "of the valid signatures)",
                         at(5, 1)},
         {diag(Kind::UnknownDirective,
               "`bogus` is unused in the block for `observability` namespace", at(3, 3))}},
        {"an error in tcp stops the observability checks",
         true,
         block({{"tcp", {e({n(1)})}}, {"observability", {e({}, block({}))}}}),
         ValidationError{"Invalid directive 'tcp': expected 0 argument(s), got 1", std::nullopt},
         {}},
    };
}

// Runs every row through the same entry point and compares the whole outcome, so an extra finding
// fails a row just as a missing one does.
TEST(GlobalDirectivesValidation, ReportsExactlyTheExpectedFindings) {
    for (const Case& c : cases()) {
        // Adds the label to each failure message inside this iteration; without it a failure would
        // not say which row it came from.
        SCOPED_TRACE(c.label);
        // A new context per row is needed because findings accumulate in it.
        ValidationContext context = context_for(c.global);
        ValidationResult result = validate_global_directives(c.config, context);
        if (c.error) {
            // Guards the call to error() below. A failure here leaves the whole test, so later
            // rows are not run.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(result.has_value()) << result.error().message;
        }
        // Checked for failing rows too, since findings collected before an error have to survive
        // it. The vectors are compared in order.
        EXPECT_EQ(context.diagnostics, c.diagnostics);
    }
}

// Uses one configuration that triggers findings from three places: the unknown name `colour` in
// the provider's block, the missing log rotation, and a `span_id` that is too short. Each of them
// has to copy the label from the context.
TEST(GlobalDirectivesValidation, FindingsCarryTheScopeLabel) {
    ValidationContext context = context_for(false, "example.com");
    auto config =
        block({{"log", {e({s("a.log")}, block({{"colour", {e()}}}))}},
               {"control_plane",
                {e({}, block({{"span_links", {e({}, block({{"span_id", {e({s("x")})}}}))}}}))}}});
    // Findings alone leave the result successful.
    ASSERT_TRUE(validate_global_directives(config, context));
    // Without the exact count, the loop below would also pass on an empty or shortened list.
    ASSERT_EQ(context.diagnostics.size(), 3u);
    for (const auto& found : context.diagnostics)
        EXPECT_EQ(found.scope, "example.com");
}

// Marking a name tells the rest of validation that somebody has dealt with it, so a directive that
// was skipped must stay unmarked. The same configuration is checked as a global block and as a
// host block to show the difference.
TEST(GlobalDirectivesValidation, MarksOnlyTheDirectivesItExamines) {
    // Each entry is valid in its simplest form, since an error would end the check before the
    // later names were reached. `unix` is left out because in the global block it produces an
    // error, and `root` is there as a name that belongs to others.
    auto config = block({{"runtime", {e()}},
                         {"tcp", {e()}},
                         {"strict_hosts", {e()}},
                         {"observability", {e()}},
                         {"log", {e({b(false)})}},
                         {"error_log", {e({b(false)})}},
                         {"console_log", {e()}},
                         {"control_plane", {e()}},
                         {"root", {e({s("/srv")})}}});
    // These names are examined in both kinds of block.
    const std::vector<std::string> everywhere{"observability", "log", "error_log", "console_log",
                                              "control_plane"};

    ValidationContext global = context_for(true);
    ASSERT_TRUE(validate_global_directives(config, global));
    for (const char* name : {"runtime", "tcp", "strict_hosts"})
        EXPECT_TRUE(global.is_handled(name));
    for (const auto& name : everywhere)
        EXPECT_TRUE(global.is_handled(name)) << name;
    // A directive the validator does not know is left unmarked for its own validator.
    EXPECT_FALSE(global.is_handled("root"));

    ValidationContext host = context_for(false, "example.com");
    ASSERT_TRUE(validate_global_directives(config, host));
    // The process-wide names are present in the configuration but not examined here, so they must
    // not be claimed.
    for (const char* name : {"runtime", "tcp", "strict_hosts", "unix", "root"}) {
        EXPECT_FALSE(host.is_handled(name)) << name;
    }
    for (const auto& name : everywhere)
        EXPECT_TRUE(host.is_handled(name)) << name;

    // Sub-directive names belong to their block, never to the scope.
    ValidationContext nested = context_for(true);
    ASSERT_TRUE(validate_global_directives(
        block({{"runtime", {e({}, block({{"io_uring", {e()}}}))}}}), nested));
    // `io_uring` was accepted inside `runtime`. Had the name leaked into the outer context, a
    // misplaced `io_uring` at the top level would count as handled.
    EXPECT_FALSE(nested.is_handled("io_uring"));
    ValidationContext unix_listener = context_for(true);
    ASSERT_FALSE(validate_global_directives(block({{"unix", {e()}}}), unix_listener));
    // A `unix` entry that ends in an error is not marked as handled.
    EXPECT_FALSE(unix_listener.is_handled("unix"));
}

// `log` is checked by building an `observability` block from its entry and passing that on. The
// fake provider records the block, so the test can inspect the rewritten form directly.
TEST(GlobalDirectivesValidation, ShorthandsReachTheirProviderAsACompleteBlock) {
    // Held by its concrete type so that the call count and the recorded block can be read after
    // validation; the map shares ownership of the same object.
    auto file = std::make_shared<FakeProvider>(std::vector<std::string>{"access_log", "error_log"});
    auto validators = std::make_shared<ProviderValidators>();
    (*validators)[{"file", "observability"}] = file;
    ValidationContext context = context_for(false);
    // Replaces the default exporters with a map that holds only the recording provider, so the
    // lookup has to end there.
    context.provider_validators = validators;

    // A provider and a path written by the user are replaced; the user's other settings stay.
    auto config =
        block({{"log",
                {e({s("real.log")}, block({{"provider", {e({s("otlp")}, at(1, 1))}},
                                           {"access_log", {e({s("other.log")}, at(2, 1))}},
                                           {"access_log_rotate_size", {e({n(5)})}}}))}}});
    // The fake does not handle `access_log_rotate_size`, but an unhandled setting is only a
    // finding and the result is still successful.
    ASSERT_TRUE(validate_global_directives(config, context));
    // Also ensures that the recorded block comes from this call and is not the empty initial
    // value.
    ASSERT_EQ(file->calls, 1);
    const auto* provider = file->seen.find("provider");
    ASSERT_NE(provider, nullptr);
    // One entry means that the user's `otlp` was replaced and not merely joined by a second value.
    ASSERT_EQ(provider->size(), 1u);
    EXPECT_EQ(provider->front(), e({s("file")}));
    const auto* path = file->seen.find("access_log");
    ASSERT_NE(path, nullptr);
    ASSERT_EQ(path->size(), 1u);
    EXPECT_EQ(path->front(), e({s("placeholder.log")}));
    EXPECT_TRUE(file->seen.has("access_log_rotate_size"));
    // The configuration itself is left as written.
    EXPECT_EQ(config.find("log")->front().children->find("provider")->front().args[0], s("otlp"));

    // Without the exporter registered, the shorthand cannot be checked.
    ValidationContext bare = context_for(false);
    // The map exists but is empty, so this tests a failed lookup and not an absent registry.
    bare.provider_validators = std::make_shared<ProviderValidators>();
    auto failed = validate_global_directives(block({{"console_log", {e()}}}), bare);
    ASSERT_FALSE(failed);
    // The message shows how `console_log` is translated: the lookup is for provider `console` in
    // the `observability` namespace, and the error speaks of those names and not of the shorthand.
    EXPECT_EQ(failed.error().message, "`observability` provider not found: console");
}

// A default provider name is optional. When given, it stands in for a block without a usable
// `provider`, but it does not replace a name that was written out and is unknown.
TEST(ProviderValidation, DefaultProviderAppliesWhenTheBlockNamesNone) {
    auto manual = std::make_shared<FakeProvider>(std::vector<std::string>{"cert"});
    auto validators = std::make_shared<ProviderValidators>();
    (*validators)[{"manual", "tls"}] = manual;
    ValidationContext context;
    context.provider_validators = validators;

    // Three ways of naming no provider: the directive is absent, its value is interpolated, or it
    // has no argument. All three must fall back to `manual`.
    for (auto tls : {block({{"cert", {e({s("a.pem")})}}}),
                     block({{"provider", {e({interpolated("env.P")})}}, {"cert", {e()}}}),
                     block({{"provider", {e()}}})}) {
        EXPECT_TRUE(validate_provider_block(tls, context, "tls", "manual"));
    }
    // One call per block proves that the default was really used each time and that validation did
    // not succeed by skipping the provider.
    EXPECT_EQ(manual->calls, 3);
    // `provider` counts as handled inside the sub-context although the fake does not claim it, so
    // it is not reported as unused.
    EXPECT_TRUE(context.diagnostics.empty());
    // The helper works in a sub-context: the caller's handled names are untouched.
    EXPECT_FALSE(context.is_handled("cert"));
    EXPECT_FALSE(context.is_handled("provider"));

    // `acme` is a plain string and therefore taken at its word. It is not registered for `tls`,
    // and the default is not tried in its place.
    auto named =
        validate_provider_block(block({{"provider", {e({s("acme")})}}}), context, "tls", "manual");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), (ValidationError{"`tls` provider not found: acme", std::nullopt}));
    // No default is passed here, so an empty block is an error, and the message names the
    // namespace that was asked for.
    auto missing = validate_provider_block(block({}), context, "dns");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Missing or invalid provider name for `dns`");
}

// Covers the variant in which the provider's settings sit in the same block as the caller's own.
// The directive that selects the provider can have any name, here `format`, and the caller stays
// responsible for unused names. Handled names therefore have to flow back to it, unlike with
// validate_provider_block.
TEST(ProviderValidation, SubblockHandsHandledNamesToTheCaller) {
    // `json` fails after marking `fields`, which lets one call show that both marks and findings
    // reach the caller despite the error.
    auto json = std::make_shared<FakeProvider>(std::vector<std::string>{"fields"}, "bad fields");
    auto text = std::make_shared<FakeProvider>(std::vector<std::string>{"template"});
    auto validators = std::make_shared<ProviderValidators>();
    (*validators)[{"json", "logformat"}] = json;
    (*validators)[{"text", "logformat"}] = text;
    // The scope label is set so that its arrival in the provider's finding can be checked further
    // down.
    ValidationContext context = context_for(false, "example.com");
    context.provider_validators = validators;

    // `format` selects the provider, `fields` belongs to that provider, and `other` is claimed by
    // neither.
    auto exporter_block =
        block({{"format", {e({s("json")})}}, {"fields", {e()}}, {"other", {e()}}});
    // A default of `text` is passed as well, but the name in the block takes precedence, as the
    // error from `json` shows.
    auto failed =
        validate_provider_subblock(exporter_block, context, "format", "logformat", "text");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "bad fields");
    // The selecting directive is marked by the helper itself, since the fake `json` provider lists
    // only `fields`.
    EXPECT_TRUE(context.is_handled("format"));
    EXPECT_TRUE(context.is_handled("fields"));
    // Left unmarked so that the caller can still claim it or report it.
    EXPECT_FALSE(context.is_handled("other"));
    // The provider's findings arrive, with the caller's scope; no unused report for `other`.
    ASSERT_EQ(context.diagnostics.size(), 1u);
    EXPECT_EQ(context.diagnostics[0].message, "provider finding");
    EXPECT_EQ(context.diagnostics[0].scope, "example.com");

    ValidationContext defaulted = context_for(false);
    defaulted.provider_validators = validators;
    // The block has no `format` directive, so the default `text` is used and its handled name is
    // passed on in the same way.
    ASSERT_TRUE(validate_provider_subblock(block({{"template", {e()}}}), defaulted, "format",
                                           "logformat", "text"));
    EXPECT_EQ(text->calls, 1);
    EXPECT_TRUE(defaulted.is_handled("template"));

    // The selecting directive and the namespace have different names here. The error quotes the
    // namespace, `logformat_application`, and not the absent directive `error_format`.
    auto missing =
        validate_provider_subblock(block({}), defaulted, "error_format", "logformat_application");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "Missing or invalid provider name for `logformat_application`");
}

}  // namespace
}  // namespace tarvex::core
