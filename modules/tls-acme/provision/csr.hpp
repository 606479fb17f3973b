#pragma once

// The certificate's own key and the certificate signing request sent to finalize an order.

#include <string>
#include <vector>

#include "core/result.hpp"
#include "modules/tls-acme/provision/acme_client.hpp"
#include "types/tls/openssl_handles.hpp"

namespace tarvex::tls_acme {

// A fresh ECDSA P-256 key for a certificate.
Result<tls::ossl::PkeyPtr> generate_certificate_key();
std::string private_key_pem(EVP_PKEY* key);

// A DER CSR signed by `key` naming every identifier in its subjectAltName (dNSName or
// iPAddress), the first also as the subject's common name when it is a DNS name.
Result<Bytes> build_csr(EVP_PKEY* key, const std::vector<AcmeIdentifier>& identifiers);

}  // namespace tarvex::tls_acme
