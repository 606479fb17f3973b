#include "platform/system_certificates.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarvex::platform {

std::string system_root_certificates_path() {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && file[0] != '\0') {
        return file;
    }
    return "/etc/ssl/certs/ca-certificates.crt";
}

SystemCertificateBundle read_system_root_certificates() {
    SystemCertificateBundle bundle;
    const std::string path = system_root_certificates_path();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        bundle.errors.push_back(path + ": " + std::strerror(errno));
        return bundle;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        bundle.errors.push_back(path + ": read error");
    }
    bundle.pem = std::move(text).str();
    return bundle;
}

}  // namespace tarvex::platform
