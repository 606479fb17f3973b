#pragma once

// The HTTP-01 answers in flight: token to key authorization, process-wide, written by the
// order flow and read by the `acme_http01` stage on every serving thread.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "types/tls/tls_acceptor.hpp"

namespace tarvex::tls_acme {

class Http01Answers {
  public:
    void put(std::string token, std::string key_authorization);
    void remove(std::string_view token);
    std::optional<std::string> find(std::string_view token) const;

  private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::string, std::less<>> answers_;
};

Http01Answers& http01_answers();

// The TLS-ALPN-01 answers in flight: identifier text to challenge certificate, read by the
// acceptor during the client hello (without waiting: a busy map counts as no answer).
class TlsAlpn01Answers {
  public:
    void put(std::string identifier, tls::SharedCertifiedKey key);
    void remove(std::string_view identifier);
    tls::SharedCertifiedKey find(std::string_view identifier) const;

  private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, tls::SharedCertifiedKey, std::less<>> answers_;
};

TlsAlpn01Answers& tls_alpn01_answers();

// The cache folders of the current generation, where peer processes sharing a folder leave
// their challenge records.
void set_challenge_folders(std::vector<std::filesystem::path> folders);
std::shared_ptr<const std::vector<std::filesystem::path>> challenge_folders();

}  // namespace tarvex::tls_acme
