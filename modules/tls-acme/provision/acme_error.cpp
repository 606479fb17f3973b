/*
 * Sorts the text of a failed request into a short class by searching it for known phrases and
 * status codes. describe_acme_error renders the problem document through problem_text, and
 * acme_failure_class then searches that same text, so the class rests on the detail and type
 * strings and not on the document's status field. The searches run in a fixed order and the first
 * hit wins.
 */
#include "modules/tls-acme/provision/acme_error.hpp"

#include <array>

#include <fmt/format.h>

namespace tarvex::tls_acme {

namespace {

// Patterns must be in lower case, because the text is lowered before the search. An empty pattern
// pads the array and is skipped, since find would match it in every text.
struct FailureClass {
    std::string_view text;
    std::array<std::string_view, 3> patterns;
};

constexpr FailureClass kBefore[] = {
    {"DNS NXDOMAIN", {"no such host", "nxdomain", ""}},
    {"DNS SERVFAIL", {"servfail", "server misbehaving", ""}},
    {"timeout", {"timeout", "timed out", "deadline exceeded"}},
    {"connection refused", {"connection refused", "", ""}},
    {"connection reset", {"connection reset", "reset by peer", ""}},
    {"TLS handshake failed", {"tls", "handshake failure", "certificate verify failed"}},
};
// Tried only after the status codes: "status 403 forbidden" gives "HTTP 4xx", not "forbidden by
// policy".
constexpr FailureClass kAfter[] = {
    {"invalid response", {"did not match", "invalid response", "key authorization"}},
    {"forbidden by policy", {"forbidden", "not allowed", ""}},
};

bool matches(std::string_view text, const FailureClass& c) {
    for (std::string_view p : c.patterns) {
        if (!p.empty() && text.find(p) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// A code counts only after a space or a colon or inside parentheses, so the 404 in "id7404" is not
// taken for a status.
bool has_status_in(std::string_view text, int from, int to) {
    for (int code = from; code <= to; ++code) {
        for (const std::string& form :
             {fmt::format(" {}", code), fmt::format(":{}", code), fmt::format("({})", code)}) {
            if (text.find(form) != std::string_view::npos) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::string problem_text(const AcmeProblem& problem) {
    std::string out = "API error";
    if (!problem.detail.empty()) {
        out += ": " + problem.detail;
    }
    if (!problem.type.empty()) {
        out += " (" + problem.type + ")";
    }
    return out;
}

// The returned view refers to a string literal, so it stays valid after `text` is gone.
std::string_view acme_failure_class(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (const FailureClass& c : kBefore) {
        if (matches(lower, c)) {
            return c.text;
        }
    }
    if (has_status_in(lower, 400, 499)) {
        return "HTTP 4xx";
    }
    if (has_status_in(lower, 500, 599)) {
        return "HTTP 5xx";
    }
    for (const FailureClass& c : kAfter) {
        if (matches(lower, c)) {
            return c.text;
        }
    }
    return "unknown (see details)";
}

std::string describe_acme_error(std::string_view error_text,
                                const std::optional<AcmeProblem>& problem) {
    if (!problem) {
        return std::string(error_text);
    }
    const std::string text = problem_text(*problem);
    return fmt::format("{}\nFull error: {}", acme_failure_class(text), text);
}

}  // namespace tarvex::tls_acme
