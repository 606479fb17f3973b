#pragma once

// The page skeleton and the base style sheet that every HTML page the server writes itself
// shares (the built-in error pages, directory listings), so that they look alike.

#include <string_view>

namespace tarvex::http_server {

// From the doctype to the opening <title> tag; the page's title follows.
inline constexpr std::string_view page_head =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\" />\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n<title>";
// Closes the title; the <style> elements follow.
inline constexpr std::string_view page_after_title = "</title>\n";
// From the end of the head to the opening of the main column; the page's content follows.
inline constexpr std::string_view page_before_body =
    "\n</head>\n<body>\n<div class=\"body-bg\"></div>\n<div class=\"body-main\">\n";
// Closes the main column, the body and the document.
inline constexpr std::string_view page_end = "\n</div>\n</body>\n</html>\n";

// Colours (light and dark), fonts, the dotted background and the main column.
extern const std::string_view base_style_sheet;
// The error page's layout on top of the base sheet.
extern const std::string_view error_style_sheet;

}  // namespace tarvex::http_server
