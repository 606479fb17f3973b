/*
 * Encodes, decodes, signs and checks DNS messages held as byte strings. Writers append big-endian
 * integers and uncompressed names, while readers work with offsets into the whole message, because
 * a compressed name may point back to earlier bytes. parse_message walks header, questions and
 * record sections with one running position and leaves record data undecoded, so read_txt,
 * read_soa and read_rdata_name must be given the same bytes again. UpdateBuilder collects
 * prerequisites and updates separately until finish joins them. tsig_sign must come after the last
 * change to a message, and the MAC it returns is needed by tsig_verify for the answer.
 */
#include "types/dns/dns_message.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

namespace tarvex::dns {

namespace {

using Fail = tl::unexpected<std::string>;

Fail fail(std::string text) {
    return Fail(std::move(text));
}

// Checks no bounds, so the caller must know that at + 1 lies inside the message. The casts keep
// bytes from 0x80 up from turning negative where char is signed; 0x01 0x2C gives 300.
std::uint16_t get16(std::string_view m, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                                      static_cast<unsigned char>(m[at + 1]));
}

std::uint32_t get32(std::string_view m, std::size_t at) {
    return (static_cast<std::uint32_t>(get16(m, at)) << 16) | get16(m, at + 2);
}

// ASCII only and independent of the locale, so other label bytes pass through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads a possibly compressed name starting at `at`; `end` receives the offset just after the
// name's bytes at that place.
tl::expected<std::string, std::string> read_name(std::string_view m, std::size_t at,
                                                 std::size_t* end) {
    std::string out;
    // Starts at 1 for the closing zero byte. Each label adds its length plus one, so the limit of
    // 255 applies to the decompressed wire form, not to the dotted text.
    std::size_t wire_length = 1;
    bool jumped = false;
    int jumps = 0;
    std::size_t pos = at;
    while (true) {
        if (pos >= m.size()) {
            return fail("name runs past the message");
        }
        const auto length = static_cast<unsigned char>(m[pos]);
        // Two set top bits mark a two-byte pointer whose other 14 bits are an offset from the
        // start of the message: 0xC0 0x0C points to 12, the first byte after the header.
        if ((length & 0xC0) == 0xC0) {
            if (pos + 1 >= m.size()) {
                return fail("name pointer runs past the message");
            }
            // A backward pointer can still be reached again through the labels that follow its
            // target, so the backward rule alone does not end the loop; this count and the
            // 255-byte limit do.
            if (++jumps > 64) {
                return fail("name compression loop");
            }
            const std::size_t target = get16(m, pos) & 0x3FFF;
            // Only the first pointer sets the end: the caller goes on behind its two bytes,
            // wherever the rest of the name is stored.
            if (!jumped && end != nullptr) {
                *end = pos + 2;
            }
            jumped = true;
            if (target >= pos) {
                // Pointers go backwards; anything else can loop.
                return fail("name pointer does not point backwards");
            }
            pos = target;
            continue;
        }
        // The top bits 01 and 10 are neither label nor pointer. Past this check a length is at
        // most 63.
        if ((length & 0xC0) != 0) {
            return fail("unknown label type");
        }
        // A zero byte ends the name; met at once, it is the root and gives an empty string.
        if (length == 0) {
            if (!jumped && end != nullptr) {
                *end = pos + 1;
            }
            return out;
        }
        if (pos + 1 + length > m.size()) {
            return fail("label runs past the message");
        }
        wire_length += length + 1;
        if (wire_length > 255) {
            return fail("name longer than 255 bytes");
        }
        if (!out.empty()) {
            out.push_back('.');
        }
        out.append(m.substr(pos + 1, length));
        pos += 1 + length;
    }
}

// `pos` is both input and output: on success it stands just after the last record, where the next
// section begins.
tl::expected<std::vector<ResourceRecord>, std::string> read_records(std::string_view m,
                                                                    std::size_t& pos,
                                                                    std::size_t count) {
    std::vector<ResourceRecord> out;
    // The count comes from the message and may claim 65535 records that are not there, so the
    // early allocation is capped; the vector still grows past 64 if needed.
    out.reserve(std::min<std::size_t>(count, 64));
    for (std::size_t i = 0; i < count; ++i) {
        ResourceRecord record;
        record.record_offset = pos;
        std::size_t next = 0;
        auto name = read_name(m, pos, &next);
        if (!name) {
            return tl::unexpected(name.error());
        }
        pos = next;
        // Ten fixed bytes follow the owner name: type 2, class 2, TTL 4 and data length 2.
        if (pos + 10 > m.size()) {
            return fail("record header runs past the message");
        }
        record.name = std::move(*name);
        record.type = get16(m, pos);
        record.klass = get16(m, pos + 2);
        record.ttl = get32(m, pos + 4);
        record.rdata_length = get16(m, pos + 8);
        record.rdata_offset = pos + 10;
        pos += 10;
        // The later data readers rely on this check: they index the record's data without testing
        // it against the message size again.
        if (pos + record.rdata_length > m.size()) {
            return fail("record data runs past the message");
        }
        pos += record.rdata_length;
        out.push_back(std::move(record));
    }
    return out;
}

// Must stay in step with algorithm_name, since the name sent in the TSIG record has to describe
// the digest used here. Both fall back to SHA-256 for a value outside the enum.
const EVP_MD* digest_of(TsigAlgorithm algorithm) {
    switch (algorithm) {
        case TsigAlgorithm::HmacSha256:
            return EVP_sha256();
        case TsigAlgorithm::HmacSha384:
            return EVP_sha384();
        case TsigAlgorithm::HmacSha512:
            return EVP_sha512();
    }
    return EVP_sha256();
}

// These have to be lower case: tsig_verify compares them with the lowered name from the answer,
// and the digest takes them as written.
std::string_view algorithm_name(TsigAlgorithm algorithm) {
    switch (algorithm) {
        case TsigAlgorithm::HmacSha256:
            return "hmac-sha256";
        case TsigAlgorithm::HmacSha384:
            return "hmac-sha384";
        case TsigAlgorithm::HmacSha512:
            return "hmac-sha512";
    }
    return "hmac-sha256";
}

// TSIG times have 48 bits: the upper 16 go first, then the lower 32. Bits above those are dropped.
void put48(std::string& out, std::uint64_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}

// The TSIG variables that follow the message in the digest.
std::string tsig_variables(const TsigKey& key, std::uint64_t time_signed, std::uint16_t fudge,
                           std::uint16_t error, std::string_view other) {
    // The key name enters the digest as stored, so it must already be in lower case. Signing and
    // verifying share this function, which keeps the field order the same for both.
    std::string out = key.name_wire;
    put16(out, class_any);
    put32(out, 0);
    // Only the fixed names of algorithm_name get here, and they encode without error, so the
    // result is used unchecked.
    out += *encode_name(algorithm_name(key.algorithm));
    put48(out, time_signed);
    put16(out, fudge);
    put16(out, error);
    put16(out, static_cast<std::uint16_t>(other.size()));
    out.append(other);
    return out;
}

// Returns raw bytes, not hex: 32, 48 or 64 of them, depending on the key's algorithm.
std::string hmac(const TsigKey& key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(digest_of(key.algorithm), key.secret.data(), static_cast<int>(key.secret.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

}  // namespace

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

tl::expected<std::string, std::string> encode_name(std::string_view name) {
    // One final dot is dropped, so "example.com." and "example.com" encode alike. With "a.." a dot
    // remains and the empty label after it is an error.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    std::string out;
    if (!name.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = name.find('.', start);
            const std::string_view label = name.substr(
                start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (label.empty()) {
                return fail(fmt::format("empty label in name '{}'", name));
            }
            // 63 is the largest length that leaves the top two bits clear; a greater one would be
            // read back as a pointer or an unknown label type.
            if (label.size() > 63) {
                return fail(fmt::format("label longer than 63 bytes in name '{}'", name));
            }
            // Each label follows its length byte, so "a.bc" becomes 1 'a' 2 'b' 'c' 0.
            out.push_back(static_cast<char>(label.size()));
            out.append(label);
            if (dot == std::string_view::npos) {
                break;
            }
            start = dot + 1;
        }
    }
    out.push_back('\0');
    if (out.size() > 255) {
        return fail(fmt::format("name longer than 255 bytes: '{}'", name));
    }
    return out;
}

std::string lower_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

tl::expected<std::string, std::string> build_query(std::uint16_t id, std::string_view name,
                                                   std::uint16_t type, bool recursion) {
    auto wire = encode_name(name);
    if (!wire) {
        return tl::unexpected(wire.error());
    }
    std::string out;
    put16(out, id);
    // 0x0100 is the RD bit; the remaining flag bits stay zero, which makes this a standard query.
    put16(out, recursion ? 0x0100 : 0);
    // The four section counts: one question and nothing else.
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    out += *wire;
    put16(out, type);
    put16(out, class_in);
    return out;
}

UpdateBuilder::UpdateBuilder(std::uint16_t id, std::string zone_wire)
    : id_(id), zone_(std::move(zone_wire)) {}

// Class ANY with a zero TTL and no data is what makes this record an existence test. The count
// must rise with each append, because finish writes it into the header.
void UpdateBuilder::require_rrset(const std::string& name_wire, std::uint16_t type) {
    prerequisites_ += name_wire;
    put16(prerequisites_, type);
    put16(prerequisites_, class_any);
    put32(prerequisites_, 0);
    put16(prerequisites_, 0);
    ++prerequisite_count_;
}

// The same bytes as in require_rrset, but in the update section they delete the whole set. Updates
// keep their call order, so a delete followed by adds replaces the set.
void UpdateBuilder::delete_rrset(const std::string& name_wire, std::uint16_t type) {
    updates_ += name_wire;
    put16(updates_, type);
    put16(updates_, class_any);
    put32(updates_, 0);
    put16(updates_, 0);
    ++update_count_;
}

// `rdata` must already be in wire form and fit the 16-bit length field.
void UpdateBuilder::add_record(const std::string& name_wire, std::uint16_t type, std::uint32_t ttl,
                               std::string_view rdata) {
    updates_ += name_wire;
    put16(updates_, type);
    put16(updates_, class_in);
    put32(updates_, ttl);
    put16(updates_, static_cast<std::uint16_t>(rdata.size()));
    updates_.append(rdata);
    ++update_count_;
}

std::string UpdateBuilder::finish() const {
    std::string out;
    put16(out, id_);
    // The opcode sits in bits 11 to 14, so 5 << 11 gives 0x2800.
    put16(out, 5 << 11);  // opcode UPDATE
    put16(out, 1);
    put16(out, prerequisite_count_);
    put16(out, update_count_);
    // No additional records yet; tsig_sign raises this count when it appends its own.
    put16(out, 0);
    out += zone_;
    // The zone entry is laid out like a question: name, type SOA, class.
    put16(out, rr::SOA);
    put16(out, class_in);
    out += prerequisites_;
    out += updates_;
    return out;
}

tl::expected<DnsMessage, std::string> parse_message(std::string_view m) {
    if (m.size() < 12) {
        return fail("message shorter than its header");
    }
    if (m.size() > max_dns_message) {
        return fail("message longer than 65535 bytes");
    }
    DnsMessage out;
    out.id = get16(m, 0);
    out.flags = get16(m, 2);
    out.rcode = static_cast<std::uint8_t>(out.flags & 0x0F);
    out.truncated = (out.flags & 0x0200) != 0;
    const std::size_t questions = get16(m, 4);
    const std::size_t counts[3] = {get16(m, 6), get16(m, 8), get16(m, 10)};
    std::size_t pos = 12;
    for (std::size_t i = 0; i < questions; ++i) {
        std::size_t next = 0;
        if (auto name = read_name(m, pos, &next); !name) {
            return tl::unexpected(name.error());
        }
        // Steps over the question's type and class, two bytes each. Ending exactly at the
        // message's end is fine, as no records need follow.
        pos = next + 4;
        if (pos > m.size()) {
            return fail("question runs past the message");
        }
    }
    std::vector<ResourceRecord>* sections[3] = {&out.answers, &out.authority, &out.additional};
    // The sections lie back to back in this order, so `pos` carries over from one to the next.
    // Bytes behind the last record are no error here; tsig_verify tests for them itself.
    for (int s = 0; s < 3; ++s) {
        auto records = read_records(m, pos, counts[s]);
        if (!records) {
            return tl::unexpected(records.error());
        }
        *sections[s] = std::move(*records);
    }
    return out;
}

tl::expected<std::string, std::string> read_rdata_name(std::string_view m,
                                                       const ResourceRecord& record) {
    std::size_t end = 0;
    // Cutting the view at the record's end stops a label from running into the next record, while
    // keeping the front lets pointers reach earlier names.
    auto name = read_name(m.substr(0, record.rdata_offset + record.rdata_length),
                          record.rdata_offset, &end);
    return name;
}

tl::expected<std::string, std::string> read_txt(std::string_view m, const ResourceRecord& record) {
    std::string out;
    std::size_t pos = record.rdata_offset;
    const std::size_t end = record.rdata_offset + record.rdata_length;
    while (pos < end) {
        const auto length = static_cast<unsigned char>(m[pos]);
        // Each string is a length byte and that many bytes: 2 'a' 'b' 1 'c' gives "abc". A record
        // without data gives an empty string.
        if (pos + 1 + length > end) {
            return fail("TXT string runs past its record");
        }
        out.append(m.substr(pos + 1, length));
        pos += 1 + length;
    }
    return out;
}

tl::expected<SoaData, std::string> read_soa(std::string_view m, const ResourceRecord& record) {
    const std::string_view bounded = m.substr(0, record.rdata_offset + record.rdata_length);
    SoaData out;
    std::size_t pos = 0;
    auto mname = read_name(bounded, record.rdata_offset, &pos);
    if (!mname) {
        return tl::unexpected(mname.error());
    }
    // read_name takes its start by value, so `pos` can serve as both start and end.
    auto rname = read_name(bounded, pos, &pos);
    if (!rname) {
        return tl::unexpected(rname.error());
    }
    // Five 32-bit numbers must fill the rest of the record exactly; the serial is the first.
    if (pos + 20 != bounded.size()) {
        return fail("SOA record of the wrong length");
    }
    out.mname = std::move(*mname);
    out.rname = std::move(*rname);
    out.serial = get32(bounded, pos);
    return out;
}

// `message` must hold at least the 12-byte header, since its ID and additional count are accessed
// without a check.
std::string tsig_sign(std::string& message, const TsigKey& key, std::uint64_t now,
                      std::string_view request_mac) {
    const std::uint16_t id = get16(message, 0);
    std::string digest_input;
    // Without a request MAC nothing is hashed for it, not even a zero length.
    if (!request_mac.empty()) {
        put16(digest_input, static_cast<std::uint16_t>(request_mac.size()));
        digest_input.append(request_mac);
    }
    // The message is hashed before the TSIG record is appended and counted; a verifier has to undo
    // both steps to get the same digest.
    digest_input += message;
    digest_input += tsig_variables(key, now, key.fudge, 0, {});
    const std::string mac = hmac(key, digest_input);

    std::string rdata = *encode_name(algorithm_name(key.algorithm));
    put48(rdata, now);
    put16(rdata, key.fudge);
    put16(rdata, static_cast<std::uint16_t>(mac.size()));
    rdata += mac;
    // The original ID, then a zero error and a zero length of other data, matching the values
    // hashed above.
    put16(rdata, id);
    put16(rdata, 0);
    put16(rdata, 0);

    message += key.name_wire;
    put16(message, rr::TSIG);
    put16(message, class_any);
    put32(message, 0);
    put16(message, static_cast<std::uint16_t>(rdata.size()));
    message += rdata;
    const std::uint16_t additional = static_cast<std::uint16_t>(get16(message, 10) + 1);
    message[10] = static_cast<char>(additional >> 8);
    message[11] = static_cast<char>(additional & 0xFF);
    return mac;
}

tl::expected<void, std::string> tsig_verify(std::string_view answer, const TsigKey& key,
                                            std::string_view request_mac, std::uint64_t now) {
    auto parsed = parse_message(answer);
    if (!parsed) {
        return fail("malformed answer: " + parsed.error());
    }
    if (parsed->additional.empty() || parsed->additional.back().type != rr::TSIG) {
        return fail("the answer is not signed");
    }
    const ResourceRecord& tsig = parsed->additional.back();
    // The record must end the answer, so that cutting at its start later removes the signature and
    // nothing else.
    if (tsig.rdata_offset + tsig.rdata_length != answer.size()) {
        return fail("bytes follow the answer's TSIG record");
    }
    for (std::size_t i = 0; i + 1 < parsed->additional.size(); ++i) {
        if (parsed->additional[i].type == rr::TSIG) {
            return fail("the answer has more than one TSIG record");
        }
    }
    // The answer may spell the key name in another case, so it is lowered and encoded before the
    // comparison with the canonical form.
    if (encode_name(lower_name(tsig.name)).value_or("") != key.name_wire) {
        return fail("the answer is signed with another key");
    }
    const std::string_view record = answer.substr(0, tsig.rdata_offset + tsig.rdata_length);
    std::size_t pos = 0;
    auto algorithm = read_name(record, tsig.rdata_offset, &pos);
    if (!algorithm) {
        return fail("malformed TSIG record: " + algorithm.error());
    }
    if (lower_name(*algorithm) != algorithm_name(key.algorithm)) {
        return fail("the answer is signed with another algorithm");
    }
    // Time takes 6 bytes, fudge 2 and MAC size 2. The 6 bytes demanded after the MAC are original
    // ID, error and other length.
    if (pos + 10 > record.size()) {
        return fail("malformed TSIG record");
    }
    const std::uint64_t time_signed =
        (static_cast<std::uint64_t>(get16(record, pos)) << 32) | get32(record, pos + 2);
    const std::uint16_t fudge = get16(record, pos + 6);
    const std::uint16_t mac_size = get16(record, pos + 8);
    pos += 10;
    if (pos + mac_size + 6 > record.size()) {
        return fail("malformed TSIG record");
    }
    const std::string_view mac = record.substr(pos, mac_size);
    pos += mac_size;
    const std::uint16_t original_id = get16(record, pos);
    const std::uint16_t error = get16(record, pos + 2);
    const std::uint16_t other_length = get16(record, pos + 4);
    pos += 6;
    if (pos + other_length != record.size()) {
        return fail("malformed TSIG record");
    }
    const std::string_view other = record.substr(pos, other_length);
    // Reported before the MAC is looked at, because a rejection can arrive without one; every
    // branch here is a failure anyway.
    if (error != 0) {
        switch (error) {
            case 16:
                return fail("the server rejected the signature (BADSIG)");
            case 17:
                return fail("the server does not know the key (BADKEY)");
            case 18:
                return fail("the server rejected the signing time (BADTIME)");
            default:
                return fail(fmt::format("the server reported TSIG error {}", error));
        }
    }
    if (mac_size == 0) {
        return fail("the answer is not signed");
    }

    // The digest covers the request MAC, the answer without its TSIG record (with the original
    // ID and one record fewer) and the TSIG variables.
    std::string input;
    // tsig_sign puts the same length and MAC in front when it signs with a request MAC.
    put16(input, static_cast<std::uint16_t>(request_mac.size()));
    input.append(request_mac);
    std::string unsigned_answer(answer.substr(0, tsig.record_offset));
    unsigned_answer[0] = static_cast<char>(original_id >> 8);
    unsigned_answer[1] = static_cast<char>(original_id & 0xFF);
    // Cannot wrap below zero, since the additional section was found to hold at least the TSIG
    // record.
    const std::uint16_t additional = static_cast<std::uint16_t>(get16(unsigned_answer, 10) - 1);
    unsigned_answer[10] = static_cast<char>(additional >> 8);
    unsigned_answer[11] = static_cast<char>(additional & 0xFF);
    input += unsigned_answer;
    // Time, fudge, error and other data are taken from the answer, so a change to one of them
    // breaks the MAC.
    input += tsig_variables(key, time_signed, fudge, error, other);
    const std::string expected = hmac(key, input);
    // Sizes come first, so a shortened MAC fails and the comparison stays within both buffers.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (expected.size() != mac.size() ||
        CRYPTO_memcmp(expected.data(), mac.data(), mac.size()) != 0) {
        return fail("the answer's signature does not verify");
    }
    // Subtracts the smaller from the larger, as unsigned values would wrap. With a fudge of 60 and
    // a signing time of 1000, 1060 passes and 1061 fails.
    const std::uint64_t distance = now > time_signed ? now - time_signed : time_signed - now;
    if (distance > fudge) {
        return fail("the answer's signing time is outside the allowed window");
    }
    return {};
}

}  // namespace tarvex::dns
