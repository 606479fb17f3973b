#pragma once

// The content codings the server sends bodies with (static files and response compression),
// their names on the wire, on disk and in entity tags, and the choice of one from a request's
// Accept-Encoding.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvex::http {

enum class Coding : std::uint8_t { Identity, Zstd, Br, Gzip, Deflate };

// The server's preference, best first.
inline constexpr Coding coding_preference[] = {Coding::Zstd, Coding::Br, Coding::Gzip,
                                               Coding::Deflate, Coding::Identity};

// "zstd", "br", "gzip", "deflate", "identity": Accept-Encoding and Content-Encoding.
std::string_view coding_name(Coding coding) noexcept;
// "zst", "br", "gz", "deflate", and the empty text for identity: the side file's extension.
std::string_view coding_extension(Coding coding) noexcept;
// "-zstd", "-br", "-gzip", "-deflate", and the empty text for identity.
std::string_view coding_etag_suffix(Coding coding) noexcept;
// The coding of a side-file extension.
std::optional<Coding> coding_from_extension(std::string_view extension) noexcept;

// The coding of a response compressed on the fly: the first group of the client's
// Accept-Encoding (by descending weight) that names one of the five codings decides, and
// within it the server's preference. The whole text "*" means zstd. A weight of 0 refuses a
// coding (RFC 9110), so such a group is passed over. Names compare exactly, case included.
// Identity when nothing matches, the text is absent or it holds bytes other than visible ASCII.
Coding negotiate_content_coding(std::optional<std::string_view> accept_encoding) noexcept;

// The old-browser rule: Netscape 4.06 to 4.08 get nothing coded, other Mozilla/4 agents (but
// not Internet Explorer, which claims to be one) and w3m get no HTML coded.
bool excluded_by_user_agent(std::optional<std::string_view> user_agent,
                            std::optional<std::string_view> media_type) noexcept;

}  // namespace tarvex::http
