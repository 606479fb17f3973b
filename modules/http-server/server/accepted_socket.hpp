#pragma once
// Hands an accepted TCP connection's descriptor to an Asio socket without the system calls
// Asio would make to learn what the accept loop already knows. The descriptor comes out of
// accept4 in non-blocking mode, but Asio cannot tell the mode of a descriptor it is given and
// sets it once more (an ioctl) at the socket's first operation, and once more when the TLS
// stream asks for non-blocking mode.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarvex::http_server {

// Assigns `fd`, a connected stream socket in non-blocking mode, to `socket` (registering it
// with the socket's event loop), and records that its descriptor is non-blocking.
void assign_non_blocking(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                         int fd, boost::system::error_code& ec);

// Tells the socket's event loop that a read of our own has just found the socket's input empty
// (it returned less than it had room for, or nothing), so that the next asynchronous read waits
// for the loop's news of new bytes instead of trying a read at once that would find nothing.
// The loop's epoll set is edge-triggered: Asio cannot know whether an edge came while no read
// was waiting, so after any news of input it tries every read first, which after a complete
// request costs a failed read per request. News that comes after this call makes it try again,
// so nothing that arrives later is missed. Call it only right after such a read, before anything
// else runs on the loop.
void note_input_drained(boost::asio::ip::tcp::socket& socket) noexcept;

// Puts `socket` into non-blocking mode as `non_blocking(true)` does; a socket whose descriptor
// is known to be non-blocking already only has that recorded.
void set_non_blocking(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

}  // namespace tarvex::http_server
