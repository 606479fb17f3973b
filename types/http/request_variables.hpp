#pragma once

// Request variables: the dotted names (request.uri, remote.ip, request.header.user_agent ...)
// that configuration uses to refer to facts about the current request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "types/http/http_context.hpp"

namespace tarvex::http {

// A variable's text: a view into the context when the text is there as it stands (headers, host,
// the received URI), an owned string when it had to be made (decoded, formatted). The view is
// valid while the context is not changed.
class VariableValue {
  public:
    static VariableValue borrowed(std::string_view text) { return VariableValue(text); }
    static VariableValue owned(std::string text) { return VariableValue(std::move(text)); }

    std::string_view view() const noexcept {
        if (const auto* s = std::get_if<std::string>(&value_)) {
            return *s;
        }
        return std::get<std::string_view>(value_);
    }
    operator std::string_view() const noexcept { return view(); }
    std::string to_string() && {
        if (auto* s = std::get_if<std::string>(&value_)) {
            return std::move(*s);
        }
        return std::string(std::get<std::string_view>(value_));
    }
    bool is_borrowed() const noexcept { return value_.index() == 0; }

    friend bool operator==(const VariableValue& a, std::string_view b) { return a.view() == b; }

  private:
    explicit VariableValue(std::string_view v) : value_(v) {}
    explicit VariableValue(std::string v) : value_(std::move(v)) {}
    std::variant<std::string_view, std::string> value_;
};

// The value of a request variable, or none when the name is no variable or the request has no
// value for it. Built-in names come first, then the prefixes request.uri.query.,
// request.cookie. and request.header., and only then the custom variables, so a custom
// variable can never shadow a built-in fact.
std::optional<VariableValue> resolve_request_variable(const HttpContext& context,
                                                      std::string_view name);

// The value of the first name=value pair of a query string ("&"-separated) whose decoded name
// is `name`. Names and values are percent-decoded; pieces without "=" and names that do not
// decode to UTF-8 are passed over; a matching value that does not decode to UTF-8 gives none.
// "+" stays "+".
std::optional<VariableValue> find_query_parameter(std::string_view query, std::string_view name);

// The same over one Cookie header value ("; "-separated pairs, trimmed). A value holding a byte
// outside visible ASCII and tab gives none.
std::optional<VariableValue> find_cookie(std::string_view cookie_header, std::string_view name);

// The subject common name of a DER X.509 certificate, when it is encoded as a PrintableString
// (the first such attribute, relative distinguished names in order). None when the bytes are no
// certificate or no such attribute exists.
std::optional<std::string> certificate_common_name(std::span<const std::uint8_t> der);

}  // namespace tarvex::http
