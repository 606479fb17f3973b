#pragma once

// What every error stage receives: the error status being answered and what it may read to
// answer it. The request itself is not part of it.

#include <cstdint>
#include <optional>

#include "core/layered_configuration.hpp"
#include "types/http/header_map.hpp"
#include "types/http/http_context.hpp"
#include "types/http/http_message.hpp"
#include "types/http/trace_context.hpp"

namespace tarvex::http {

struct HttpErrorContext {
    HttpErrorContext() = default;
    HttpErrorContext(HttpErrorContext&&) noexcept = default;
    HttpErrorContext& operator=(HttpErrorContext&&) noexcept = default;

    std::uint16_t status = 500;
    // A copy of the headers the error answer carried (Allow for a 405, say).
    std::optional<HeaderMap> headers;
    // The response an error stage produces.
    std::optional<HttpResponseMessage> response;
    std::optional<RequestTrace> trace;
    // The request's configuration (its error configuration after a handle_error rerun), or
    // none for requests that never got one.
    core::LayeredConfiguration configuration;
    RequestVariables variables;
};

}  // namespace tarvex::http
