#pragma once

// Marks a request stage that also answers requests that no host block of the port matches:
// request handling runs such a stage alone, with an empty configuration, before it answers 404.

namespace tarvex::http {

class AnswersUnmatchedHosts {
  public:
    virtual ~AnswersUnmatchedHosts() = default;
};

}  // namespace tarvex::http
