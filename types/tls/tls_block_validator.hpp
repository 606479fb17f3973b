#pragma once

// The validator every certificate provider registers for its `tls` blocks: the shared checks,
// the provider's own, and the best-practice advisories once everything passed.

#include <functional>
#include <utility>

#include "core/validation.hpp"
#include "types/tls/tls_best_practices.hpp"
#include "types/tls/tls_settings.hpp"

namespace tarvex::tls {

class TlsBlockValidator : public core::ProviderValidator {
  public:
    // What a provider adds after the shared checks and the advisories; none for `manual`.
    using Extra = std::function<core::ValidationResult(const core::ServerConfigurationBlock&,
                                                       core::ValidationContext&)>;
    explicit TlsBlockValidator(Extra extra = nullptr) : extra_(std::move(extra)) {}

    core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                    core::ValidationContext& context) const override {
        if (auto shared = validate_tls_directives(block, context); !shared) {
            return shared;
        }
        check_tls_best_practices(block, context);
        return extra_ ? extra_(block, context) : core::ValidationResult{};
    }

  private:
    Extra extra_;
};

}  // namespace tarvex::tls
