// The session-ticket key file is the operator's, shared between processes and rewritten by
// them: any bytes must give one to three keys or one of the loader's errors, never a crash,
// and the keys given must be records of the file with names that are not all zeros.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "types/tls/session_tickets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::tls;
    auto keys = parse_ticket_keys(std::span<const std::uint8_t>(data, size));
    if (!keys) {
        const std::string& m = keys.error().message();
        if (m != "TLS ticket key file is empty" && m != "No valid ticket keys found in file" &&
            m.rfind("TLS ticket key file size (", 0) != 0) {
            std::abort();
        }
        return 0;
    }
    if (keys->empty() || keys->size() > 3 || size % ticket_key_record_size != 0) {
        std::abort();
    }
    // Each key is a record of the file, in file order.
    std::size_t next = 0;
    for (const auto& key : *keys) {
        if (std::all_of(key.name.begin(), key.name.end(), [](std::uint8_t b) { return b == 0; }))
            std::abort();
        bool found = false;
        for (; next + ticket_key_record_size <= size && !found; next += ticket_key_record_size) {
            const std::uint8_t* at = data + next;
            found = std::memcmp(at, key.name.data(), 16) == 0 &&
                    std::memcmp(at + 16, key.aes_key.data(), 32) == 0 &&
                    std::memcmp(at + 48, key.hmac_key.data(), 32) == 0;
        }
        if (!found)
            std::abort();
    }
    // A rotator can be made over whatever was loaded.
    if (!TicketKeyRotator::create({}, *keys))
        std::abort();
    return 0;
}
