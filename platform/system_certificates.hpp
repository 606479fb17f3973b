#pragma once

// The operating system's store of trusted root certificates: on Debian, the PEM bundle that
// ca-certificates maintains. $SSL_CERT_FILE names another bundle, as OpenSSL tools honour it.

#include <string>
#include <vector>

namespace tarvex::platform {

struct SystemCertificateBundle {
    // The bundle's PEM text; empty when it could not be read.
    std::string pem;
    // One text per problem met while reading; reading goes on where it can.
    std::vector<std::string> errors;
};

// Reads the bundle afresh at every call.
SystemCertificateBundle read_system_root_certificates();

// The bundle's path: $SSL_CERT_FILE when set, else /etc/ssl/certs/ca-certificates.crt.
std::string system_root_certificates_path();

}  // namespace tarvex::platform
