/*
 * Holds the challenge answers in two lock-guarded maps and the challenge folders in an atomically
 * swapped pointer. Each map is one process-wide object reached through its accessor, so writers
 * and readers meet on the same data. The folder list is never edited in place: a new list replaces
 * the old one whole.
 */
#include "modules/tls-acme/provision/challenge.hpp"

#include <atomic>
#include <mutex>

namespace tarvex::tls_acme {

// A second put for the same token replaces the earlier answer.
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
        // Returns a copy made under the lock, so a later remove cannot invalidate it.
        return it->second;
    }
    return std::nullopt;
}

void TlsAlpn01Answers::put(std::string identifier, tls::SharedCertifiedKey key) {
    std::unique_lock lock(mutex_);
    answers_[std::move(identifier)] = std::move(key);
}

void TlsAlpn01Answers::remove(std::string_view identifier) {
    std::unique_lock lock(mutex_);
    if (auto it = answers_.find(identifier); it != answers_.end()) {
        answers_.erase(it);
    }
}

tls::SharedCertifiedKey TlsAlpn01Answers::find(std::string_view identifier) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return nullptr;
    }
    if (auto it = answers_.find(identifier); it != answers_.end()) {
        return it->second;
    }
    return nullptr;
}

TlsAlpn01Answers& tls_alpn01_answers() {
    static TlsAlpn01Answers answers;
    return answers;
}

namespace {
// Starts as an empty list and not as null, so a reader may dereference the result before any
// folders are set.
std::shared_ptr<const std::vector<std::filesystem::path>> folders_slot =
    std::make_shared<const std::vector<std::filesystem::path>>();
}

void set_challenge_folders(std::vector<std::filesystem::path> folders) {
    // A reader that loaded the previous list keeps it alive through its own pointer. Access to the
    // slot must stay atomic on both sides, or the swap would race with the load.
    std::atomic_store(&folders_slot, std::make_shared<const std::vector<std::filesystem::path>>(
                                         std::move(folders)));
}

std::shared_ptr<const std::vector<std::filesystem::path>> challenge_folders() {
    return std::atomic_load(&folders_slot);
}

Http01Answers& http01_answers() {
    static Http01Answers answers;
    return answers;
}

}  // namespace tarvex::tls_acme
