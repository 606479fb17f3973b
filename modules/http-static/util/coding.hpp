#pragma once

// The content codings static files are sent with, and their names on the wire, on disk and in
// entity tags.

#include <optional>
#include <string_view>

namespace tarvex::http_static {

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

}  // namespace tarvex::http_static
