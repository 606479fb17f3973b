#pragma once

#include <string>
#include <string_view>

namespace tarvex::http {

// Makes text safe inside HTML element content and quoted attribute values: & < > " and ' become
// &amp; &lt; &gt; &quot; &#x27;. Every "&" of the input is escaped, entities included.
std::string escape_html(std::string_view text);

// The same, appended to `out`.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace tarvex::http
