#pragma once

// The certificate's own key and the certificate signing request sent to finalize an order.

#include <string>
#include <vector>

#include "core/result.hpp"
#include "modules/tls-acme/provision/acme_client.hpp"
#include "types/tls/openssl_handles.hpp"

namespace tarvex::tls_acme {

// A fresh certificate key: "rsa" with `bits`, "ec" on the named curve, or "ed25519".
Result<tls::ossl::PkeyPtr> generate_certificate_key(std::string_view kind, std::string_view curve,
                                                    unsigned bits);
std::string private_key_pem(EVP_PKEY* key);

// A DER CSR signed by `key` naming every identifier in its subjectAltName (dNSName or
// iPAddress), the first also as the subject's common name when it is a DNS name.
Result<Bytes> build_csr(EVP_PKEY* key, const std::vector<AcmeIdentifier>& identifiers,
                        const EVP_MD* digest);

}  // namespace tarvex::tls_acme
