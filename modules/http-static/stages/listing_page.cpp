/*
 * Turns directory entries, a request path and an optional description into one complete HTML
 * document held in a string. build_listing_page first collects the table rows, then joins them
 * between the fixed markup, the style sheets and the description. The helpers before it each
 * produce one piece of a row: icon, date, size or encoded link name. An entry's name is
 * percent-encoded for its link first and the finished link is HTML-escaped afterwards, while the
 * visible name is only escaped.
 */
#include "modules/http-static/stages/listing_page.hpp"

#include <bit>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "types/http/html.hpp"

namespace tarvex::http_static {

namespace {

#include "modules/http-static/stages/listing_styles.inc"

// Fills a size or date cell that has no value.
constexpr std::string_view dash = "\u2014";

// Directories are settled first, so a folder named "old.zip" still gets the folder icon.
// Extensions are compared whole and with case, which is why "woff" and "woff2" are both listed. A
// file that matches no group gets the plain page icon.
std::string_view icon_for(const DirectoryEntry& entry) {
    if (entry.is_dir)
        return "\U0001F4C1";
    struct Group {
        std::string_view icon;
        std::initializer_list<std::string_view> extensions;
    };
    static const Group groups[] = {
        {"\U0001F5BC\uFE0F",
         {"png", "jpg", "gif", "svg", "ico", "bmp", "tif", "jpeg", "webp", "tiff"}},
        {"\U0001F3B5", {"mp3", "wav", "ogg", "aac", "flac"}},
        {"\U0001F3A5", {"mp4", "mkv", "avi", "mov", "wmv", "flv", "webm"}},
        {"\U0001F9FE", {"pdf", "doc", "xls", "ppt", "txt", "docx", "xlsx", "pptx"}},
        {"\U0001F4E6", {"zip", "rar", "tar", "bz2", "iso", "msi", "deb", "rpm", "gz", "xz", "7z"}},
        {"\u2699\uFE0F", {"exe", "dll", "jar", "cgi", "com"}},
        {"\U0001F4DC", {"php", "bat", "ps1", "js", "ts", "py", "pl", "sh", "rb"}},
        {"\U0001F170\uFE0F", {"ttf", "otf", "woff", "woff2"}},
        {"\U0001F3A8", {"css"}},
    };
    if (entry.extension) {
        for (const Group& group : groups) {
            for (std::string_view ext : group.extensions) {
                if (ext == *entry.extension)
                    return group.icon;
            }
        }
    }
    return "\U0001F4C4";
}

std::string format_date(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    // localtime_r writes into this local buffer, so pages built on several threads do not share a
    // result. It fails for a year that does not fit, which gives a dash.
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return std::string(dash);
    // The order follows struct tm, where Sunday and January are both 0.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Written by hand rather than with strftime so that the process locale cannot change it.
    return fmt::format("{} {} {:02} {:04}", days[local.tm_wday % 7], months[local.tm_mon % 12],
                       local.tm_mday, local.tm_year + 1900);
}

}  // namespace

// Picks the largest binary unit that keeps the number at 1 or above, then rounds up. For 1100
// bytes log2 is 10 and k is 1, so q is about 1.074; one whole digit leaves two decimals, and
// ceil(107.4) / 100 gives "1.08K".
std::string format_listing_size(std::uint64_t bytes) {
    // Zero has no highest set bit: log2 would come out as -1.
    if (bytes == 0)
        return "0";
    static constexpr const char* units[] = {"", "K", "M", "G", "T", "P", "E"};
    const int log2 = 63 - std::countl_zero(bytes);
    // Each unit spans ten bits. log2 is at most 63, so k is at most 6, the index of "E".
    const int k = log2 / 10;
    const std::uint64_t divisor = std::uint64_t{1} << (10 * k);
    const double q = static_cast<double>(bytes) / static_cast<double>(divisor);
    const std::uint64_t whole = bytes / divisor;
    const int digits = static_cast<int>(std::to_string(whole).size());
    // `whole` can reach 1023, so four digits are possible and get no decimals. Rounding up does
    // not move to the next unit: 1048575 bytes gives "1024K".
    const int d = digits >= 3 ? 0 : 3 - digits;
    const double scale = std::pow(10.0, d);
    const double value = std::ceil(q * scale) / scale;
    // fmt writes the shortest text that reads back as the same double, without exponent for
    // numbers of this size and without a decimal point for whole numbers.
    return fmt::format("{}{}", value, units[k]);
}

// Meant for a single name, not a path, as "/" would become "%2F". A space gives "%20", and "é",
// the bytes C3 A9, gives "%C3%A9".
std::string percent_encode_name(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() * 3);
    for (char ch : name) {
        // char may be signed; without the cast a byte such as C3 would be negative and index `hex`
        // out of bounds.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string build_listing_page(const std::vector<DirectoryEntry>& entries,
                               std::string_view request_path,
                               const std::optional<std::string>& description) {
    using http::escape_html;

    // "/docs" and "/docs/" both become "/docs". The root becomes empty, so it gets no parent row
    // and its entry links start with a single slash.
    std::string_view base = request_path;
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);

    std::vector<std::string> rows;
    rows.reserve(entries.size() + 2);
    // A base of "/a/b" links to "/a/", and "/a" links to "/".
    if (!base.empty()) {
        // Everything up to and including the last separator.
        const std::string parent(base.substr(0, base.rfind('/') + 1));
        rows.push_back(fmt::format(
            "<tr><td class=\"directory-filename\"><span class=\"directory-icon\">\u2B06\uFE0F"
            "</span><a href=\"{}\" class=\"directory-parent\">Parent directory</a></td><td "
            "class=\"directory-size\">{}</td><td class=\"directory-date\">{}</td></tr>",
            escape_html(parent), dash, dash));
    }
    for (const DirectoryEntry& entry : entries) {
        // The base is still encoded as received, so only the name is encoded here; encoding both
        // would turn "%20" into "%2520". A directory "a b" under "/docs" becomes "/docs/a%20b/".
        std::string link(base);
        link.push_back('/');
        link.append(percent_encode_name(entry.name));
        if (entry.is_dir)
            link.push_back('/');
        // The icon is one of the fixed strings above and needs no escaping, unlike the link and
        // the name.
        const std::string cell =
            fmt::format("<span class=\"directory-icon\">{}</span><a href=\"{}\">{}</a>",
                        icon_for(entry), escape_html(link), escape_html(entry.name));
        const std::string size = !entry.is_dir && entry.size
                                     ? escape_html(format_listing_size(*entry.size))
                                     : std::string(dash);
        const std::string date =
            entry.modified ? escape_html(format_date(*entry.modified)) : std::string(dash);
        rows.push_back(fmt::format(
            "<tr><td class=\"directory-filename\">{}</td><td class=\"directory-size\">{}</td><td "
            "class=\"directory-date\">{}</td></tr>",
            cell, size, date));
    }
    // Tests the entries and not the rows, which may already hold the parent link.
    if (entries.empty()) {
        rows.emplace_back(
            "<tr><td class=\"directory-filename\">No files found</td><td "
            "class=\"directory-size\"></td><td class=\"directory-date\"></td></tr>");
    }

    std::string page;
    // An estimate that saves reallocations; a longer page still grows as needed.
    page.reserve(base_sheet.size() + listing_sheet.size() + 1024 + rows.size() * 256);
    page.append(
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "<meta charset=\"UTF-8\" />\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
        "<title>");
    page.append(escape_html(fmt::format("Directory: {}", request_path)));
    page.append("</title>\n<style>");
    page.append(base_sheet);
    page.append("</style>\n<style>");
    page.append(listing_sheet);
    page.append(
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<div class=\"body-bg\"></div>\n"
        "<div class=\"body-main\">\n"
        "<main>\n"
        "<header class=\"directory-header\"><h1>Directory: <span class=\"directory-path\">");
    page.append(escape_html(request_path));
    page.append(
        "</span></h1></header>\n"
        "<table class=\"directory-listing\">\n"
        "<thead><tr><th class=\"directory-filename\">Name</th><th "
        "class=\"directory-size\">Size</th><th class=\"directory-date\">Modified</th></tr>"
        "</thead>\n"
        "<tbody>\n");
    // Newlines go only between rows, because the closing markup starts with its own.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            page.push_back('\n');
        page.append(rows[i]);
    }
    page.append("\n</tbody>\n</table>");
    // A description that is present but empty still produces an empty block.
    if (description) {
        page.append("\n<pre class=\"directory-description\">");
        page.append(escape_html(*description));
        page.append("</pre>");
    }
    page.append(
        "\n</main>\n"
        "</div>\n"
        "</body>\n"
        "</html>\n");
    return page;
}

}  // namespace tarvex::http_static
