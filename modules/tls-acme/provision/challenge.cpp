#include "modules/tls-acme/provision/challenge.hpp"

#include <mutex>

namespace tarvex::tls_acme {

void Http01Answers::put(std::string token, std::string key_authorization) {
    std::unique_lock lock(mutex_);
    answers_[std::move(token)] = std::move(key_authorization);
}

void Http01Answers::remove(std::string_view token) {
    std::unique_lock lock(mutex_);
    if (auto it = answers_.find(token); it != answers_.end()) {
        answers_.erase(it);
    }
}

std::optional<std::string> Http01Answers::find(std::string_view token) const {
    std::shared_lock lock(mutex_);
    if (auto it = answers_.find(token); it != answers_.end()) {
        return it->second;
    }
    return std::nullopt;
}

Http01Answers& http01_answers() {
    static Http01Answers answers;
    return answers;
}

}  // namespace tarvex::tls_acme
