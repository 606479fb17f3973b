/*
 * Resolves a variable name against the context of one request. Fixed names are tried first, then
 * the query, cookie and header prefixes, and the custom variables last, so a custom variable is
 * reached only when nothing before it claims the name. Values borrow from the context where its
 * bytes serve as they stand, and own a string where decoding or formatting made a new one; a
 * borrowed value must not outlive the text it views. Having no value and having an empty value are
 * different results throughout.
 */
#include "types/http/request_variables.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "types/http/hex_digit.hpp"
#include "types/http/ip_address.hpp"
#include "types/http/trace_context.hpp"
#include "types/http/uri.hpp"

namespace tarvex::http {

namespace {

// The closing dot keeps the bare "request.uri.query", a fixed name for the whole query, apart from
// the names of single parameters.
constexpr std::string_view query_prefix = "request.uri.query.";
constexpr std::string_view cookie_prefix = "request.cookie.";
constexpr std::string_view header_prefix = "request.header.";

std::string_view trim(std::string_view s) {
    // Just space and tab, which is what surrounds the pairs of a cookie line: "a=1; b=2" splits
    // into "a=1" and " b=2".
    const auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && is_ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back()))
        s.remove_suffix(1);
    return s;
}

// Whether `encoded`, percent-decoded as percent_decode_lenient does, equals `wanted`; compares
// on the fly so a name lookup allocates nothing.
bool decoded_equals(std::string_view encoded, std::string_view wanted) noexcept {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < encoded.size()) {
        char byte = encoded[i];
        // An escape needs two more characters, and both must be hex digits; otherwise the "%" is
        // compared as itself, as in "%4" or "%zz".
        if (byte == '%' && encoded.size() - i >= 3) {
            const int hi = http::hex_digit_value(encoded[i + 1]);
            const int lo = http::hex_digit_value(encoded[i + 2]);
            if (hi >= 0 && lo >= 0) {
                byte = static_cast<char>((hi << 4) | lo);
                // Skips the two digits; the step below skips the "%". "a%2Db" is thus compared as
                // "a", "-", "b".
                i += 2;
            }
        }
        ++i;
        if (j >= wanted.size() || wanted[j] != byte) {
            return false;
        }
        ++j;
    }
    // The encoded text may end first: "ab" against "abc" passes each comparison and is turned down
    // here.
    return j == wanted.size();
}

// Decodes a matched value; none when the result is not UTF-8.
std::optional<VariableValue> decoded_value(std::string_view encoded) {
    std::string scratch;
    const std::string_view decoded = percent_decode_lenient(encoded, scratch);
    if (!is_valid_utf8(decoded)) {
        return std::nullopt;
    }
    // An unchanged pointer means that nothing was decoded into `scratch`, so the input itself can
    // be lent out. Otherwise the view is into `scratch`, which has to be moved into the result to
    // live on.
    if (decoded.data() == encoded.data()) {
        return VariableValue::borrowed(encoded);
    }
    return VariableValue::owned(std::move(scratch));
}

enum class PairMatch { No, Yes };

// One name=value piece: whether its decoded name is `name`, and where its value is.
PairMatch match_pair(std::string_view piece, std::string_view name, std::string_view& value) {
    // The first "=" divides the piece, so "a=b=c" has the value "b=c". A piece without one never
    // matches: "flag" gives no value, "flag=" an empty one.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
        return PairMatch::No;
    }
    if (!decoded_equals(piece.substr(0, eq), name)) {
        return PairMatch::No;
    }
    value = piece.substr(eq + 1);
    return PairMatch::Yes;
}

template <typename F>
void split_each(std::string_view text, char separator, F&& f) {
    std::size_t start = 0;
    // With "<=" the empty piece after a last separator is visited too: "a&" gives "a" and "". The
    // callback returns false to stop early.
    while (start <= text.size()) {
        const std::size_t end = text.find(separator, start);
        const std::string_view piece = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!f(piece)) {
            return;
        }
        if (end == std::string_view::npos) {
            return;
        }
        start = end + 1;
    }
}

// Names of header variables: ASCII letters in any case, "_" standing for "-".
bool header_name_matches(std::string_view field, std::string_view wanted) noexcept {
    if (field.size() != wanted.size()) {
        return false;
    }
    for (std::size_t i = 0; i < field.size(); ++i) {
        char f = field[i];
        char w = wanted[i];
        if (f >= 'A' && f <= 'Z')
            f = static_cast<char>(f - 'A' + 'a');
        if (w >= 'A' && w <= 'Z')
            w = static_cast<char>(w - 'A' + 'a');
        // Only the wanted name is translated. "x_id" finds the field "X-Id", but not a field whose
        // own name is spelled with "_".
        if (w == '_')
            w = '-';
        if (f != w) {
            return false;
        }
    }
    return true;
}

const Uri* url_of(const HttpContext& context) noexcept {
    // The received URI wins over the one in the request, so the path and query variables show it
    // whenever it is there.
    if (context.received_uri) {
        return &*context.received_uri;
    }
    if (context.request) {
        return &context.request->uri;
    }
    return nullptr;
}

// The value of a known variable that has nothing to show, as opposed to std::nullopt for one that
// cannot be resolved.
VariableValue empty() {
    return VariableValue::borrowed({});
}

VariableValue ip_text(const std::optional<SocketAddress>& address) {
    if (!address) {
        return empty();
    }
    return VariableValue::owned(format_ip(address->ip, /*unmap=*/true));
}

VariableValue port_text(const std::optional<SocketAddress>& address) {
    if (!address) {
        return empty();
    }
    return VariableValue::owned(std::to_string(address->port));
}

std::optional<VariableValue> request_uri(const HttpContext& context) {
    if (const auto& received = context.received_uri) {
        if (!received->has_path()) {
            return empty();  // authority form: it has no path
        }
        const std::string_view pq = received->path_and_query();
        // A target that already starts as a path or as "*" is lent out unchanged; the others are
        // put together below.
        if (!pq.empty() && (pq.front() == '/' || pq.front() == '*')) {
            return VariableValue::borrowed(pq);
        }
        std::string out;
        const std::string_view path = received->path();
        if (path.front() != '/' && path.front() != '*') {
            out.push_back('/');
        }
        out.append(path);
        if (auto q = received->query()) {
            out.push_back('?');
            out.append(*q);
        }
        return VariableValue::owned(std::move(out));
    }
    if (!context.request) {
        return std::nullopt;
    }
    std::string scratch;
    const std::string_view shown = context.request->uri.display(scratch);
    // An empty `scratch` is taken to mean that the shown text lies in the URI itself and can be
    // borrowed; otherwise the text built there moves into the result.
    if (scratch.empty()) {
        return VariableValue::borrowed(shown);
    }
    return VariableValue::owned(std::move(scratch));
}

std::optional<VariableValue> request_path(const HttpContext& context) {
    const Uri* url = url_of(context);
    if (url == nullptr) {
        return std::nullopt;
    }
    const std::string_view path = url->path();
    std::string scratch;
    const std::string_view decoded = percent_decode_lenient(path, scratch);
    // A path that is not UTF-8 once decoded is shown in its raw form, so "/%FF" stays "/%FF".
    // Query and cookie values differ here: they give no value in that case.
    if (decoded.data() == path.data() || !is_valid_utf8(decoded)) {
        return VariableValue::borrowed(path);
    }
    return VariableValue::owned(std::move(scratch));
}

std::optional<VariableValue> trace_part(const HttpContext& context, bool span) {
    const RequestTrace* trace = context.extensions.get<RequestTrace>();
    // Both ids are checked whichever one is asked for, so the two variables are filled together or
    // empty together. The lengths are those of the W3C trace context ids in hex.
    if (trace == nullptr || trace->trace_id.size() != 32 || trace->span_id.size() != 16) {
        return empty();
    }
    return VariableValue::borrowed(span ? trace->span_id.view() : trace->trace_id.view());
}

std::optional<VariableValue> mtls_cn(const HttpContext& context) {
    const auto* certificates = context.extensions.get<ClientCertificates>();
    if (certificates == nullptr || certificates->chain.empty()) {
        return empty();
    }
    // Only the first certificate of the chain is read. The name is a local string, so the result
    // has to own it.
    auto name = certificate_common_name(certificates->chain.front());
    return name ? VariableValue::owned(std::move(*name)) : empty();
}

std::optional<VariableValue> builtin(const HttpContext& context, std::string_view name,
                                     bool& known) {
    // `known` tells a fixed name without a value from a name that is not fixed at all. It starts
    // as true so that each return inside the switch keeps it; only a break gets to the reset at
    // the end.
    known = true;
    // The length picks the few names worth comparing. A new name must go under its exact length,
    // as "trace.id" under 8, or it is never found.
    switch (name.size()) {
        case 7:
            if (name == "mtls.cn")
                return mtls_cn(context);
            break;
        case 8:
            if (name == "trace.id")
                return trace_part(context, false);
            break;
        case 9:
            if (name == "server.ip")
                return ip_text(context.local_address);
            if (name == "remote.ip")
                return ip_text(context.remote_address);
            if (name == "auth.user") {
                return context.auth_user ? VariableValue::borrowed(*context.auth_user) : empty();
            }
            break;
        case 11:
            if (name == "server.port")
                return port_text(context.local_address);
            if (name == "remote.port")
                return port_text(context.remote_address);
            if (name == "request.uri")
                return request_uri(context);
            break;
        case 12:
            if (name == "request.host") {
                return context.host ? VariableValue::borrowed(*context.host) : empty();
            }
            if (name == "trace.spanid")
                return trace_part(context, true);
            break;
        case 14:
            if (name == "request.method") {
                if (!context.request)
                    return std::nullopt;
                return VariableValue::borrowed(context.request->method);
            }
            if (name == "request.scheme") {
                return VariableValue::borrowed(context.encrypted ? "https" : "http");
            }
            break;
        case 15:
            if (name == "request.version") {
                if (!context.request)
                    return std::nullopt;
                return VariableValue::borrowed(http_version_text(context.request->version));
            }
            break;
        case 16:
            if (name == "request.uri.path")
                return request_path(context);
            break;
        case 17:
            if (name == "request.uri.query") {
                const Uri* url = url_of(context);
                if (url == nullptr)
                    return std::nullopt;
                // A missing query reads as empty here, while a single parameter of a missing query
                // has no value.
                return VariableValue::borrowed(url->query().value_or(std::string_view{}));
            }
            // Until the file pipeline sets it, a custom variable of the name stands.
            if (name == "request.path_info" && context.path_info) {
                return VariableValue::borrowed(*context.path_info);
            }
            break;
        default:
            break;
    }
    known = false;
    return std::nullopt;
}

bool strip_prefix(std::string_view& name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) {
        return false;
    }
    // Repeated prefixes come off together: "request.header.request.header.host" leaves "host".
    // When the prefix is absent `name` is unchanged, so the caller can test the next prefix on it.
    while (name.substr(0, prefix.size()) == prefix) {
        name.remove_prefix(prefix.size());
    }
    return true;
}

std::optional<VariableValue> header_variable(const HttpContext& context, std::string_view name) {
    if (!context.request) {
        return std::nullopt;
    }
    for (const HeaderField& field : context.request->headers) {
        if (header_name_matches(field.name, name)) {
            // The first field of the name decides. If its value is not text the variable has no
            // value, and later fields of the same name are not tried.
            if (!is_text_header_value(field.value)) {
                return std::nullopt;
            }
            return VariableValue::borrowed(field.value);
        }
    }
    return std::nullopt;
}

std::optional<VariableValue> cookie_variable(const HttpContext& context, std::string_view name) {
    if (!context.request) {
        return std::nullopt;
    }
    // HTTP/2 and HTTP/3 clients may send one cookie per field line, so every line is searched,
    // in order.
    std::optional<VariableValue> found;
    // The callback returns whether to go on. A line that is not text ends the search with nothing
    // found, even if a later line holds the cookie.
    context.request->headers.for_each_value("cookie", [&](std::string_view line) {
        if (!is_text_header_value(line)) {
            return false;
        }
        found = find_cookie(line, name);
        return !found.has_value();
    });
    return found;
}

}  // namespace

std::optional<VariableValue> find_query_parameter(std::string_view query, std::string_view name) {
    if (!is_valid_utf8(name)) {
        return std::nullopt;  // no decoded name that is UTF-8 can equal it
    }
    std::optional<std::string_view> value;
    split_each(query, '&', [&](std::string_view piece) {
        std::string_view v;
        if (match_pair(piece, name, v) == PairMatch::Yes) {
            // The first pair wins: "a=1&a=2" gives "1". Its value is decoded after the split, and
            // if that is not UTF-8 no later pair is tried.
            value = v;
            return false;
        }
        return true;
    });
    if (!value) {
        return std::nullopt;
    }
    return decoded_value(*value);
}

std::optional<VariableValue> find_cookie(std::string_view cookie_header, std::string_view name) {
    if (!is_text_header_value(cookie_header) || !is_valid_utf8(name)) {
        return std::nullopt;
    }
    std::optional<std::string_view> value;
    split_each(cookie_header, ';', [&](std::string_view piece) {
        std::string_view v;
        // Trimming applies to the whole piece, not around the "=", so "a =1" has the name "a " and
        // does not match "a".
        if (match_pair(trim(piece), name, v) == PairMatch::Yes) {
            value = v;
            return false;
        }
        return true;
    });
    if (!value) {
        return std::nullopt;
    }
    return decoded_value(*value);
}

std::optional<std::string> certificate_common_name(std::span<const std::uint8_t> der) {
    // d2i_X509 takes the length as a long, so a larger size could not be passed on intact.
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
        return std::nullopt;
    }
    // d2i_X509 moves this pointer past the bytes it has read, which is what lets the check below
    // notice anything left over.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    if (!cert || p != der.data() + der.size()) {
        return std::nullopt;  // not a certificate, or bytes after it
    }
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    if (subject == nullptr) {
        return std::nullopt;
    }
    const int count = X509_NAME_entry_count(subject);
    // Takes the first common name that passes every test. One of another string type, such as
    // UTF8String, is skipped and the search goes on, so a later PrintableString entry can still be
    // used.
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        if (entry == nullptr || OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) {
            continue;
        }
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        if (data == nullptr || ASN1_STRING_type(data) != V_ASN1_PRINTABLESTRING) {
            continue;
        }
        const auto* bytes = ASN1_STRING_get0_data(data);
        const int length = ASN1_STRING_length(data);
        // Copied by length, so an embedded zero byte does not cut the name short; the check below
        // then turns it down.
        std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        // The type tag does not prove what the bytes are, so each one is held against the
        // PrintableString alphabet.
        const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
        });
        if (printable) {
            return text;
        }
    }
    return std::nullopt;
}

std::optional<VariableValue> resolve_request_variable(const HttpContext& context,
                                                      std::string_view name) {
    bool known = false;
    auto value = builtin(context, name, known);
    // Returns even when there is no value, so a custom variable cannot stand in for a fixed name
    // that is unresolved.
    if (known) {
        return value;
    }
    // A failed strip_prefix leaves `rest` as the full name, which is why the tests can follow one
    // another on the same variable.
    std::string_view rest = name;
    if (strip_prefix(rest, query_prefix)) {
        const Uri* url = url_of(context);
        if (url == nullptr) {
            return std::nullopt;
        }
        const auto query = url->query();
        if (!query) {
            return std::nullopt;
        }
        return find_query_parameter(*query, rest);
    }
    if (strip_prefix(rest, cookie_prefix)) {
        return cookie_variable(context, rest);
    }
    if (strip_prefix(rest, header_prefix)) {
        return header_variable(context, rest);
    }
    // Custom variables are looked up by the full name. The result views the stored string and
    // holds only while that entry stays unchanged.
    if (auto it = context.variables.find(name); it != context.variables.end()) {
        return VariableValue::borrowed(it->second);
    }
    return std::nullopt;
}

}  // namespace tarvex::http
