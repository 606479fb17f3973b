/*
 * Sets Asio's own non-blocking flags on a socket, so that Asio skips mode changes the descriptor
 * does not need. The flags go in at different times: assign_non_blocking records the internal one,
 * and set_non_blocking relies on it to add the user one.
 */
#include "modules/http-server/server/accepted_socket.hpp"

#include <boost/asio/detail/socket_ops.hpp>

#include "core/reactor_state.hpp"

namespace tarvex::http_server {

namespace {

using boost::asio::ip::tcp;
namespace socket_ops = boost::asio::detail::socket_ops;

// The socket's state flags, which Asio keeps in its implementation and offers no setter for
// that skips the system call.
struct SocketState : tcp::socket {
    using tcp::socket::impl_;
    static socket_ops::state_type& of(tcp::socket& socket) {
        // A member pointer named through the derived type reaches the protected member of a plain
        // tcp::socket, with no cast of the socket.
        auto implementation = &SocketState::impl_;
        return (socket.*implementation).get_implementation().state_;
    }
};

}  // namespace

void note_input_drained(tcp::socket& socket) noexcept {
    core::reactor_note_empty(socket);
}

void assign_non_blocking(tcp::socket& socket, const tcp& protocol, int fd,
                         boost::system::error_code& ec) {
    socket.assign(protocol, fd, ec);
    if (!ec)
        SocketState::of(socket) |= socket_ops::internal_non_blocking;
}

void set_non_blocking(tcp::socket& socket, boost::system::error_code& ec) {
    if (socket.native_non_blocking()) {
        SocketState::of(socket) |= socket_ops::user_set_non_blocking;
        ec = {};
        return;
    }
    socket.non_blocking(true, ec);
}

}  // namespace tarvex::http_server
