/*
 * Turns a Boost.JSON value into indented text by one recursive walk that appends to a string. Both
 * public entry points start that walk at level 0, and it hands strings, object keys and finite or
 * non-finite doubles to the two append helpers, which can also be called on their own. Nothing
 * here clears the output, so text already in it stays in front.
 */
#include "core/pretty_json.hpp"

#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tarvex::core {
namespace {

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Writes v with no leading indentation and no trailing newline: the caller has already indented
// the line, and level is the depth of that line. The get_ accessors do not check the kind, so each
// must stay under its matching case. The recursion goes as deep as the value nests.
void write(const boost::json::value& v, std::string& out, int level) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::int64:
            fmt::format_to(std::back_inserter(out), "{}", v.get_int64());
            break;
        case boost::json::kind::uint64:
            fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
            break;
        case boost::json::kind::double_:
            append_json_double(v.get_double(), out);
            break;
        case boost::json::kind::string:
            append_json_string(v.get_string(), out);
            break;
        case boost::json::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) {
                out += "[]";
                break;
            }
            out += "[\n";
            for (std::size_t i = 0; i < a.size(); ++i) {
                indent(out, level + 1);
                write(a[i], out, level + 1);
                if (i + 1 < a.size()) out += ',';
                out += '\n';
            }
            indent(out, level);
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            const auto& o = v.get_object();
            if (o.empty()) {
                out += "{}";
                break;
            }
            out += "{\n";
            std::size_t i = 0;
            for (const auto& member : o) {
                indent(out, level + 1);
                append_json_string(member.key(), out);
                out += ": ";
                write(member.value(), out, level + 1);
                // The range loop gives no index, so i counts the members written: with two, 1 < 2
                // adds a comma and 2 < 2 does not, since JSON allows no trailing comma.
                if (++i < o.size()) out += ',';
                out += '\n';
            }
            indent(out, level);
            out += '}';
            break;
        }
    }
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
    out += '"';
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the c < 0x20
        // test below; as unsigned they are copied unchanged.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u00{:02x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_json_double(double value, std::string& out) {
    if (!std::isfinite(value)) {
        // JSON has no form for these; the model writers turn them into null before this point.
        out += "null";
        return;
    }
    // fmt's shortest round-trip form: plain notation for moderate exponents, otherwise
    // d[.ddd]e[+-]XX. Integral values get ".0" and the exponent loses its leading zeros.
    std::string s = fmt::format("{}", value);
    auto e = s.find('e');
    if (e == std::string::npos) {
        if (s.find('.') == std::string::npos) s += ".0";
        out += s;
        return;
    }
    // For "1e-07" this copies "1e", then the sign, and the loop skips the 0, which gives "1e-7".
    // The i + 1 bound keeps the last digit even if it is a zero.
    out.append(s, 0, e + 1);
    std::size_t i = e + 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
    else out += '+';
    while (i + 1 < s.size() && s[i] == '0') ++i;
    out.append(s, i, std::string::npos);
}

void append_pretty_json(const boost::json::value& value, std::string& out) { write(value, out, 0); }

std::string pretty_json(const boost::json::value& value) {
    std::string out;
    append_pretty_json(value, out);
    return out;
}

}  // namespace tarvex::core
