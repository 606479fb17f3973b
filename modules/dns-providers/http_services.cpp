/*
 * Turns record changes into calls on the HTTP APIs of ten DNS services. Callers get a client from
 * make_http_service, make_googlecloud or make_route53 and then use update, create and remove on
 * it. An operation finds the zone or record ids it needs, builds a body from the record set, sends
 * it through HttpApi and reduces the answer to success or an ApiError. Except for deSEC, an update
 * first looks for an existing record and answers NotFound when there is none. The state kept
 * between calls is deSEC's domains and Google's token and zones, each behind a mutex.
 */
#include "modules/dns-providers/http_services.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/base64.hpp"
#include "types/dns/dns_message.hpp"

namespace tarvex::dns_providers {

namespace asio = boost::asio;
namespace json = boost::json;
using Kind = ApiError::Kind;
using Void = ApiResult<void>;

namespace {

// ---- small helpers shared by the adapters --------------------------------------------------

const json::value* member(const json::value& v, std::string_view key) {
    // A value that is not an object gives null, just like a missing key, so callers need no type
    // test first. The pointer leads into v and is good for as long as v lives unchanged.
    const auto* object = v.if_object();
    if (object == nullptr)
        return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->value();
}

// Services may send ids as numbers or as strings, and both come out as text: the number 42 gives
// the same result as the string 42. Null, booleans, fractions, arrays and objects give an empty
// string, so a missing field looks the same as an empty one.
std::string text_of(const json::value* v) {
    if (v == nullptr)
        return {};
    if (const auto* s = v->if_string())
        return std::string(*s);
    if (v->is_int64())
        return std::to_string(v->as_int64());
    // Boost.JSON stores an integer above the int64 range as uint64, so both forms have to be
    // tested.
    if (v->is_uint64())
        return std::to_string(v->as_uint64());
    return {};
}

// Takes null so that it can wrap member directly: a missing field and a field that is not an array
// both come out as null.
const json::array* array_of(const json::value* v) {
    return v == nullptr ? nullptr : v->if_array();
}

std::string type_text(const StructuredRecord& record) {
    return std::string(dns::to_string(record.type));
}

// Two lower-case digits for each byte with a leading zero kept, so the bytes 10 and 255 give 0aff.
std::string hex(const unsigned char* data, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i)
        out += fmt::format("{:02x}", data[i]);
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hex(digest, sizeof digest);
}

// Returns the 32 raw bytes of the code, not hex. They may include zero bytes, so the length is
// passed along with the pointer. Route 53 feeds one result in as the key of the next round.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &n);
    return std::string(reinterpret_cast<const char*>(mac), n);
}

// JWT parts use the URL alphabet, in which - and _ stand for + and /. This matters here because
// the assertion is later pasted unescaped into a form body, where + would be read as a space.
std::string base64url(std::string_view data) {
    std::string out = platform::encode_base64(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                      data.size()),
        false);
    for (char& c : out) {
        if (c == '+')
            c = '-';
        if (c == '/')
            c = '_';
    }
    return out;
}

// What a request comes to when its answer carries nothing more than that it went through.
template <typename T>
Void went_through(const ApiResult<T>& answer) {
    if (!answer)
        return tl::unexpected(answer.error());
    return {};
}

// The type, name and time to live that open a record's JSON body for most services.
json::object record_head(const StructuredRecord& record, std::string name, std::uint32_t ttl) {
    return json::object{{"type", type_text(record)}, {"name", std::move(name)}, {"ttl", ttl}};
}

// The common JSON fields of one record for the services that take them apart.
void put_record_fields(json::object& body, const StructuredRecord& record,
                       std::string_view content_key, std::string_view priority_key) {
    // An MX record is split into two fields. With the keys content and prio, priority 10 and host
    // mail.example.com become content mail.example.com and prio 10. Other types become one text
    // under content_key and get no priority field.
    if (const auto* mx = std::get_if<MxRecord>(&record.data)) {
        body[content_key] = mx->exchange;
        body[priority_key] = mx->priority;
    } else {
        body[content_key] = presentation(record, false);
    }
}

// ---- Cloudflare ---------------------------------------------------------------------------

class Cloudflare final : public ServiceApi {
  public:
    explicit Cloudflare(HttpServiceSettings s) : api_(std::move(s.base), std::move(s.headers)) {}

    // The set is held by reference across each wait, so the caller must keep it alive until the
    // awaitable has finished. It must hold at least one record, because front() is undefined on an
    // empty vector. Both rules apply to update and create in all the adapters here.
    asio::awaitable<Void> update(const ApiRecordSet& set) const override {
        auto zone = co_await zone_id(set.zone);
        if (!zone)
            co_return tl::unexpected(zone.error());
        auto arg1 = type_text(set.records.front());
        auto ids = co_await record_ids(*zone, set.name, std::move(arg1));
        if (!ids)
            co_return tl::unexpected(ids.error());
        // An update never creates: without a match it reports NotFound and sends nothing.
        // Otherwise the first id listed is the one rewritten.
        if (ids->empty())
            co_return api_error(Kind::NotFound);
        auto arg2 = "/zones/" + *zone + "/dns_records/" + ids->front();
        auto arg3 = body(set);
        co_return checked(co_await api_.json("PUT", std::move(arg2), std::move(arg3)));
    }
    asio::awaitable<Void> create(const ApiRecordSet& set) const override {
        auto zone = co_await zone_id(set.zone);
        if (!zone)
            co_return tl::unexpected(zone.error());
        auto arg4 = "/zones/" + *zone + "/dns_records";
        auto arg5 = body(set);
        co_return checked(co_await api_.json("POST", std::move(arg4), std::move(arg5)));
    }
    asio::awaitable<Void> remove(const std::string& name, const std::string& zone_name,
                                 ApiRecordType type) const override {
        auto zone = co_await zone_id(zone_name);
        if (!zone)
            co_return tl::unexpected(zone.error());
        auto arg6 = std::string(to_string(type));
        auto ids = co_await record_ids(*zone, name, std::move(arg6));
        if (!ids)
            co_return tl::unexpected(ids.error());
        // No ids means there is nothing to delete, which counts as success. The first failed
        // deletion ends the loop, and the records deleted before it stay deleted.
        for (std::string id : *ids) {
            std::string target = "/zones/" + *zone + "/dns_records/" + id;
            if (auto done = checked(co_await api_.json("DELETE", std::move(target))); !done) {
                co_return done;
            }
        }
        co_return Void{};
    }

  private:
    // The answer's own success field can report failure even when the request itself went through,
    // so it is tested separately. An answer without a boolean success field is accepted.
    static Void checked(const ApiResult<json::value>& answer) {
        if (!answer)
            return tl::unexpected(answer.error());
        if (const auto* success = member(*answer, "success");
            success && success->is_bool() && !success->as_bool()) {
            return api_error(Kind::Api, "the service reported failure");
        }
        return {};
    }
    // SRV, CAA and TLSA records are sent as separate fields in a data object. The remaining types
    // use the plain content field, with a priority for MX.
    static json::value body(const ApiRecordSet& set) {
        const StructuredRecord& record = set.records.front();
        json::object out = record_head(record, set.name, set.ttl);
        if (const auto* srv = std::get_if<SrvRecord>(&record.data)) {
            out["data"] = {{"priority", srv->priority},
                           {"weight", srv->weight},
                           {"port", srv->port},
                           {"target", srv->target}};
        } else if (const auto* caa = std::get_if<CaaRecord>(&record.data)) {
            // The critical mark is the top bit of the CAA flags byte, hence 128 when set and 0
            // otherwise. The other adapters that send CAA flags use the same value.
            out["data"] = {
                {"flags", caa->critical ? 128 : 0}, {"tag", caa->tag}, {"value", caa->value}};
        } else if (const auto* tlsa = std::get_if<TlsaRecord>(&record.data)) {
            out["data"] = {{"usage", tlsa->usage},
                           {"selector", tlsa->selector},
                           {"matching_type", tlsa->matching_type},
                           {"certificate", hex(tlsa->data.data(), tlsa->data.size())}};
        } else {
            put_record_fields(out, record, "content", "priority");
        }
        return out;
    }
    // The name is taken by value, so the coroutine frame owns its copy while the request is under
    // way. The id is not cached, so each operation asks for it again.
    asio::awaitable<ApiResult<std::string>> zone_id(std::string zone) const {
        auto arg7 = "/zones?name=" + url_encode(zone);
        auto answer = co_await api_.json("GET", std::move(arg7));
        if (!answer)
            co_return tl::unexpected(answer.error());
        const auto* result = array_of(member(*answer, "result"));
        if (result == nullptr || result->empty())
            co_return api_error(Kind::NotFound);
        co_return text_of(member(result->front(), "id"));
    }
    asio::awaitable<ApiResult<std::vector<std::string>>> record_ids(std::string zone,
                                                                    std::string name,
                                                                    std::string type) const {
        // The service filters by both type and name, and the name is the full one, not relative to
        // the zone.
        auto arg8 = "/zones/" + zone + "/dns_records?type=" + type + "&name=" + url_encode(name);
        auto answer = co_await api_.json("GET", std::move(arg8));
        if (!answer)
            co_return tl::unexpected(answer.error());
        std::vector<std::string> ids;
        // An answer with no result array yields no ids, which the callers treat as no such record.
        if (const auto* result = array_of(member(*answer, "result"))) {
            for (const auto& r : *result)
                ids.push_back(text_of(member(r, "id")));
        }
        co_return ids;
    }

    HttpApi api_;
};

// ---- DigitalOcean, DNSimple: record lists keyed by id --------------------------------------

// The two services differ only in paths, field names and the update verb.
struct IdRecordService {
    // Also serves as the test for which of the two services is in use when a record body is built.
    std::string_view list_key;       // "domain_records", "data"
    std::string_view content_key;    // "data", "content"
    std::string_view update_method;  // "PUT", "PATCH"
    bool apex_at;                    // the apex is written "@"
    bool list_by_fqdn;               // the list filter takes the full name
};

class IdRecords final : public ServiceApi {
  public:
    IdRecords(HttpServiceSettings s, IdRecordService kind)
        : api_(std::move(s.base), std::move(s.headers)), kind_(kind) {
        // DNSimple puts the account in its paths, so account 1010 gives /1010/zones/. Reading s
        // here is still valid, because the initialiser list moved out the base and the headers but
        // not the kind or the values.
        if (s.kind == "dnsimple") {
            prefix_ = "/" + url_encode(s.values["account_id"]) + "/zones/";
        } else {
            prefix_ = "/v2/domains/";
        }
    }

    asio::awaitable<Void> update(const ApiRecordSet& set) const override {
        auto arg9 = type_text(set.records.front());
        auto ids = co_await record_ids(set.name, set.zone, std::move(arg9));
        if (!ids)
            co_return tl::unexpected(ids.error());
        if (ids->empty())
            co_return api_error(Kind::NotFound);
        // The verb comes from the service description: PUT for DigitalOcean and PATCH for
        // DNSimple, both sent to the first matching id.
        auto arg10 = std::string(kind_.update_method);
        auto arg11 = records(set.zone) + "/" + ids->front();
        auto arg12 = body(set);
        auto done = co_await api_.json(std::move(arg10), std::move(arg11), std::move(arg12));
        co_return went_through(done);
    }
    asio::awaitable<Void> create(const ApiRecordSet& set) const override {
        auto arg13 = records(set.zone);
        auto arg14 = body(set);
        auto done = co_await api_.json("POST", std::move(arg13), std::move(arg14));
        co_return went_through(done);
    }
    asio::awaitable<Void> remove(const std::string& name, const std::string& zone,
                                 ApiRecordType type) const override {
        auto arg15 = std::string(to_string(type));
        auto ids = co_await record_ids(name, zone, std::move(arg15));
        if (!ids)
            co_return tl::unexpected(ids.error());
        // As with Cloudflare, an empty list is success and the first failure stops the rest.
        for (std::string id : *ids) {
            auto arg16 = records(zone) + "/" + id;
            auto done = co_await api_.json("DELETE", std::move(arg16));
            if (!done)
                co_return tl::unexpected(done.error());
        }
        co_return Void{};
    }

  private:
    // For zone example.com this gives /v2/domains/example.com/records on DigitalOcean. Listing and
    // creation use the path as it is, while changes and deletions add an id.
    std::string records(std::string zone) const { return prefix_ + url_encode(zone) + "/records"; }
    // An empty relative name means the zone's own name. DigitalOcean wants it written as @ in the
    // body, while DNSimple takes the empty text.
    std::string relative(std::string name, std::string zone) const {
        std::string r = relative_name(name, zone);
        return r.empty() && kind_.apex_at ? "@" : r;
    }
    json::value body(const ApiRecordSet& set) const {
        const StructuredRecord& record = set.records.front();
        json::object out = record_head(record, relative(set.name, set.zone), set.ttl);
        if (const auto* srv = std::get_if<SrvRecord>(&record.data)) {
            out[kind_.content_key] = srv->target;
            out["priority"] = srv->priority;
            out["weight"] = srv->weight;
            out["port"] = srv->port;
            // The list key data marks DNSimple here, which wants weight, port and target in one
            // text. Weight 5, port 443 and target sip.example.com give 5 443 sip.example.com,
            // replacing the bare target set above.
            if (kind_.list_key == "data")
                out[kind_.content_key] =
                    fmt::format("{} {} {}", srv->weight, srv->port, srv->target);
        } else if (const auto* caa = std::get_if<CaaRecord>(&record.data);
                   caa && kind_.list_key == "domain_records") {
            // DigitalOcean takes the CAA parts as separate fields. For DNSimple the condition is
            // false, and the record goes out as one text through put_record_fields.
            out["data"] = caa->value;
            out["flags"] = caa->critical ? 128 : 0;
            out["tag"] = caa->tag;
        } else {
            put_record_fields(out, record, kind_.content_key, "priority");
        }
        return out;
    }
    asio::awaitable<ApiResult<std::vector<std::string>>> record_ids(std::string name,
                                                                    std::string zone,
                                                                    std::string type) const {
        const std::string filter = kind_.list_by_fqdn ? name : relative_name(name, zone);
        auto arg17 = records(zone) + "?type=" + type + "&name=" + url_encode(filter);
        auto answer = co_await api_.json("GET", std::move(arg17));
        if (!answer)
            co_return tl::unexpected(answer.error());
        std::vector<std::string> ids;
        if (const auto* list = array_of(member(*answer, kind_.list_key))) {
            for (const auto& r : *list) {
                // A service that ignores a filter must not make us touch another record.
                if (text_of(member(r, "type")) != type)
                    continue;
                ids.push_back(text_of(member(r, "id")));
            }
        }
        co_return ids;
    }

    HttpApi api_;
    IdRecordService kind_;
    std::string prefix_;
};

// ---- bunny ---------------------------------------------------------------------------------

class Bunny final : public ServiceApi {
  public:
    explicit Bunny(HttpServiceSettings s) : api_(std::move(s.base), std::move(s.headers)) {}

    asio::awaitable<Void> update(const ApiRecordSet& set) const override {
        // The type is translated before any request, so a type the service has no code for fails
        // without touching the network.
        auto code = type_code(api_record_type_of(set.records.front()), set.records.front());
        if (!code)
            co_return tl::unexpected(code.error());
        auto zone = co_await find(set.zone);
        if (!zone)
            co_return tl::unexpected(zone.error());
        auto ids = matching(*zone, relative_name(set.name, set.zone), *code);
        if (ids.empty())
            co_return api_error(Kind::NotFound);
        // The verbs differ from the other adapters: POST to a record's path changes it, and PUT to
        // the collection, used in create, adds one.
        auto arg18 = fmt::format("/dnszone/{}/records/{}", zone->id, ids.front());
        auto arg19 = body(set, *code);
        auto done = co_await api_.json("POST", std::move(arg18), std::move(arg19));
        co_return went_through(done);
    }
    asio::awaitable<Void> create(const ApiRecordSet& set) const override {
        auto code = type_code(api_record_type_of(set.records.front()), set.records.front());
        if (!code)
            co_return tl::unexpected(code.error());
        auto zone = co_await find(set.zone);
        if (!zone)
            co_return tl::unexpected(zone.error());
        auto arg20 = fmt::format("/dnszone/{}/records", zone->id);
        auto arg21 = body(set, *code);
        auto done = co_await api_.json("PUT", std::move(arg20), std::move(arg21));
        co_return went_through(done);
    }
    asio::awaitable<Void> remove(const std::string& name, const std::string& zone_name,
                                 ApiRecordType type) const override {
        auto code = type_code(type, std::nullopt);
        if (!code)
            co_return tl::unexpected(code.error());
        auto zone = co_await find(zone_name);
        if (!zone)
            co_return tl::unexpected(zone.error());
        // The records came with the zone in the same answer, so picking the ids to delete needs no
        // further listing.
        for (std::string id : matching(*zone, relative_name(name, zone_name), *code)) {
            auto arg22 = fmt::format("/dnszone/{}/records/{}", zone->id, id);
            auto done = co_await api_.json("DELETE", std::move(arg22));
            if (!done)
                co_return tl::unexpected(done.error());
        }
        co_return Void{};
    }

  private:
    // A copy of the parts needed from the zone listing, so it stays valid after the answer it came
    // from is gone.
    struct Zone {
        std::string id;
        json::value records;
    };
    // Translates a record type into the number used in the service's Type field. TLSA leaves the
    // switch and reaches the Unsupported error, as would a type added later without a case.
    static ApiResult<int> type_code(ApiRecordType type, const std::optional<StructuredRecord>&) {
        switch (type) {
            case ApiRecordType::A:
                return 0;
            case ApiRecordType::AAAA:
                return 1;
            case ApiRecordType::CNAME:
                return 2;
            case ApiRecordType::TXT:
                return 3;
            case ApiRecordType::MX:
                return 4;
            case ApiRecordType::SRV:
                return 8;
            case ApiRecordType::CAA:
                return 9;
            case ApiRecordType::NS:
                return 12;
            case ApiRecordType::TLSA:
                break;
        }
        return api_error(Kind::Unsupported,
                         fmt::format("record type {} on bunny", to_string(type)));
    }
    // This API capitalises its field names. SRV and CAA parts go into separate fields, while other
    // types use Value, with Priority for MX.
    static json::value body(const ApiRecordSet& set, int code) {
        const StructuredRecord& record = set.records.front();
        json::object out{
            {"Type", code}, {"Name", relative_name(set.name, set.zone)}, {"Ttl", set.ttl}};
        if (const auto* srv = std::get_if<SrvRecord>(&record.data)) {
            out["Value"] = srv->target;
            out["Priority"] = srv->priority;
            out["Weight"] = srv->weight;
            out["Port"] = srv->port;
        } else if (const auto* caa = std::get_if<CaaRecord>(&record.data)) {
            out["Value"] = caa->value;
            out["Flags"] = caa->critical ? 128 : 0;
            out["Tag"] = caa->tag;
        } else {
            put_record_fields(out, record, "Value", "Priority");
        }
        return out;
    }
    // Selects the records whose type number and relative name both match. A missing or null Name
    // reads as empty text, which equals the relative name of the zone itself.
    static std::vector<std::string> matching(const Zone& zone, std::string relative, int code) {
        std::vector<std::string> ids;
        if (const auto* records = zone.records.if_array()) {
            for (const auto& r : *records) {
                const auto* type = member(r, "Type");
                if (type && type->is_number() && type->to_number<int>() == code &&
                    text_of(member(r, "Name")) == relative) {
                    ids.push_back(text_of(member(r, "Id")));
                }
            }
        }
        return ids;
    }
    // The request is a search and may return other zones as well, so the Domain field has to equal
    // the wanted name exactly. With no exact match the result is NotFound, even if the list has
    // entries.
    asio::awaitable<ApiResult<Zone>> find(std::string zone) const {
        auto arg23 = "/dnszone?search=" + url_encode(zone);
        auto answer = co_await api_.json("GET", std::move(arg23));
        if (!answer)
            co_return tl::unexpected(answer.error());
        if (const auto* items = array_of(member(*answer, "Items"))) {
            for (const auto& item : *items) {
                if (text_of(member(item, "Domain")) == zone) {
                    const auto* records = member(item, "Records");
                    // A zone without a Records field is treated as one with an empty list, so
                    // matching finds nothing in it.
                    co_return Zone{text_of(member(item, "Id")),
                                   records ? *records : json::value(json::array())};
                }
            }
        }
        co_return api_error(Kind::NotFound);
    }

    HttpApi api_;
};

// ---- deSEC: whole record sets ----------------------------------------------------------------

class Desec final : public ServiceApi {
  public:
    explicit Desec(HttpServiceSettings s) : api_(std::move(s.base), std::move(s.headers)) {}

    // The record set is addressed by name and type, so there is no id to look up. The body carries
    // all the records of the set, because the service replaces the set's contents as a whole.
    asio::awaitable<Void> update(const ApiRecordSet& set) const override {
        auto domain = co_await domain_of(set.name, set.zone);
        if (!domain)
            co_return tl::unexpected(domain.error());
        const json::value body = json::object{{"ttl", set.ttl}, {"records", records(set)}};
        auto arg24 = path(*domain, set.name, type_text(set.records.front()));
        auto done = co_await api_.json("PATCH", std::move(arg24), body);
        co_return went_through(done);
    }
    asio::awaitable<Void> create(const ApiRecordSet& set) const override {
        auto domain = co_await domain_of(set.name, set.zone);
        if (!domain)
            co_return tl::unexpected(domain.error());
        // The subname is relative to the account's domain, which need not be the same as set.zone.
        // For the domain itself it is empty here, whereas path writes @ in the URL.
        json::object body{{"subname", relative_name(set.name, *domain)},
                          {"type", type_text(set.records.front())},
                          {"ttl", set.ttl},
                          {"records", records(set)}};
        auto arg25 = "/domains/" + url_encode(*domain) + "/rrsets/";
        auto done = co_await api_.json("POST", std::move(arg25), body);
        co_return went_through(done);
    }
    asio::awaitable<Void> remove(const std::string& name, const std::string& zone,
                                 ApiRecordType type) const override {
        auto domain = co_await domain_of(name, zone);
        if (!domain)
            co_return tl::unexpected(domain.error());
        auto arg26 = path(*domain, name, std::string(to_string(type)));
        auto done = co_await api_.json("DELETE", std::move(arg26));
        co_return went_through(done);
    }

  private:
    // Unlike the adapters that send the first record, this one sends each record in the set.
    static json::array records(const ApiRecordSet& set) {
        json::array out;
        for (const auto& r : set.records)
            out.emplace_back(presentation(r, true));
        return out;
    }
    static std::string path(std::string domain, std::string name, std::string type) {
        std::string sub = relative_name(name, domain);
        return "/domains/" + url_encode(domain) + "/rrsets/" +
               (sub.empty() ? "@" : url_encode(sub)) + "/" + type + "/";
    }
    // The account's domain that owns the name, asked once per zone and kept for the client's life.
    asio::awaitable<ApiResult<std::string>> domain_of(std::string name, std::string zone) const {
        {
            // The inner block releases the lock before the request below. Holding it across the
            // wait would block other callers for the whole request, and the coroutine might resume
            // on another thread, which may not unlock a std::mutex it did not lock.
            std::lock_guard lock(mutex_);
            if (auto it = domains_.find(zone); it != domains_.end())
                co_return it->second;
        }
        auto arg27 = "/domains/?owns_qname=" + url_encode(name);
        auto answer = co_await api_.json("GET", std::move(arg27));
        if (!answer)
            co_return tl::unexpected(answer.error());
        const auto* list = answer->if_array();
        // When the service names no owning domain, the given zone is used instead, and that choice
        // is cached too. A failed request returns earlier and is not cached, so the next call asks
        // again.
        std::string domain =
            list != nullptr && !list->empty() ? text_of(member(list->front(), "name")) : zone;
        if (domain.empty())
            domain = zone;
        std::lock_guard lock(mutex_);
        // Two callers may ask for the same zone at once, as no lock is held while waiting. emplace
        // then keeps the first stored answer and ignores the second.
        domains_.emplace(zone, domain);
        co_return domain;
    }

    HttpApi api_;
    // Guards domains_. Both are mutable because the operations are const and still fill the cache.
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::string> domains_;
};

// ---- Porkbun: keys in every body ---------------------------------------------------------------

class Porkbun final : public ServiceApi {
  public:
    explicit Porkbun(HttpServiceSettings s)
        : api_(std::move(s.base), std::move(s.headers)),
          api_key_(s.values["api_key"]),
          secret_key_(s.values["secret_key"]) {}

    asio::awaitable<Void> update(const ApiRecordSet& set) const override {
        // The lookup and the edit share this suffix, so both address the same zone, type and name.
        const std::string suffix = "/" + url_encode(set.zone) + "/" +
                                   type_text(set.records.front()) + "/" +
                                   url_encode(relative_name(set.name, set.zone));
        auto arg28 = "/dns/retrieveByNameType" + suffix;
        auto arg29 = keys();
        auto existing = co_await call(std::move(arg28), std::move(arg29));
        if (!existing)
            co_return tl::unexpected(existing.error());
        const auto* records = array_of(member(*existing, "records"));
        if (records == nullptr || records->empty())
            co_return api_error(Kind::NotFound);
        // Starts from a fresh object with the keys, since the first one was moved into the lookup.
        // The records found are not copied into it.
        json::object body = keys();
        put_record_fields(body, set.records.front(), "content", "prio");
        // The time to live is sent as text, so 600 goes out as a JSON string and not as a number.
        body["ttl"] = std::to_string(set.ttl);
        auto arg30 = "/dns/editByNameType" + suffix;
        auto done = co_await call(std::move(arg30), body);
        co_return went_through(done);
    }
    asio::awaitable<Void> create(const ApiRecordSet& set) const override {
        json::object body = keys();
        body["name"] = relative_name(set.name, set.zone);
        body["type"] = type_text(set.records.front());
        put_record_fields(body, set.records.front(), "content", "prio");
        body["ttl"] = std::to_string(set.ttl);
        auto arg31 = "/dns/create/" + url_encode(set.zone);
        auto done = co_await call(std::move(arg31), body);
        co_return went_through(done);
    }
    asio::awaitable<Void> remove(const std::string& name, const std::string& zone,
                                 ApiRecordType type) const override {
        // Deletion works by name and type in a single request, without collecting ids first.
        auto arg32 = "/dns/deleteByNameType/" + url_encode(zone) + "/" +
                     std::string(to_string(type)) + "/" + url_encode(relative_name(name, zone));
        auto arg33 = keys();
        auto done = co_await call(std::move(arg32), std::move(arg33));
        co_return went_through(done);
    }

  private:
    json::object keys() const {
        return json::object{{"secretapikey", secret_key_}, {"apikey", api_key_}};
    }
    // Sends each request as POST, since the keys travel in the body. The status field must be
    // exactly SUCCESS, so an answer without one is a failure, which is stricter than Cloudflare's
    // check.
    asio::awaitable<ApiResult<json::value>> call(std::string target, json::object body) const {
        auto answer = co_await api_.json("POST", std::move(target), std::move(body));
        if (!answer)
            co_return tl::unexpected(answer.error());
        if (text_of(member(*answer, "status")) != "SUCCESS") {
            co_return api_error(Kind::Api, "the service reported failure");
        }
        co_return answer;
    }

    HttpApi api_;
    std::string api_key_;
    std::string secret_key_;
};

// ---- Spaceship -------------------------------------------------------------------------------

class Spaceship final : public ServiceApi {
  public:
    explicit Spaceship(HttpServiceSettings s) : api_(std::move(s.base), std::move(s.headers)) {}

    // Asks for the existing records first, because the PUT that follows is the same request that
    // create uses and differs just in its force flag.
    asio::awaitable<Void> update(const ApiRecordSet& set) const override {
        auto arg34 = type_text(set.records.front());
        auto existing = co_await matching(set.name, set.zone, std::move(arg34));
        if (!existing)
            co_return tl::unexpected(existing.error());
        if (existing->empty())
            co_return api_error(Kind::NotFound);
        co_return co_await put(set, true);
    }
    asio::awaitable<Void> create(const ApiRecordSet& set) const override {
        co_return co_await put(set, false);
    }
    asio::awaitable<Void> remove(const std::string& name, const std::string& zone,
                                 ApiRecordType type) const override {
        auto arg35 = std::string(to_string(type));
        auto existing = co_await matching(name, zone, std::move(arg35));
        if (!existing)
            co_return tl::unexpected(existing.error());
        if (existing->empty())
            co_return Void{};
        // The items go back in the form in which the listing gave them, as a JSON array in the
        // body of one DELETE request.
        auto arg36 = "/dns/records/" + url_encode(zone);
        auto done = co_await api_.json("DELETE", std::move(arg36), *existing);
        co_return went_through(done);
    }

  private:
    // The zone itself is written as @, both in the bodies sent and when comparing names from the
    // listing.
    static std::string name_of(std::string name, std::string zone) {
        std::string r = relative_name(name, zone);
        return r.empty() ? "@" : r;
    }
    // Each type has its own field names here, so the shared put_record_fields does not fit.
    static ApiResult<json::object> item(const ApiRecordSet& set) {
        const StructuredRecord& record = set.records.front();
        json::object out = record_head(record, name_of(set.name, set.zone), set.ttl);
        switch (record.type) {
            case dns::DnsRecordType::A:
            case dns::DnsRecordType::AAAA:
                out["address"] = presentation(record, false);
                break;
            case dns::DnsRecordType::CNAME:
                out["cname"] = presentation(record, false);
                break;
            case dns::DnsRecordType::NS:
                out["nameserver"] = presentation(record, false);
                break;
            case dns::DnsRecordType::TXT:
                out["value"] = presentation(record, false);
                break;
            case dns::DnsRecordType::MX: {
                // The variant must hold what record.type says. If the two disagree, std::get
                // throws std::bad_variant_access; the same goes for the CAA case below.
                const auto& mx = std::get<MxRecord>(record.data);
                out["exchange"] = mx.exchange;
                out["preference"] = mx.priority;
                break;
            }
            case dns::DnsRecordType::CAA: {
                const auto& caa = std::get<CaaRecord>(record.data);
                out["flag"] = caa.critical ? 128 : 0;
                out["tag"] = caa.tag;
                out["value"] = caa.value;
                break;
            }
            default:
                // Types without a case, such as SRV and TLSA, end here before any write is sent.
                return api_error(Kind::Unsupported,
                                 fmt::format("record type {} on spaceship", type_text(record)));
        }
        return out;
    }
    // Shared by update and create. force is true for an update, which has already seen a matching
    // record, and false for a creation.
    asio::awaitable<Void> put(const ApiRecordSet& set, bool force) const {
        auto record = item(set);
        if (!record)
            co_return tl::unexpected(record.error());
        json::object body{{"force", force}, {"items", json::array{*record}}};
        auto arg37 = "/dns/records/" + url_encode(set.zone);
        auto done = co_await api_.json("PUT", std::move(arg37), body);
        co_return went_through(done);
    }
    asio::awaitable<ApiResult<json::array>> matching(std::string name, std::string zone,
                                                     std::string type) const {
        json::array out;
        const std::string wanted = name_of(name, zone);
        // Reads the zone in pages of 500 and stops after 100 pages at the latest, so skip runs
        // from 0 to 49500 and at most 50000 records are examined.
        for (int skip = 0; skip < 100 * 500; skip += 500) {
            auto arg38 =
                "/dns/records/" + url_encode(zone) + "?take=500&skip=" + std::to_string(skip);
            auto answer = co_await api_.json("GET", std::move(arg38));
            if (!answer)
                co_return tl::unexpected(answer.error());
            const auto* items = array_of(member(*answer, "items"));
            if (items == nullptr)
                break;
            for (const auto& i : *items) {
                // The request carries no filter, so type and name are compared here for each
                // record of the zone.
                if (text_of(member(i, "type")) == type && text_of(member(i, "name")) == wanted)
                    out.push_back(i);
            }
            // A short page is the last one. A zone of exactly 500 records takes a second request,
            // which comes back empty and ends the loop.
            if (items->size() < 500)
                break;
        }
        co_return out;
    }

    HttpApi api_;
};

// ---- OVH: signed requests
// ------------------------------------------------------------------------

class Ovh final : public ServiceApi {
  public:
    explicit Ovh(HttpServiceSettings s)
        : api_(std::move(s.base), std::move(s.headers)),
          application_key_(s.values["application_key"]),
          application_secret_(s.values["application_secret"]),
          consumer_key_(s.values["consumer_key"]) {}

    // A changed record takes effect once the zone is refreshed, so a successful write is followed
    // by refresh. If the refresh fails, the operation reports an error although the record has
    // already been changed.
    asio::awaitable<Void> update(const ApiRecordSet& set) const override {
        auto arg39 = type_text(set.records.front());
        auto ids = co_await record_ids(set.name, set.zone, std::move(arg39));
        if (!ids)
            co_return tl::unexpected(ids.error());
        if (ids->empty())
            co_return api_error(Kind::NotFound);
        json::object body{{"target", presentation(set.records.front(), false)},
                          {"ttl", set.ttl},
                          {"subDomain", relative_name(set.name, set.zone)}};
        auto arg40 = zone_path(set.zone) + "/record/" + ids->front();
        auto done = co_await call("PUT", std::move(arg40), body);
        if (!done)
            co_return tl::unexpected(done.error());
        co_return co_await refresh(set.zone);
    }
    asio::awaitable<Void> create(const ApiRecordSet& set) const override {
        json::object body{{"fieldType", type_text(set.records.front())},
                          {"subDomain", relative_name(set.name, set.zone)},
                          {"target", presentation(set.records.front(), false)},
                          {"ttl", set.ttl}};
        auto arg41 = zone_path(set.zone) + "/record";
        auto done = co_await call("POST", std::move(arg41), body);
        if (!done)
            co_return tl::unexpected(done.error());
        co_return co_await refresh(set.zone);
    }
    asio::awaitable<Void> remove(const std::string& name, const std::string& zone,
                                 ApiRecordType type) const override {
        auto arg42 = std::string(to_string(type));
        auto ids = co_await record_ids(name, zone, std::move(arg42));
        if (!ids)
            co_return tl::unexpected(ids.error());
        // Refreshing waits until all the ids are deleted, so several records cost one refresh. A
        // failed deletion returns at once, before the refresh.
        for (std::string id : *ids) {
            auto arg43 = zone_path(zone) + "/record/" + id;
            auto done = co_await call("DELETE", std::move(arg43), nullptr);
            if (!done)
                co_return tl::unexpected(done.error());
        }
        // With no ids nothing has changed, and the refresh request is spared.
        co_return ids->empty() ? Void{} : co_await refresh(zone);
    }

  private:
    static std::string zone_path(std::string zone) { return "/domain/zone/" + url_encode(zone); }
    asio::awaitable<Void> refresh(std::string zone) const {
        auto arg44 = zone_path(zone) + "/refresh";
        auto done = co_await call("POST", std::move(arg44), nullptr);
        co_return went_through(done);
    }
    asio::awaitable<ApiResult<std::vector<std::string>>> record_ids(std::string name,
                                                                    std::string zone,
                                                                    std::string type) const {
        auto arg45 = zone_path(zone) + "/record?fieldType=" + type +
                     "&subDomain=" + url_encode(relative_name(name, zone));
        auto answer = co_await call("GET", std::move(arg45), nullptr);
        if (!answer)
            co_return tl::unexpected(answer.error());
        std::vector<std::string> ids;
        // This listing is a bare array of ids, not of objects, so each element goes straight to
        // text_of.
        if (const auto* list = answer->if_array()) {
            for (const auto& id : *list)
                ids.push_back(text_of(&id));
        }
        co_return ids;
    }
    // The service's clock: signatures carry its time, not ours.
    asio::awaitable<ApiResult<std::int64_t>> server_time() const {
        // Goes through send without signature headers, and it must not use call, which itself
        // needs this time before it can sign.
        auto reply = co_await api_.send("GET", "/auth/time");
        if (!reply)
            co_return tl::unexpected(reply.error());
        try {
            // std::stoll throws when the text does not start with a number or the number does not
            // fit, and both cases become a Parse error.
            co_return std::stoll(reply->body);
        } catch (...) {
            co_return api_error(Kind::Parse, "the service's time is not a number");
        }
    }
    asio::awaitable<ApiResult<json::value>> call(std::string method, std::string target,
                                                 json::value body) const {
        // The time is fetched anew for each signed request, so one API call costs two requests.
        auto now = co_await server_time();
        if (!now)
            co_return tl::unexpected(now.error());
        // The body is serialised once, and the same text is signed and sent. A null body stands
        // for no body and gives empty text; serialising it would give the word null.
        const std::string text = body.is_null() ? std::string() : json::serialize(body);
        const std::string url = api_.base() + target;
        const std::string timestamp = std::to_string(*now);
        // The parts and their order are fixed by the service: secret, consumer key, method, full
        // URL, body and time, joined by plus signs. The URL must be the very one requested,
        // including its query.
        const std::string plain = application_secret_ + "+" + consumer_key_ + "+" + method + "+" +
                                  url + "+" + text + "+" + timestamp;
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
        // The signature is the version mark $1$ followed by the 40 hex digits of the SHA-1 digest.
        // The secret itself is not sent; it enters just the digest.
        HttpApi::Headers headers{{"x-ovh-application", application_key_},
                                 {"x-ovh-consumer", consumer_key_},
                                 {"x-ovh-timestamp", timestamp},
                                 {"x-ovh-signature", "$1$" + hex(digest, sizeof digest)},
                                 {"content-type", "application/json"}};
        // Uses send_url with the URL that was signed, so that the two cannot drift apart.
        auto reply = co_await api_.send_url(std::move(method), url, text, std::move(headers));
        if (!reply)
            co_return tl::unexpected(reply.error());
        co_return parse_json_answer(reply->body);
    }

    HttpApi api_;
    std::string application_key_;
    std::string application_secret_;
    std::string consumer_key_;
};

// ---- Route 53: AWS Signature Version 4 and XML
// -----------------------------------------------------

std::string xml_escape(std::string_view text) {
    // Works character by character, so the ampersands it writes are not escaped again. The quotes
    // around a TXT value become &quot; entities.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string xml_unescape(std::string_view text) {
    std::string out;
    // One pass from left to right, so text is decoded once: &amp;lt; becomes &lt; and not a bare
    // angle bracket.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            static constexpr std::pair<std::string_view, char> entities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool matched = false;
            for (auto [entity, c] : entities) {
                if (text.substr(i, entity.size()) == entity) {
                    out.push_back(c);
                    // Steps to the entity's last character, and the loop's own increment then
                    // moves past it. For &amp; at index 0, i becomes 4 and then 5.
                    i += entity.size() - 1;
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        // Ordinary characters are copied, and so is an ampersand that opens none of the five known
        // entities.
        out.push_back(text[i]);
    }
    return out;
}

// The contents of every <tag>...</tag> in `xml`, in order (no nesting of the same tag).
std::vector<std::string_view> xml_elements(std::string_view xml, std::string_view tag) {
    std::vector<std::string_view> out;
    // The closing bracket is part of the search text, so looking for ResourceRecordSet does not
    // stop at ResourceRecordSets. It also means that just tags without attributes are found.
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    std::size_t pos = 0;
    while ((pos = xml.find(open, pos)) != std::string_view::npos) {
        const std::size_t start = pos + open.size();
        const std::size_t end = xml.find(close, start);
        // An element that is never closed ends the search, and the ones found before it are still
        // returned.
        if (end == std::string_view::npos)
            break;
        // The results are views into xml and still escaped. The document must outlive them, and
        // the reader has to unescape the text.
        out.push_back(xml.substr(start, end - start));
        pos = end + close.size();
    }
    return out;
}

// Gives the first match unescaped, or empty text when the tag is absent. It finds the tag at any
// depth, such as PrivateZone inside a hosted zone's settings.
std::string xml_first(std::string_view xml, std::string_view tag) {
    auto all = xml_elements(xml, tag);
    return all.empty() ? std::string() : xml_unescape(all.front());
}

// Works on whole record sets, like deSEC and Google Cloud. Each operation finds the hosted zone
// id, then sends a signed request, with the answers read by the small XML helpers above instead of
// a full parser.
class Route53 final : public ServiceApi {
  public:
    // settings_ is declared before api_ and so is initialised first, which is why its endpoint can
    // be read here.
    explicit Route53(Route53Settings s) : settings_(std::move(s)), api_(settings_.endpoint, {}) {}

    asio::awaitable<Void> update(const ApiRecordSet& set) const override {
        auto zone = co_await zone_id(set.zone);
        if (!zone)
            co_return tl::unexpected(zone.error());
        auto arg46 = type_text(set.records.front());
        auto existing = co_await existing_set(*zone, set.name, std::move(arg46));
        if (!existing)
            co_return tl::unexpected(existing.error());
        // UPSERT would create a missing set, so its absence has to be caught here for update to
        // keep to its NotFound rule.
        if (!*existing)
            co_return api_error(Kind::NotFound);
        auto arg47 = type_text(set.records.front());
        auto arg48 = values(set);
        co_return co_await change(*zone, "UPSERT", set.name, std::move(arg47), set.ttl,
                                  std::move(arg48));
    }
    asio::awaitable<Void> create(const ApiRecordSet& set) const override {
        auto zone = co_await zone_id(set.zone);
        if (!zone)
            co_return tl::unexpected(zone.error());
        auto arg49 = type_text(set.records.front());
        auto arg50 = values(set);
        // CREATE is refused by the service when a set with this name and type already exists, so
        // it cannot overwrite one by accident.
        co_return co_await change(*zone, "CREATE", set.name, std::move(arg49), set.ttl,
                                  std::move(arg50));
    }
    asio::awaitable<Void> remove(const std::string& name, const std::string& zone_name,
                                 ApiRecordType type) const override {
        auto zone = co_await zone_id(zone_name);
        if (!zone)
            co_return tl::unexpected(zone.error());
        auto arg51 = std::string(to_string(type));
        auto existing = co_await existing_set(*zone, name, std::move(arg51));
        if (!existing)
            co_return tl::unexpected(existing.error());
        // A set that is not there counts as already removed.
        if (!*existing)
            co_return Void{};
        // A deletion names the set exactly as it stands.
        auto arg52 = std::string(to_string(type));
        auto arg53 = (*existing)->ttl;
        auto arg54 = (*existing)->values;
        co_return co_await change(*zone, "DELETE", name, std::move(arg52), std::move(arg53),
                                  std::move(arg54));
    }

  private:
    struct Existing {
        std::uint32_t ttl = 0;
        std::vector<std::string> values;
    };
    static std::vector<std::string> values(const ApiRecordSet& set) {
        std::vector<std::string> out;
        for (const auto& r : set.records)
            out.push_back(presentation(r, true));
        return out;
    }
    asio::awaitable<ApiResult<std::string>> zone_id(std::string zone) const {
        // A configured id wins and saves the lookup. In that case private_zone_only plays no part.
        if (settings_.hosted_zone_id && !settings_.hosted_zone_id->empty())
            co_return *settings_.hosted_zone_id;
        std::vector<std::pair<std::string, std::string>> query{{"dnsname", zone}};
        auto reply =
            co_await signed_request("GET", "/2013-04-01/hostedzonesbyname", std::move(query), "");
        if (!reply)
            co_return tl::unexpected(reply.error());
        // The listing starts at the wanted name and goes on to later ones, so it can hold other
        // zones, and each name is compared. The final dot is dropped and case is levelled on both
        // sides first.
        for (std::string_view hosted : xml_elements(reply->body, "HostedZone")) {
            std::string name = xml_first(hosted, "Name");
            if (!name.empty() && name.back() == '.')
                name.pop_back();
            if (dns::lower_name(name) != dns::lower_name(zone))
                continue;
            const bool is_private = xml_first(hosted, "PrivateZone") == "true";
            // Unset takes the first zone with the right name. True accepts a private zone, and
            // false accepts a public one, which matters when both exist under the same name.
            if (settings_.private_zone_only && *settings_.private_zone_only != is_private)
                continue;
            std::string id = xml_first(hosted, "Id");
            // The id arrives with the prefix /hostedzone/, which is 12 characters long. It is cut
            // off because the request paths below add their own.
            if (id.starts_with("/hostedzone/"))
                id.erase(0, 12);
            co_return id;
        }
        co_return api_error(Kind::NotFound);
    }
    asio::awaitable<ApiResult<std::optional<Existing>>> existing_set(std::string zone,
                                                                     std::string name,
                                                                     std::string type) const {
        // name and type say where the listing starts and are not a filter. When the wanted set is
        // missing, the one returned is simply the next in order, so the loop below compares both
        // again.
        std::vector<std::pair<std::string, std::string>> query{
            {"maxitems", "1"}, {"name", name + "."}, {"type", type}};
        auto arg55 = "/2013-04-01/hostedzone/" + zone + "/rrset";
        auto reply = co_await signed_request("GET", std::move(arg55), std::move(query), "");
        if (!reply)
            co_return tl::unexpected(reply.error());
        for (std::string_view set : xml_elements(reply->body, "ResourceRecordSet")) {
            std::string found = xml_first(set, "Name");
            if (!found.empty() && found.back() == '.')
                found.pop_back();
            if (dns::lower_name(found) != dns::lower_name(name) || xml_first(set, "Type") != type)
                continue;
            Existing existing;
            // A set without a TTL element gives empty text, on which std::stoul throws, and the
            // time to live is then taken as 0.
            try {
                existing.ttl = static_cast<std::uint32_t>(std::stoul(xml_first(set, "TTL")));
            } catch (...) {
                existing.ttl = 0;
            }
            // The values are kept as the service wrote them, since remove has to send the same
            // ones back.
            for (std::string_view value : xml_elements(set, "Value"))
                existing.values.push_back(xml_unescape(value));
            co_return std::optional<Existing>(std::move(existing));
        }
        co_return std::optional<Existing>();
    }
    // Writes a batch holding one change. action is a view kept across the wait, which works
    // because the callers pass string literals. The name gets its final dot here, so callers pass
    // it without one.
    asio::awaitable<Void> change(std::string zone, std::string_view action, std::string name,
                                 std::string type, std::uint32_t ttl,
                                 std::vector<std::string> values) const {
        std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ChangeResourceRecordSetsRequest "
            "xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/"
            "\"><ChangeBatch><Changes><Change><Action>" +
            std::string(action) + "</Action><ResourceRecordSet><Name>" + xml_escape(name) +
            ".</Name><Type>" + type + "</Type><TTL>" + std::to_string(ttl) +
            "</TTL><ResourceRecords>";
        for (std::string v : values)
            body += "<ResourceRecord><Value>" + xml_escape(v) + "</Value></ResourceRecord>";
        body +=
            "</ResourceRecords></ResourceRecordSet></Change></Changes></ChangeBatch></"
            "ChangeResourceRecordSetsRequest>";
        auto arg56 = "/2013-04-01/hostedzone/" + zone + "/rrset";
        std::vector<std::pair<std::string, std::string>> arg57;
        auto reply = co_await signed_request("POST", std::move(arg56), std::move(arg57), body);
        co_return reply ? Void{} : Void(tl::unexpect, reply.error());
    }
    asio::awaitable<ApiResult<HttpReply>> signed_request(
        std::string method, std::string path,
        std::vector<std::pair<std::string, std::string>> query, std::string body) const {
        // Signature Version 4 wants the parameters in sorted order. The same canonical text is
        // later used as the real query, so what is signed and what is sent agree.
        std::sort(query.begin(), query.end());
        std::string canonical_query;
        for (const auto& [k, v] : query) {
            if (!canonical_query.empty())
                canonical_query += "&";
            canonical_query += url_encode(k) + "=" + url_encode(v);
        }
        std::string host = api_.base();
        // Splits the base into host and path. A base that ends in api.example.com/proxy gives the
        // host api.example.com and the base path /proxy; without a slash the base path stays
        // empty.
        if (auto scheme = host.find("://"); scheme != std::string::npos)
            host.erase(0, scheme + 3);
        std::string base_path;
        if (auto slash = host.find('/'); slash != std::string::npos) {
            base_path = host.substr(slash);
            host.erase(slash);
        }
        // An endpoint with a path of its own signs the whole path.
        const std::string canonical_path = base_path + path;
        // The signature uses UTC, hence gmtime_r, and the local clock, unlike OVH, where the
        // service is asked. The service refuses a request whose time is too far from its own.
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
        const std::string amz_date = stamp;
        // The first eight characters of the stamp are year, month and day. Taking them from the
        // stamp keeps the two in step even around midnight.
        const std::string date = amz_date.substr(0, 8);
        // The names must be in lower case and in alphabetical order. The session token is added
        // last because its name sorts after the other two, so a new header has to go in at its
        // sorted place.
        std::vector<std::pair<std::string, std::string>> signed_headers{{"host", host},
                                                                        {"x-amz-date", amz_date}};
        if (settings_.session_token && !settings_.session_token->empty()) {
            signed_headers.emplace_back("x-amz-security-token", *settings_.session_token);
        }
        std::string canonical_headers;
        std::string header_names;
        for (const auto& [k, v] : signed_headers) {
            canonical_headers += k + ":" + v + "\n";
            header_names += (header_names.empty() ? "" : ";") + k;
        }
        // canonical_headers already ends in a line break, and the one added here makes the blank
        // line the format asks for. An empty body is still hashed, so its place is never left out.
        const std::string canonical_request = method + "\n" + canonical_path + "\n" +
                                              canonical_query + "\n" + canonical_headers + "\n" +
                                              header_names + "\n" + sha256_hex(body);
        // The scope limits the signature to one day, region and service. It appears in the signed
        // text and in the credential, and its parts are the steps of the key derivation below.
        const std::string scope = date + "/" + settings_.region + "/route53/aws4_request";
        const std::string to_sign =
            "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);
        // Derives the signing key in four rounds, each using the last result as its key: date,
        // region, service, then the closing word. The order is fixed, and the results are raw
        // bytes, which is why hex comes in just at the end.
        std::string key = hmac_sha256("AWS4" + settings_.secret_access_key, date);
        key = hmac_sha256(key, settings_.region);
        key = hmac_sha256(key, "route53");
        key = hmac_sha256(key, "aws4_request");
        const std::string signature = hmac_sha256(key, to_sign);
        HttpApi::Headers headers;
        for (const auto& [k, v] : signed_headers) {
            // host is signed but not passed on as an explicit header.
            if (k != "host")
                headers.emplace_back(k, v);
        }
        headers.emplace_back(
            "authorization",
            "AWS4-HMAC-SHA256 Credential=" + settings_.access_key_id + "/" + scope +
                ", SignedHeaders=" + header_names + ", Signature=" +
                hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()));
        // Added after signing and not listed in SignedHeaders, so it does not affect the
        // signature.
        if (!body.empty())
            headers.emplace_back("content-type", "application/xml");
        // Just the path relative to the endpoint is passed, because send starts from the base,
        // which already holds base_path.
        auto arg58 = path + (canonical_query.empty() ? "" : "?" + canonical_query);
        co_return co_await api_.send(std::move(method), std::move(arg58), std::move(body),
                                     std::move(headers));
    }

    // Must stay before api_, whose initialiser reads the endpoint from it.
    Route53Settings settings_;
    HttpApi api_;
};

// ---- Google Cloud DNS: service-account tokens
// ----------------------------------------------------

class GoogleCloud final : public ServiceApi {
  public:
    // dns_ and iam_ are built from settings_ and not from s, which has been moved from by then.
    // They get no fixed headers, because the bearer token changes over time and is added per
    // request.
    GoogleCloud(GoogleCloudSettings s, std::string email, std::string token_uri,
                std::shared_ptr<EVP_PKEY> key)
        : settings_(std::move(s)),
          email_(std::move(email)),
          token_uri_(std::move(token_uri)),
          key_(std::move(key)),
          dns_(settings_.dns_base, {}),
          iam_(settings_.iam_base, {}) {}

    asio::awaitable<Void> update(const ApiRecordSet& set) const override {
        auto zone = co_await managed_zone(set.zone);
        if (!zone)
            co_return tl::unexpected(zone.error());
        const std::string type = type_text(set.records.front());
        auto arg59 = rrsets(*zone) + "?name=" + url_encode(set.name + ".") + "&type=" + type;
        auto existing = co_await call(dns_, "GET", std::move(arg59));
        if (!existing)
            co_return tl::unexpected(existing.error());
        const auto* list = array_of(member(*existing, "rrsets"));
        if (list == nullptr || list->empty())
            co_return api_error(Kind::NotFound);
        // The PATCH addresses the set by name and type and sends the full list of records, not
        // just the first.
        auto arg60 = rrsets(*zone) + "/" + url_encode(set.name + ".") + "/" + type;
        auto arg61 = body(set);
        auto done = co_await call(dns_, "PATCH", std::move(arg60), std::move(arg61));
        co_return went_through(done);
    }
    asio::awaitable<Void> create(const ApiRecordSet& set) const override {
        auto zone = co_await managed_zone(set.zone);
        if (!zone)
            co_return tl::unexpected(zone.error());
        auto arg62 = rrsets(*zone);
        auto arg63 = body(set);
        auto done = co_await call(dns_, "POST", std::move(arg62), std::move(arg63));
        co_return went_through(done);
    }
    asio::awaitable<Void> remove(const std::string& name, const std::string& zone_name,
                                 ApiRecordType type) const override {
        auto zone = co_await managed_zone(zone_name);
        if (!zone)
            co_return tl::unexpected(zone.error());
        // No lookup comes first, so whatever error the service gives for a missing set is returned
        // as it is.
        auto arg64 =
            rrsets(*zone) + "/" + url_encode(name + ".") + "/" + std::string(to_string(type));
        auto done = co_await call(dns_, "DELETE", std::move(arg64));
        co_return went_through(done);
    }

  private:
    static constexpr std::string_view scope = "https://www.googleapis.com/auth/cloud-platform";

    std::string rrsets(std::string zone) const {
        return "/projects/" + url_encode(settings_.project_id) + "/managedZones/" +
               url_encode(zone) + "/rrsets";
    }
    // All the records share one type and one time to live, taken from the set, and their texts
    // form the rrdatas list.
    static json::value body(const ApiRecordSet& set) {
        json::array data;
        for (const auto& r : set.records)
            data.emplace_back(presentation(r, true));
        return json::object{{"name", set.name + "."},
                            {"type", type_text(set.records.front())},
                            {"ttl", set.ttl},
                            {"rrdatas", data}};
    }
    asio::awaitable<ApiResult<std::string>> managed_zone(std::string zone) const {
        // A configured zone name is used as it is, without asking the service or comparing
        // visibility.
        if (settings_.managed_zone && !settings_.managed_zone->empty())
            co_return *settings_.managed_zone;
        {
            // The lock must be released before call below: call leads to access_token, which takes
            // the same mutex, and locking a std::mutex twice on one thread is undefined.
            std::lock_guard lock(mutex_);
            if (auto it = zones_.find(zone); it != zones_.end())
                co_return it->second;
        }
        auto arg65 = "/projects/" + url_encode(settings_.project_id) +
                     "/managedZones?dnsName=" + url_encode(zone + ".");
        auto answer = co_await call(dns_, "GET", std::move(arg65));
        if (!answer)
            co_return tl::unexpected(answer.error());
        const std::string visibility = settings_.private_zone ? "private" : "public";
        if (const auto* list = array_of(member(*answer, "managedZones"))) {
            for (const auto& z : *list) {
                const std::string v = text_of(member(z, "visibility"));
                // A zone that states no visibility counts as public. This keeps a public and a
                // private zone with the same DNS name apart.
                if ((v.empty() ? std::string("public") : v) != visibility)
                    continue;
                std::string name = text_of(member(z, "name"));
                // The first zone with the right visibility is cached and returned. NotFound is not
                // cached, so a zone created later can still be found.
                std::lock_guard lock(mutex_);
                zones_.emplace(zone, name);
                co_return name;
            }
        }
        co_return api_error(Kind::NotFound);
    }
    // A JWT assertion for the account, signed with its key (RS256).
    ApiResult<std::string> assertion() const {
        // The wall clock is needed here because the claims carry Unix time. The assertion runs out
        // 3600 seconds after it was issued.
        const std::int64_t now = std::time(nullptr);
        const std::string header = base64url(R"({"alg":"RS256","typ":"JWT"})");
        const std::string claims = base64url(json::serialize(json::object{{"iss", email_},
                                                                          {"scope", scope},
                                                                          {"aud", token_uri_},
                                                                          {"iat", now},
                                                                          {"exp", now + 3600}}));
        // The signature covers the encoded header and claims joined by a dot, exactly as they are
        // sent.
        const std::string input = header + "." + claims;
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // The first EVP_DigestSign call has no output buffer and just reports the size needed,
        // which is 256 bytes for a 2048-bit key. The second call writes the signature.
        std::size_t length = 0;
        if (!ctx ||
            EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length,
                           reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) != 1) {
            return api_error(Kind::Client, "cannot sign the service-account assertion");
        }
        std::string signature(length, '\0');
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) != 1) {
            return api_error(Kind::Client, "cannot sign the service-account assertion");
        }
        // The first call reports an upper limit, so the string is cut to the length actually
        // written.
        signature.resize(length);
        return input + "." + base64url(signature);
    }
    // The access token, kept until a minute before it ends.
    asio::awaitable<ApiResult<std::string>> access_token() const {
        {
            // Guards the token and its end time together, so that a reader cannot pair an old
            // token with a new time. The lock ends with the block, before the requests below.
            std::lock_guard lock(mutex_);
            if (!token_.empty() && std::chrono::steady_clock::now() < token_expiry_)
                co_return token_;
        }
        auto jwt = assertion();
        if (!jwt)
            co_return tl::unexpected(jwt.error());
        // The token address is a full URL of its own, so this client has an empty base and uses
        // send_url.
        HttpApi exchange("", {});
        HttpApi::Headers form{{"content-type", "application/x-www-form-urlencoded"}};
        auto arg66 =
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *jwt;
        auto reply =
            co_await exchange.send_url("POST", token_uri_, std::move(arg66), std::move(form));
        if (!reply)
            co_return tl::unexpected(reply.error());
        auto answer = parse_json_answer(reply->body);
        if (!answer)
            co_return tl::unexpected(answer.error());
        std::string token = text_of(member(*answer, "access_token"));
        // Used when the answer gives no numeric expires_in.
        std::int64_t lifetime = 3600;
        if (const auto* e = member(*answer, "expires_in"); e && e->is_number())
            lifetime = e->to_number<std::int64_t>();
        if (token.empty())
            co_return api_error(Kind::Response, "the token answer holds no access token");
        // The token obtained so far belongs to the service account itself. It is now used once to
        // ask for a token of the other account, which takes its place.
        if (settings_.impersonate_service_account &&
            !settings_.impersonate_service_account->empty()) {
            const json::value request =
                json::object{{"scope", json::array{scope}}, {"lifetime", "3600s"}};
            HttpApi::Headers headers{{"authorization", "Bearer " + token}};
            auto arg67 = "/projects/-/serviceAccounts/" +
                         url_encode(*settings_.impersonate_service_account) +
                         ":generateAccessToken";
            auto impersonated =
                co_await iam_.json("POST", std::move(arg67), request, std::move(headers));
            if (!impersonated)
                co_return tl::unexpected(impersonated.error());
            token = text_of(member(*impersonated, "accessToken"));
            // Matches the 3600s asked for in the request, since expires_in above described the
            // first token.
            lifetime = 3600;
            if (token.empty())
                co_return api_error(Kind::Response,
                                    "the impersonation answer holds no access token");
        }
        // Callers that find no valid token at the same time each fetch one, and the last to finish
        // is the one kept. Each still returns a token of its own that works.
        std::lock_guard lock(mutex_);
        token_ = token;
        // A lifetime of 3600 seconds is kept for 3540, so a token is not used in its last minute.
        // One of 60 seconds or less is stored as already ended, and the next call fetches a new
        // one. The steady clock keeps this independent of changes to the system time.
        token_expiry_ = std::chrono::steady_clock::now() +
                        std::chrono::seconds(std::max<std::int64_t>(lifetime - 60, 0));
        co_return token;
    }
    asio::awaitable<ApiResult<json::value>> call(const HttpApi& api, std::string method,
                                                 std::string target,
                                                 json::value body = nullptr) const {
        // Asks for the token on each request, which is cheap while the cached one is valid and
        // renews it when it is not.
        auto token = co_await access_token();
        if (!token)
            co_return tl::unexpected(token.error());
        HttpApi::Headers headers{{"authorization", "Bearer " + *token}};
        co_return co_await api.json(std::move(method), std::move(target), std::move(body),
                                    std::move(headers));
    }

    // Declared first because dns_ and iam_ read their bases from it during construction.
    GoogleCloudSettings settings_;
    std::string email_;
    std::string token_uri_;
    // Shared ownership with EVP_PKEY_free as the deleter, so the key is released along with the
    // client.
    std::shared_ptr<EVP_PKEY> key_;
    HttpApi dns_;
    HttpApi iam_;
    // Guards the three members below, which const operations may change from several threads.
    mutable std::mutex mutex_;
    mutable std::string token_;
    mutable std::chrono::steady_clock::time_point token_expiry_;
    mutable std::map<std::string, std::string> zones_;
};

}  // namespace

std::shared_ptr<const ServiceApi> make_http_service(HttpServiceSettings settings) {
    // Copied before settings is moved into a client. The tests below still need the text
    // afterwards.
    const std::string kind = settings.kind;
    if (kind == "cloudflare")
        return std::make_shared<Cloudflare>(std::move(settings));
    if (kind == "digitalocean") {
        return std::make_shared<IdRecords>(
            std::move(settings), IdRecordService{"domain_records", "data", "PUT", true, true});
    }
    if (kind == "dnsimple") {
        return std::make_shared<IdRecords>(
            std::move(settings), IdRecordService{"data", "content", "PATCH", false, false});
    }
    if (kind == "bunny")
        return std::make_shared<Bunny>(std::move(settings));
    if (kind == "desec")
        return std::make_shared<Desec>(std::move(settings));
    if (kind == "porkbun")
        return std::make_shared<Porkbun>(std::move(settings));
    if (kind == "spaceship")
        return std::make_shared<Spaceship>(std::move(settings));
    // A kind that none of the tests above matches gets the OVH client, so a new kind needs its own
    // branch before this line. Route 53 and Google Cloud do not pass through here, as they have
    // factories of their own.
    return std::make_shared<Ovh>(std::move(settings));
}

ApiResult<std::shared_ptr<const ServiceApi>> make_googlecloud(GoogleCloudSettings settings) {
    // The key file's text comes from the configuration and is parsed with the same helper as
    // service answers. Problems with it show up here, when the client is built, and not at the
    // first record change.
    auto account = parse_json_answer(settings.service_account_json);
    if (!account || !account->is_object()) {
        return api_error(Kind::Parse, "the service account key is not a JSON object");
    }
    const std::string email = text_of(member(*account, "client_email"));
    const std::string pem = text_of(member(*account, "private_key"));
    std::string token_uri = text_of(member(*account, "token_uri"));
    // Most key files name their token address; this public default applies when the field is
    // missing or empty.
    if (token_uri.empty())
        token_uri = "https://oauth2.googleapis.com/token";
    if (email.empty() || pem.empty()) {
        return api_error(Kind::Parse, "the service account key lacks client_email or private_key");
    }
    // The memory BIO reads straight from pem without copying it, so pem must stay alive until the
    // key has been parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    // The assertion is always signed as RS256, so a key of another type, such as an elliptic curve
    // key, is turned down even if it parses.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        // The raw pointer is still owned here, so a parsed key of the wrong type has to be freed
        // by hand. On success the shared pointer below takes it over.
        if (key != nullptr)
            EVP_PKEY_free(key);
        return api_error(Kind::Parse,
                         "the service account's private key is not an RSA key in PEM form");
    }
    return std::make_shared<const GoogleCloud>(std::move(settings), email, token_uri,
                                               std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

std::shared_ptr<const ServiceApi> make_route53(Route53Settings settings) {
    return std::make_shared<const Route53>(std::move(settings));
}

}  // namespace tarvex::dns_providers
