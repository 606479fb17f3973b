#pragma once

// What Asio's epoll reactor knows of a socket's receive side, read and set from outside.
//
// Per socket the reactor keeps whether a read may find something: every readiness report sets
// it, a read of its own that drained the socket clears it, and while it is set a new read is
// tried at once before it waits. Our own reads past the reactor (non-blocking system calls on
// the descriptor) cannot clear it through any public interface, so after each of them the next
// asynchronous read would try first and fail, a system call per request. Asio does not publish
// the flag; it is reached through the members it is kept in (an explicit instantiation may
// name private members), only for the Asio release and reactor this was written against.
// Elsewhere both calls do nothing and reads simply keep trying first.

#include <cstddef>
#include <cstdint>

#include <boost/asio/basic_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/version.hpp>
// After the public headers, which they need.
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor.hpp>

namespace tarvex::core {

// One buffer to read a stream socket into, for reads that mostly take all there is: a read
// through it that takes less than its room tells the reactor, as it happens, that the socket is
// drained, so the next read waits for news of input instead of trying at once and failing. The
// reactor records it under its own lock with the read, so news that comes later is never lost.
struct DrainingBuffer {
    boost::asio::mutable_buffer space;
    const boost::asio::mutable_buffer* begin() const noexcept { return &space; }
    const boost::asio::mutable_buffer* end() const noexcept { return &space + 1; }
};

}  // namespace tarvex::core

namespace tarvex::core {

// Asio's read of one buffer, which calls only a read of nothing (the end of the stream or an
// error) exhausting, with a read that takes less than its room called exhausting too. For the
// reactor's receive operation of a buffer type of ours, which hands over its fields.
inline boost::asio::detail::reactor_op::status perform_draining_read(
    boost::asio::detail::socket_type socket, boost::asio::detail::socket_ops::state_type state,
    boost::asio::mutable_buffer space, boost::asio::socket_base::message_flags flags,
    boost::system::error_code& ec, std::size_t& bytes_transferred) {
    namespace detail = boost::asio::detail;
    const bool stream = (state & detail::socket_ops::stream_oriented) != 0;
    if (!detail::socket_ops::non_blocking_recv1(socket, space.data(), space.size(), flags, stream,
                                                ec, bytes_transferred))
        return detail::reactor_op::not_done;
    return stream && bytes_transferred < space.size() ? detail::reactor_op::done_and_exhausted
                                                      : detail::reactor_op::done;
}

}  // namespace tarvex::core

// The reactor's read for DrainingBuffer, a member of Asio's receive operation specialised for
// our buffer type.
template <>
inline boost::asio::detail::reactor_op::status
boost::asio::detail::reactive_socket_recv_op_base<tarvex::core::DrainingBuffer>::do_perform(
    reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    return tarvex::core::perform_draining_read(o->socket_, o->state_, o->buffers_.space, o->flags_,
                                               o->ec_, o->bytes_transferred_);
}

namespace tarvex::core {

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_HAS_IOCP) && BOOST_ASIO_VERSION == 102600
namespace reactor_state_detail {

using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;
inline constexpr int read_op = boost::asio::detail::epoll_reactor::read_op;

struct TrySpeculativeMember {
    using type = bool (DescriptorState::*)[boost::asio::detail::epoll_reactor::max_ops];
    friend type member_of(TrySpeculativeMember) noexcept;
};
struct RegisteredEventsMember {
    using type = std::uint32_t DescriptorState::*;
    friend type member_of(RegisteredEventsMember) noexcept;
};
template <typename Tag, typename Tag::type Member>
struct ExposeMember {
    friend typename Tag::type member_of(Tag) noexcept { return Member; }
};
template struct ExposeMember<TrySpeculativeMember, &DescriptorState::try_speculative_>;
template struct ExposeMember<RegisteredEventsMember, &DescriptorState::registered_events_>;

// The socket's implementation, a protected member of Asio's socket.
template <typename Socket>
struct SocketImplementation : Socket {
    static auto& of(Socket& socket) noexcept {
        return (socket.*(&SocketImplementation::impl_)).get_implementation();
    }
};

}  // namespace reactor_state_detail

// Whether the reactor has reported nothing readable on `socket` since a read found its receive
// side empty (a peer's end of stream is such a report too). Call it only on a loop of one
// thread, from that thread: the reactor then sets the flag on this thread too, between turns
// of the loop, so it is read without the descriptor's lock (a lock and an unlock per request
// on the proxy's pool look).
template <typename Socket>
bool reactor_reported_nothing(Socket& socket) noexcept {
    namespace d = reactor_state_detail;
    d::DescriptorState* state = d::SocketImplementation<Socket>::of(socket).reactor_data_;
    if (state == nullptr)
        return false;
    if (state->*member_of(d::RegisteredEventsMember{}) == 0)
        return false;
    return !(state->*member_of(d::TrySpeculativeMember{}))[d::read_op];
}

// Notes, as the reactor's own reads do, that a read of ours has just left the socket's receive
// side empty (it took less than it had room for, or nothing), so the next asynchronous read
// waits for news of input instead of trying at once. Call it only on a loop of one thread,
// right after that read, before anything else can have run the reactor: news that comes later
// sets the flag again, so nothing that arrives afterwards is missed. As above, nothing else
// touches the flag meanwhile, and no lock is taken.
template <typename Socket>
void reactor_note_empty(Socket& socket) noexcept {
    namespace d = reactor_state_detail;
    d::DescriptorState* state = d::SocketImplementation<Socket>::of(socket).reactor_data_;
    if (state == nullptr)
        return;
    if (state->*member_of(d::RegisteredEventsMember{}) != 0)
        (state->*member_of(d::TrySpeculativeMember{}))[d::read_op] = false;
}
#else
template <typename Socket>
bool reactor_reported_nothing(Socket&) noexcept {
    return false;
}
template <typename Socket>
void reactor_note_empty(Socket&) noexcept {}
#endif

}  // namespace tarvex::core
