#pragma once

// A reader for KDL documents, the format of the older configuration. It reads KDL 2 and,
// when a document is not valid KDL 2, KDL 1, so that files written for either convert.
// A leading "/- kdl-version 1" (or 2) node selects one version. Type annotations are read
// and dropped; integers wider than 64 bits are kept as integers, clamped to the signed
// 64-bit range.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace tarvex::kdl2tarvex {

struct KdlNull {
    bool operator==(const KdlNull&) const = default;
};

struct KdlValue {
    std::variant<KdlNull, std::string, std::int64_t, double, bool> value;

    bool is_string() const noexcept { return value.index() == 1; }
    bool is_integer() const noexcept { return value.index() == 2; }
    bool is_float() const noexcept { return value.index() == 3; }
    bool is_bool() const noexcept { return value.index() == 4; }
    bool is_null() const noexcept { return value.index() == 0; }
    const std::string& string() const { return std::get<std::string>(value); }
    std::int64_t integer() const { return std::get<std::int64_t>(value); }
    double floating() const { return std::get<double>(value); }
    bool boolean() const { return std::get<bool>(value); }
    bool operator==(const KdlValue&) const = default;
};

// An argument (no name) or a property (name=value), in written order.
struct KdlEntry {
    std::optional<std::string> name;
    KdlValue value;
    bool operator==(const KdlEntry&) const = default;
};

struct KdlNode {
    std::string name;
    std::vector<KdlEntry> entries;
    std::optional<std::vector<KdlNode>> children;
    bool operator==(const KdlNode&) const = default;
};

using KdlResult = tl::expected<std::vector<KdlNode>, std::string>;

enum class KdlVersion { V1, V2 };

// Parses one version only; the error reads "line L, column C: reason".
KdlResult parse_kdl_version(std::string_view text, KdlVersion version);
// The version marker's choice, else KDL 2 and then KDL 1 (reporting the KDL 2 error).
KdlResult parse_kdl(std::string_view text);
// Reads the file and parses it; a read failure names the path and the system's reason.
KdlResult read_kdl_file(const std::filesystem::path& path);
// The same, but hands the top-level nodes to the sink one at a time, once the version is
// known to read the whole file. A sink that returns false stops the reading, and the
// result is then an error with an empty text (the sink keeps its own).
tl::expected<void, std::string> stream_kdl_file(const std::filesystem::path& path,
                                                const std::function<bool(KdlNode&&)>& sink);

}  // namespace tarvex::kdl2tarvex
