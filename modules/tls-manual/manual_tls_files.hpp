#pragma once

// Reading the certificate chain and the private key that a `manual` TLS block names, for the
// provider and for the validation pass, which refuses a file that is missing or does not load
// with its directive's line instead of failing later. Errors are the bare reasons.

#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/validation.hpp"
#include "types/tls/certificates.hpp"
#include "types/tls/pem.hpp"

namespace tarvex::tls_manual {

// The certificates of the file, in order (none when it holds none).
Result<std::vector<tls::DerBytes>> read_certificate_chain(const std::string& path);

// The file's first private-key section.
Result<tls::PemSection> read_private_key_section(const std::string& path);

class ManualTlsFilesValidator {
  public:
    // The `cert` and `key` files of a `tls` block: each must be readable and hold what it is
    // for (a certificate; a private key that can sign).
    static core::ValidationResult validate(const core::ServerConfigurationBlock& block,
                                           core::ValidationContext& context);
};

}  // namespace tarvex::tls_manual
