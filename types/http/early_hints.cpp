#include "types/http/early_hints.hpp"

namespace tarvex::http {

boost::asio::awaitable<Result<void>> EarlyHintsHandle::send(HeaderMap headers) {
    auto reply = std::make_shared<Reply>();
    if (closed_) {
        co_return make_error("early hints receiver closed");
    }
    queue_.push_back(Item{std::move(headers), reply});
    wake();
    // The driver runs on the request's own thread and answers while it is woken, so by now the
    // slot holds the answer unless the hints were dropped.
    if (!reply->outcome) {
        co_return make_error("receiving on a closed channel");
    }
    co_return std::move(*reply->outcome);
}

void EarlyHintsHandle::wake() {
    for (;;) {
        if (queue_.empty()) {
            return;
        }
        Item item = std::move(queue_.front());
        queue_.erase(queue_.begin());
        if (closed_) {
            continue;  // dropped: the reply stays unanswered
        }
        // A copy: delivering may close the handle, which lets go of its own.
        Deliver deliver = deliver_;
        item.reply->outcome = deliver(std::move(item.headers));
    }
}

void EarlyHintsHandle::close() {
    std::vector<Item> dropped;
    closed_ = true;
    dropped.swap(queue_);
    deliver_ = nullptr;
}

bool EarlyHintsHandle::closed() const {
    return closed_;
}

}  // namespace tarvex::http
