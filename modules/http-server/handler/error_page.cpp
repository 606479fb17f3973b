/*
 * Builds a complete HTML error response from a status code. Two tables supply the short reason
 * phrase and the longer sentence, and a helper joins them with the style sheets into the part of
 * the page that comes before the trace identity. That part is cached per thread and per status,
 * except for a 500 that names an administrator. The builder then adds the optional trace paragraph
 * and the closing markup, checks and copies the extra headers, and moves the page into the body.
 */
#include "modules/http-server/handler/error_page.hpp"

#include <string>
#include <unordered_map>

#include "modules/http-server/handler/page_resources.hpp"
#include "types/http/header_name.hpp"
#include "types/http/html.hpp"

namespace tarvex::http_server {


// The views point at string literals, so they stay valid for the whole run and need no allocation.
// Callers must test for an empty view, which is the result for a status not listed here, such as
// 306 or 599.
std::string_view status_reason_phrase(std::uint16_t status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// Returns plain text, not HTML: the administrator's address is inserted as given, so whoever puts
// the sentence into a page must escape it. The list differs from that of the reason phrases: 497,
// 509, 598 and 599 have a sentence but no phrase, while 100 or 302 have a phrase and fall through
// to the default sentence.
std::string status_description(std::uint16_t status, std::optional<std::string_view> admin_email) {
    switch (status) {
        case 200:
            return "The request was successful!";
        case 201:
            return "A new resource was successfully created.";
        case 202:
            return "The request was accepted but hasn't been fully processed yet.";
        case 400:
            return "The request was invalid.";
        case 401:
            return "Authentication is required to access the resource.";
        case 402:
            return "Payment is required to access the resource.";
        case 403:
            return "You're not authorized to access this resource.";
        case 404:
            return "The requested resource wasn't found. Double-check the URL if entered manually.";
        case 405:
            return "The request method is not allowed for this resource.";
        case 406:
            return "The server cannot provide a response in an acceptable format.";
        case 407:
            return "Proxy authentication is required.";
        case 408:
            return "The request took too long and timed out.";
        case 409:
            return "There's a conflict with the current state of the server.";
        case 410:
            return "The requested resource has been permanently removed.";
        case 411:
            return "The request must include a Content-Length header.";
        case 412:
            return "The request doesn't meet the server's preconditions.";
        case 413:
            return "The request is too large for the server to process.";
        case 414:
            return "The requested URL is too long.";
        case 415:
            return "The server doesn't support the request's media type.";
        case 416:
            return "The requested content range is invalid or unavailable.";
        case 417:
            return "The expectation in the Expect header couldn't be met.";
        case 418:
            return "This server (a teapot) refuses to make coffee! \xE2\x98\x95";
        case 421:
            return "The request was directed to the wrong server.";
        case 422:
            return "The server couldn't process the provided content.";
        case 423:
            return "The requested resource is locked.";
        case 424:
            return "The request failed due to a dependency on another failed request.";
        case 425:
            return "The server refuses to process a request that might be replayed.";
        case 426:
            return "The client must upgrade its protocol to proceed.";
        case 428:
            return "A precondition is required for this request, but it wasn't included.";
        case 429:
            return "Too many requests were sent in a short period.";
        case 431:
            return "The request headers are too large.";
        case 451:
            return "Access to this resource is restricted due to legal reasons.";
        case 497:
            return "A non-TLS request was sent to an HTTPS server.";
        // The one sentence that depends on `admin_email`. The page cache below relies on this: if
        // another status began to use the address, its cached page would lack it, because cached
        // pages are rendered without one.
        case 500: {
            std::string text =
                "The server encountered an unexpected error. You may need to contact the server "
                "administrator";
            // The text so far ends without a space or full stop, so both additions start with
            // their own space. Without an address it reads "contact the server administrator to
            // resolve the error."
            if (admin_email) {
                text.append(" at ").append(*admin_email);
            }
            text.append(" to resolve the error.");
            return text;
        }
        case 501:
            return "The server doesn't support the requested functionality.";
        case 502:
            return "The server, acting as a gateway, received an invalid response.";
        case 503:
            return "The server is temporarily unavailable (e.g., maintenance or overload). Try "
                   "again later.";
        case 504:
            return "The server, acting as a gateway, timed out waiting for a response.";
        case 505:
            return "The HTTP version used in the request isn't supported.";
        case 506:
            return "The Variant header caused a content negotiation loop.";
        case 507:
            return "The server lacks sufficient storage to complete the request.";
        case 508:
            return "The server detected an infinite loop while processing the request.";
        case 509:
            return "Bandwidth limit exceeded on the server.";
        case 510:
            return "The server requires an extended HTTP request, but the client didn't send one.";
        case 511:
            return "Authentication is required to access the network.";
        case 598:
            return "The proxy server didn't receive a response in time.";
        case 599:
            return "The proxy server couldn't establish a connection in time.";
        default:
            return "No description found for the status code.";
    }
}

namespace {

// The page up to and including the description paragraph.
void append_error_page_prefix(std::string& page, std::uint16_t status,
                              std::optional<std::string_view> admin_email) {
    // The digits are used twice, as the start of the title and alone in the heading. They need no
    // escaping.
    const std::string code = std::to_string(status);
    const std::string_view reason = status_reason_phrase(status);
    std::string title = code;
    // 404 gives the title "404 Not Found"; 599 has no phrase and gives just "599", without a
    // trailing space.
    if (!reason.empty()) {
        title.append(" ").append(reason);
    }
    page.append(page_head);
    http::append_html_escaped(page, title);
    // The error style sheet follows the base one, so where two rules have equal weight the error
    // page's rule wins. The `main` element opened here stays open, and the caller has to close it
    // after the optional trace paragraph.
    page.append(page_after_title)
        .append("<style>")
        .append(base_style_sheet)
        .append("</style>\n<style>")
        .append(error_style_sheet)
        .append("</style>")
        .append(page_before_body)
        .append("<main class=\"error-container\"><h1><span class=\"error-code\">")
        .append(code)
        .append("</span>");
    // A status without a phrase gets no message element at all, rather than an empty one.
    if (!reason.empty()) {
        page.append("<span class=\"error-message\">");
        http::append_html_escaped(page, reason);
        page.append("</span>");
    }
    page.append("</h1><p class=\"error-description\">");
    // Escaping happens here for the whole sentence, which also covers an administrator's address
    // taken from outside.
    http::append_html_escaped(page, status_description(status, admin_email));
    page.append("</p>");
}

}  // namespace

http::HttpResponseMessage build_builtin_error_page(std::uint16_t status,
                                                   const http::HeaderMap* extra_headers,
                                                   std::optional<std::string_view> admin_email,
                                                   std::optional<std::string_view> trace_id) {
    // Runs before the cache lookup, so only 100 to 999 can become keys and a thread holds at most
    // 900 rendered entries. Both 99 and 1000 turn into 500, whereas 999 is kept and shown with the
    // default sentence.
    if (status < 100 || status > 999) {
        status = 500;
    }
    // Everything before the trace identity depends only on the status (and, for 500, the
    // administrator's address), so each thread renders it once per status.
    static constexpr std::string_view trace_open =
        "<p class=\"error-trace\"><span class=\"error-trace-label\">Trace ID</span><code "
        "class=\"error-trace-id\">";
    static constexpr std::string_view trace_close = "</code></p>";
    static constexpr std::string_view main_close = "</main>";
    // An empty trace identity counts as none, so the page never shows a label with nothing after
    // it.
    const bool with_trace = trace_id && !trace_id->empty();
    // The bytes that follow the cached part, used only to size the buffer. Without a trace
    // identity this is the 7 bytes of `main_close` plus the size of `page_end`.
    const std::size_t tail =
        (with_trace ? trace_open.size() + trace_id->size() + trace_close.size() : 0) +
        main_close.size() + page_end.size();
    std::string page;
    // This page holds the caller's address while the cache is keyed by status alone, so storing it
    // could show one caller's address to another. It is therefore rendered anew each time. A 500
    // without an address still takes the cached route.
    if (status == 500 && admin_email) {
        page.reserve(8192);
        append_error_page_prefix(page, status, admin_email);
    } else {
        // One map per thread, so no lock is needed. The price is that each thread renders and
        // keeps its own copy of a status.
        thread_local std::unordered_map<std::uint16_t, std::string> rendered;
        // `fresh` is true only for the first page of this status on this thread. A second 404
        // finds the stored text and goes straight to the copy.
        auto [slot, fresh] = rendered.try_emplace(status);
        if (fresh) {
            append_error_page_prefix(slot->second, status, std::nullopt);
        }
        // Escaping can only lengthen the trace identity; the usual one (hex) stays as it is.
        page.reserve(slot->second.size() + tail);
        // Copied, not moved: the stored prefix must stay whole for the next page with this status.
        page.append(slot->second);
    }
    if (with_trace) {
        page.append(trace_open);
        http::append_html_escaped(page, *trace_id);
        page.append(trace_close);
    }
    page.append(main_close).append(page_end);

    http::HttpResponseMessage response;
    response.status = status;
    response.version = http::HttpVersion::Http11;
    // A null pointer means no extra headers, which is also what ends the fallback call below.
    if (extra_headers != nullptr) {
        // The extra place is for the Content-Type field appended after the loop.
        response.headers.reserve(extra_headers->size() + 1);
        for (const http::HeaderField& field : *extra_headers) {
            // Names and values are checked before they are appended, since a line break inside a
            // value could otherwise start a header of its own. One bad field discards the whole
            // response built so far, including the fields already accepted.
            if (!http::is_token(field.name) || !http::is_writable_header_value(field.value)) {
                // Goes only one level deep, because the call passes no headers and so cannot reach
                // this line again. A 404 with an unwritable header thus leaves as a 500, still
                // with the administrator's address and trace identity.
                return build_builtin_error_page(500, nullptr, admin_email, trace_id);
            }
            response.headers.append(field.name, field.value);
        }
    }
    response.headers.append("Content-Type", "text/html");
    // Takes over the text, so `page` must not be read after this.
    response.body = http::HttpBody::from_buffer(std::move(page));
    return response;
}

}  // namespace tarvex::http_server
