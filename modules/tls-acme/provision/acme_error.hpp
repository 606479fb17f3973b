#pragma once

// A short failure class in front of the authority's problem document, so that the common
// causes (DNS, time-outs, refused connections, TLS, HTTP statuses, policy) stand out.

#include <optional>
#include <string>

#include "modules/tls-acme/provision/acme_client.hpp"

namespace tarvex::tls_acme {

// "API error: {detail} ({type})", the text form of a problem document.
std::string problem_text(const AcmeProblem& problem);

// The class of a problem text, or "unknown (see details)".
std::string_view acme_failure_class(std::string_view problem_text);

// Without a problem document: `error_text` unchanged. With one: the class, a line feed,
// "Full error: " and the problem text.
std::string describe_acme_error(std::string_view error_text,
                                const std::optional<AcmeProblem>& problem);

}  // namespace tarvex::tls_acme
