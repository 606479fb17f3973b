/*
 * Serialises a JSON value by walking it recursively and appending text to one caller-owned string,
 * with string escaping and the formatting of doubles left to the helpers in core.
 */
#include "modules/admin-api/json_body.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/pretty_json.hpp"

namespace tarvex::admin_api {

// Appends without clearing `out`, so nested values land right after the bracket, comma or colon
// just written. Recursion goes one call deeper for each level of nesting.
void append_sorted_json(const boost::json::value& value, std::string& out) {
    switch (value.kind()) {
        case boost::json::kind::object: {
            const auto& object = value.get_object();
            // Sorting pointers leaves the const object untouched and copies no member; they stay
            // valid because nothing changes the object meanwhile.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(object.size());
            for (const auto& member : object)
                members.push_back(&member);
            // Bytes are compared, not numbers or letters regardless of case: "Z" precedes "a", and
            // "a10" precedes "a2". Names are unique within an object, so the unstable sort still
            // gives one fixed order.
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
            out.push_back('{');
            // The comma goes before every member but the first, so an empty object comes out as {}
            // and no comma trails.
            bool first = true;
            for (const auto* member : members) {
                if (!first)
                    out.push_back(',');
                first = false;
                core::append_json_string(member->key(), out);
                out.push_back(':');
                append_sorted_json(member->value(), out);
            }
            out.push_back('}');
            return;
        }
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first)
                    out.push_back(',');
                first = false;
                append_sorted_json(element, out);
            }
            out.push_back(']');
            return;
        }
        case boost::json::kind::string:
            core::append_json_string(value.get_string(), out);
            return;
        case boost::json::kind::int64:
            out += std::to_string(value.get_int64());
            return;
        // Kept apart from int64 because each getter needs its exact kind, and values above
        // 9223372036854775807 fit only here.
        case boost::json::kind::uint64:
            out += std::to_string(value.get_uint64());
            return;
        case boost::json::kind::double_:
            core::append_json_double(value.get_double(), out);
            return;
        case boost::json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            return;
        case boost::json::kind::null:
            out += "null";
            return;
    }
}

std::string sorted_json(const boost::json::value& value) {
    std::string out;
    append_sorted_json(value, out);
    return out;
}

}  // namespace tarvex::admin_api
