#include "modules/http-server/server/accepted_socket.hpp"

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/version.hpp>

namespace tarvex::http_server {

namespace {

using boost::asio::ip::tcp;
namespace socket_ops = boost::asio::detail::socket_ops;

// The socket's state flags, which Asio keeps in its implementation and offers no setter for
// that skips the system call.
struct SocketState : tcp::socket {
    using tcp::socket::impl_;
    static socket_ops::state_type& of(tcp::socket& socket) {
        auto implementation = &SocketState::impl_;
        return (socket.*implementation).get_implementation().state_;
    }
};

// The epoll reactor's record of whether a read should be tried before it waits, which Asio keeps
// private and sets only after news of input (and clears only at the end of a stream). Reached
// through explicit instantiations, which may name private members; kept to the Asio release it
// was written against and to the epoll reactor, elsewhere reads simply keep trying first.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    BOOST_ASIO_VERSION == 102600
#define TARVEX_DRAINED_INPUT_HINT 1
using boost::asio::detail::epoll_reactor;
static_assert(std::is_same_v<boost::asio::detail::reactor, epoll_reactor>);

template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member_of(Tag) { return Member; }
};
struct TrySpeculative {
    using type = bool (epoll_reactor::descriptor_state::*)[epoll_reactor::max_ops];
    friend type member_of(TrySpeculative);
};
template struct Expose<TrySpeculative, &epoll_reactor::descriptor_state::try_speculative_>;
struct DescriptorMutex {
    using type =
        boost::asio::detail::conditionally_enabled_mutex epoll_reactor::descriptor_state::*;
    friend type member_of(DescriptorMutex);
};
template struct Expose<DescriptorMutex, &epoll_reactor::descriptor_state::mutex_>;
#endif

}  // namespace

void note_input_drained(tcp::socket& socket) noexcept {
#ifdef TARVEX_DRAINED_INPUT_HINT
    auto implementation = &SocketState::impl_;
    epoll_reactor::descriptor_state* state =
        (socket.*implementation).get_implementation().reactor_data_;
    if (state == nullptr)
        return;
    boost::asio::detail::conditionally_enabled_mutex::scoped_lock lock(
        state->*member_of(DescriptorMutex{}));
    (state->*member_of(TrySpeculative{}))[epoll_reactor::read_op] = false;
#else
    (void)socket;
#endif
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
