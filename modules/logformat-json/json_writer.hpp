#pragma once

// Compact JSON as the `json` log format writes it: objects with their members in byte order of
// keys, one member per key (the later value wins), no white space between tokens.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvex::logformat_json {

// Appends `text` as a JSON string: quote and backslash escaped, \b \f \n \r \t, other controls as
// \u00xx in lower case, everything else as it is. A byte that is not part of well-formed UTF-8
// is written as U+FFFD, so that the line stays valid JSON.
void append_json_string(std::string& out, std::string_view text);

// The most bytes the JSON string of `size` bytes of text takes: "\u00xx" for each byte and
// the quotes.
constexpr std::size_t json_string_bound(std::size_t size) {
    return 6 * size + 2;
}
// Writes what append_json_string appends at `out`, which has room for json_string_bound bytes;
// returns the end.
char* write_json_string(char* out, std::string_view text);

// A float in the fewest digits that read back to the same value, a whole number as 2.0; null
// for a value that is not finite.
void append_json_float(std::string& out, double value);

struct JsonNull {};
using JsonScalar = std::variant<JsonNull, bool, std::uint64_t, std::int64_t, double, std::string>;

// An object under construction: members may come in any order and repeat.
class JsonObjectBuilder {
  public:
    void reserve(std::size_t n) { members_.reserve(n); }
    void set(std::string key, JsonScalar value);
    // A member whose value is already written JSON (a nested object).
    void set_raw(std::string key, std::string json);
    // "{...}" with the members in key order.
    std::string finish();
    void append_to(std::string& out);

  private:
    struct Member {
        std::string key;
        std::variant<JsonScalar, std::string> value;  // scalar, or raw JSON
        std::size_t order;
    };
    std::vector<Member> members_;
};

}  // namespace tarvex::logformat_json
