#pragma once

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace tarvex {

// The error every operation returns: a message and, optionally, the error that caused it.
// Errors of the libraries we call (Asio, OpenSSL, nghttp2 ...) are turned into this where they
// are caught, so that nothing is thrown across a module boundary.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }

    // The message followed by every cause, joined by ": ".
    std::string full_message() const {
        std::string out = message_;
        for (const Error* c = cause(); c != nullptr; c = c->cause()) {
            out += ": ";
            out += c->message();
        }
        return out;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;

using Unexpected = tl::unexpected<Error>;

inline Unexpected make_error(std::string message) { return Unexpected(Error(std::move(message))); }

template <typename... Args>
Unexpected make_error(fmt::format_string<Args...> f, Args&&... args) {
    return Unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace tarvex
