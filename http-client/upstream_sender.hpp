#pragma once

// The request sender of one upstream connection, HTTP/1.1 or HTTP/2: what the pool keeps and
// what a request is sent through.

#include <chrono>
#include <memory>

#include "http-client/http1_client.hpp"
#include "http-client/http2_client.hpp"

namespace tarvex::http_client {

class UpstreamSender {
  public:
    enum class Protocol : std::uint8_t { Http1, Http2 };

    UpstreamSender() = default;
    explicit UpstreamSender(std::shared_ptr<Http1Connection> h1) : h1_(std::move(h1)) {}
    explicit UpstreamSender(std::shared_ptr<Http2Connection> h2) : h2_(std::move(h2)) {}

    explicit operator bool() const noexcept { return h1_ || h2_; }
    Protocol protocol() const noexcept { return h2_ ? Protocol::Http2 : Protocol::Http1; }
    bool is_closed() const {
        if (h1_)
            return h1_->is_closed();
        return !h2_ || h2_->is_closed();
    }
    // HTTP/2 is ready while it is open; HTTP/1.1 once its last exchange is over.
    bool is_ready() const {
        if (h1_)
            return h1_->is_ready();
        return h2_ && h2_->is_ready();
    }
    // Whether an idle connection is still open, looked at without waiting (one system call
    // for HTTP/1.1, spared for a connection `recent`ly used on which nothing came in since);
    // a connection found closed is closed here.
    bool probe(bool recent = false) {
        if (h1_)
            return h1_->probe(recent);
        return h2_ && !h2_->is_closed();
    }
    // The client's own exchange, handed over as it is rather than awaited in a frame of its
    // own; the sender (which holds the client) must outlive it, as the pool lease ensures.
    boost::asio::awaitable<UpstreamResult<UpstreamResponse>> send(UpstreamRequest& request) {
        if (h1_)
            return h1_->send(request);
        if (h2_)
            return h2_->send(request);
        return empty_send();
    }
    void close() {
        if (h1_)
            h1_->close();
        if (h2_)
            h2_->close();
    }
    Http1Connection* http1() const noexcept { return h1_.get(); }
    Http2Connection* http2() const noexcept { return h2_.get(); }

  private:
    static boost::asio::awaitable<UpstreamResult<UpstreamResponse>> empty_send() {
        co_return upstream_error(UpstreamError::Kind::SendRequestFailed,
                                 "Bad gateway: Send request failed: send_request wrapper empty");
    }

    std::shared_ptr<Http1Connection> h1_;
    std::shared_ptr<Http2Connection> h2_;
};

}  // namespace tarvex::http_client
