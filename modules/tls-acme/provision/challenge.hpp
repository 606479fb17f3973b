#pragma once

// The HTTP-01 answers in flight: token to key authorization, process-wide, written by the
// order flow and read by the `acme_http01` stage on every serving thread.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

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

}  // namespace tarvex::tls_acme
