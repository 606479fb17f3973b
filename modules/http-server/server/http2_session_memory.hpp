#pragma once
// The memory functions the HTTP/2 driver gives nghttp2: its small blocks are kept per thread for
// the next streams instead of going back to the allocator each time.

#include <cstddef>

#include <nghttp2/nghttp2.h>

namespace tarvex::http_server {

// One set of functions for every session of the process.
nghttp2_mem* http2_session_memory() noexcept;

// The same functions, for a session's own allocator to call directly: its blocks come and go
// with every stream, and a call through the table above costs a load and an indirect jump each.
void* http2_session_malloc(std::size_t size) noexcept;
void http2_session_free(void* ptr) noexcept;
void* http2_session_calloc(std::size_t n, std::size_t size) noexcept;
void* http2_session_realloc(void* ptr, std::size_t size) noexcept;

// How many freed blocks the calling thread keeps for its next sessions.
std::size_t http2_session_memory_spares() noexcept;

// Lets go of the calling thread's kept blocks (as a thread gone quiet does).
void release_http2_session_memory() noexcept;

}  // namespace tarvex::http_server
