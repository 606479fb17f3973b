#pragma once

// The client connection's side of an HTTP/1.1 protocol switch. The HTTP/1.1 driver gives every
// request that asks for an upgrade a handle; a stage that answers 101 keeps the handle, and
// once the driver has written the 101 it hands over the connection: the raw stream, bytes it
// had read past the request delivered first. The driver keeps the connection open until the
// upgraded side is dropped.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"

namespace tarvex::http {

class UpgradedIo {
  public:
    virtual ~UpgradedIo() = default;
    virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer space) = 0;
    virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes) = 0;
    // Completes once a read would find something (bytes, the end or an error), without reading:
    // an idle connection then holds no buffer.
    virtual boost::asio::awaitable<boost::system::error_code> wait_readable() {
        co_return boost::system::error_code{};
    }
    // Ends the sending direction only.
    virtual boost::asio::awaitable<boost::system::error_code> shutdown_send() = 0;
    virtual void close() = 0;
};

class UpgradeHandle {
  public:
    explicit UpgradeHandle(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {
        timer_.expires_at(boost::asio::steady_timer::time_point::max());
    }

    // The upgraded connection once the driver has sent the 101, or why there is none.
    boost::asio::awaitable<Result<std::unique_ptr<UpgradedIo>>> upgraded() {
        while (!io_ && !error_) {
            auto [ec] =
                co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec && !io_ && !error_ && ec != boost::asio::error::operation_aborted)
                co_return make_error(ec.message());
            if (ec == boost::asio::error::operation_aborted && !io_ && !error_ && !woken_)
                co_return make_error("the client connection went away");
            woken_ = false;
        }
        if (error_)
            co_return make_error(*error_);
        co_return std::move(io_);
    }

    // A stage that answers 101 says it will take the connection.
    void claim() noexcept { claimed_ = true; }
    bool claimed() const noexcept { return claimed_; }

    // Driver side.
    void fulfil(std::unique_ptr<UpgradedIo> io) {
        io_ = std::move(io);
        woken_ = true;
        timer_.cancel();
    }
    void fail(std::string reason) {
        error_ = std::move(reason);
        woken_ = true;
        timer_.cancel();
    }

  private:
    boost::asio::steady_timer timer_;
    std::unique_ptr<UpgradedIo> io_;
    std::optional<std::string> error_;
    bool claimed_ = false;
    bool woken_ = false;
};

using SharedUpgradeHandle = std::shared_ptr<UpgradeHandle>;

}  // namespace tarvex::http
