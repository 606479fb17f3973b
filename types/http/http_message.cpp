/*
 * Keeps a count of socket reads for each thread and gives HTTP versions their text. A thread takes
 * its tag at its first counted read, so a stamp read before that is 0/0 and not known.
 */
#include "types/http/http_message.hpp"

#include <atomic>

namespace tarvex::http {

namespace {

std::atomic<std::uint64_t> next_thread_tag{1};

struct ReceiveCount {
    std::uint64_t thread = 0;
    std::uint64_t sequence = 0;
};

thread_local ReceiveCount receive_count;

}  // namespace

void count_socket_read() noexcept {
    ReceiveCount& count = receive_count;
    if (count.thread == 0) {
        // Relaxed order is enough: only the tag's uniqueness matters, and no other data is
        // published through it.
        count.thread = next_thread_tag.fetch_add(1, std::memory_order_relaxed);
    }
    ++count.sequence;
}

ReceiveStamp current_receive_stamp() noexcept {
    const ReceiveCount& count = receive_count;
    return ReceiveStamp{count.thread, count.sequence};
}

std::string_view http_version_text(HttpVersion version) noexcept {
    switch (version) {
        case HttpVersion::Http09:
            return "HTTP/0.9";
        case HttpVersion::Http10:
            return "HTTP/1.0";
        case HttpVersion::Http11:
            return "HTTP/1.1";
        case HttpVersion::Http2:
            return "HTTP/2.0";
        case HttpVersion::Http3:
            return "HTTP/3.0";
        case HttpVersion::Other:
            break;
    }
    return "unknown";
}

}  // namespace tarvex::http
