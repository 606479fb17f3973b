#pragma once
// The memory functions the HTTP/2 driver gives nghttp2: its small blocks are kept per thread for
// the next streams instead of going back to the allocator each time.

#include <cstddef>

#include <nghttp2/nghttp2.h>

namespace tarvex::http_server {

// One set of functions for every session of the process.
nghttp2_mem* http2_session_memory() noexcept;

// How many freed blocks the calling thread keeps for its next sessions.
std::size_t http2_session_memory_spares() noexcept;

// Lets go of the calling thread's kept blocks (as a thread gone quiet does).
void release_http2_session_memory() noexcept;

}  // namespace tarvex::http_server
