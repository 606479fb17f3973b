#pragma once
// A small HTTP/3 client on the same QUIC and HTTP/3 libraries as the server, for requests that
// gtlsclient cannot make: any header fields, pseudo-header fields missing or malformed, several
// fields of one name. It does not check the server's certificate.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tarvex::http_server::testing {

using H3Fields = std::vector<std::pair<std::string, std::string>>;

struct H3InterimResponse {
    int status = 0;
    H3Fields headers;  // without :status
};

struct H3ClientResponse {
    std::optional<int> status;
    H3Fields headers;                        // without :status, in the order received
    std::vector<H3InterimResponse> interim;  // informational answers before the final one
    std::string body;
    std::optional<std::uint64_t> reset_code;  // the server reset the stream with this code
    // The server had the client stop sending its body (STOP_SENDING) before it gave it up.
    bool upload_stopped = false;
    bool complete = false;  // the stream ended, normally or not
};

// What a stream that carries no request gets before it ends: nothing (reset at once, or ended
// at once) or a frame of a reserved type, which the receiver skips (then reset, or ended).
enum class EmptyStream { Reset, Fin, ReservedReset, ReservedFin };

// Opens one connection to 127.0.0.1:`port` naming `server_name`, sends every request (its
// fields exactly as given, the stream finished with the head) and waits until every stream has
// ended or `limit` has passed. An error when the connection could not be set up. The client
// asks for the certificate's OCSP status; `stapled_ocsp`, when given, receives what the server
// stapled (none: nothing). With `vanish`, the client leaves without closing the connection, as
// one whose network went away. Before the requests, the client opens `empty_streams` streams
// that carry no request, each as `empty_kind` says, and sends the requests once the server has
// given it streams for them. With `rebind`, the requests after the first go out once the first
// is answered, from a new local port (as a client whose NAT picked a new mapping). With
// `reserved_uni`, the client first opens that many unidirectional streams of a reserved type
// (each ended at once), as the server's credit allows, and only then its control and QPACK
// streams.
Result<std::vector<H3ClientResponse>> h3_exchange(
    std::uint16_t port, const std::string& server_name, const std::vector<H3Fields>& requests,
    std::chrono::milliseconds limit = std::chrono::seconds(10),
    std::optional<std::string>* stapled_ocsp = nullptr, bool vanish = false,
    std::size_t empty_streams = 0, EmptyStream empty_kind = EmptyStream::Reset, bool rebind = false,
    std::size_t reserved_uni = 0);

// Opens `count` connections one after another, each with `request` answered on it, then keeps
// them all open (PINGs on each) for `hold`; returns how many the server still kept open at the
// end. For what many idle connections of one client cost the server.
Result<std::size_t> h3_hold_connections(std::uint16_t port, const std::string& server_name,
                                        const H3Fields& request, std::size_t count,
                                        std::chrono::milliseconds hold);

struct H3PartialHeadResult {
    std::optional<std::uint64_t> reset_code;  // the server reset the request stream so
    std::optional<std::uint64_t> close_code;  // the server closed the connection so
    std::chrono::milliseconds after{0};       // when either happened, from the stream's start
};

// Opens a request stream and sends the start of a HEADERS frame that announces more than it
// carries, then nothing more on it, while the connection is kept alive with PINGs; returns once
// the server reset the stream or closed the connection, or `limit` has passed.
Result<H3PartialHeadResult> h3_partial_head(std::uint16_t port, const std::string& server_name,
                                            std::chrono::milliseconds limit);

// Sends one request with `body` as its body, the stream finished after it, and returns once the
// stream has ended or `limit` has passed.
// With `trailers`, the body is followed by a trailer section of those fields.
Result<H3ClientResponse> h3_upload(std::uint16_t port, const std::string& server_name,
                                   const H3Fields& head, std::string body,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10),
                                   const H3Fields& trailers = {});

// Sends one request whose body stops after `body` with the stream left open, then, after
// `hold`, gives the upload up (RESET_STREAM on its side only, still waiting for an answer), and
// returns once the stream has ended or `limit` has passed.
Result<H3ClientResponse> h3_abandoned_upload(std::uint16_t port, const std::string& server_name,
                                             const H3Fields& head, std::string body,
                                             std::chrono::milliseconds hold,
                                             std::chrono::milliseconds limit);

struct H3FloodResult {
    std::size_t opened = 0;                   // streams opened and cancelled
    std::optional<std::uint64_t> close_code;  // the server closed the connection with this code
};

// Opens streams carrying `head` on one connection and cancels each (RESET_STREAM and
// STOP_SENDING) right after its head went out, as fast as the server's stream limit allows,
// until `count` have been opened or `limit` has passed. With `stop_only`, each is cancelled with
// STOP_SENDING alone.
Result<H3FloodResult> h3_reset_flood(std::uint16_t port, const std::string& server_name,
                                     const H3Fields& head, std::size_t count,
                                     std::chrono::milliseconds limit, bool stop_only = false);

}  // namespace tarvex::http_server::testing
