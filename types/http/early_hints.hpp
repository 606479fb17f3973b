#pragma once

// The way a request sends 103 Early Hints through the connection that carries it. The protocol
// driver makes one handle per request (on connections that can send interim responses) and
// keeps the request's own reference to it; a stage hands it a header set and learns whether
// the driver took it.
//
// The handle is a queue with a closed flag: sending appends the header set and a one-shot reply
// slot and wakes the driver, which writes the 103 response and answers the slot. Once the driver
// stops taking hints (its side of the request is gone) the handle is closed and sending fails at
// once. A connection and everything it runs for its requests stay on the thread that accepted
// it, so the driver and the request's stages never reach the handle at the same time and the
// queue needs no lock: a request of every connection that may send hints makes one handle, and
// a lock taken and released on each would cost every such request.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "types/http/header_map.hpp"

namespace tarvex::http {

class EarlyHintsHandle {
  public:
    // What the driver does with one header set: write (or queue for writing, ahead of the
    // final response) the 103 response, or say why it cannot.
    using Deliver = std::function<Result<void>(HeaderMap headers)>;

    explicit EarlyHintsHandle(Deliver deliver) : deliver_(std::move(deliver)) {}
    EarlyHintsHandle(const EarlyHintsHandle&) = delete;
    EarlyHintsHandle& operator=(const EarlyHintsHandle&) = delete;

    // Sends one 103 response and waits for the driver's answer. Errors: "early hints receiver
    // closed" when the driver no longer takes hints, "receiving on a closed channel" when the
    // driver dropped the hints without answering, or the driver's own text.
    boost::asio::awaitable<Result<void>> send(HeaderMap headers);

    // Driver side: no further hints are taken; hints still queued are dropped unanswered.
    void close();
    bool closed() const;

  private:
    struct Reply {
        std::optional<Result<void>> outcome;
    };
    struct Item {
        HeaderMap headers;
        std::shared_ptr<Reply> reply;
    };

    // Hands every queued item to the driver, on the driver's thread (which is the request's).
    void wake();

    // Nearly always empty: a vector holds no memory until a hint comes, where a deque takes two
    // blocks as it is made, once per request.
    std::vector<Item> queue_;
    bool closed_ = false;
    Deliver deliver_;
};

using SharedEarlyHintsHandle = std::shared_ptr<EarlyHintsHandle>;

}  // namespace tarvex::http
