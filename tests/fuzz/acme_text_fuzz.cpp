// Texts the ACME module reads from operators, peers and the authority: the post-obtain command
// line, TLS server names that may be reverse names, problem texts to class, and the DER of
// certificates whose serial is read straight from the bytes. None may crash or read past the
// input; a reverse name that parses must stand for an address whose reverse name it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/tls-acme/provision/acme_error.hpp"
#include "modules/tls-acme/provision/post_obtain.hpp"
#include "modules/tls-acme/provision/tls_alpn.hpp"
#include "modules/tls-acme/provision/validity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::tls_acme;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto words = split_shell_words(text)) {
        std::size_t total = 0;
        for (const auto& w : *words) {
            total += w.size();
        }
        if (total > text.size()) {
            std::abort();
        }
    }
    if (auto address = address_of_reverse_name(text)) {
        auto back = reverse_name(*address);
        if (!back || address_of_reverse_name(*back) != address) {
            std::abort();
        }
    }
    (void)acme_failure_class(text);
    const tarvex::tls::DerBytes der(data, data + size);
    auto serial = serial_octets_from_der(der);
    if (serial.size() > size) {
        std::abort();
    }
    (void)renewal_identifier(der);
    (void)certificate_time_valid(der, 0);
    return 0;
}
