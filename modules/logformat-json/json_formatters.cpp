#include "modules/logformat-json/json_formatters.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/container/small_vector.hpp>

#include "modules/logformat-json/json_writer.hpp"

namespace tarvex::logformat_json {

namespace obs = observability;

namespace {

// Bytes that grow without being cleared first: room is asked for at the most a JSON string
// can take, which is several times what it usually does.
class ScratchText {
  public:
    // Room for `n` more bytes at the end; commit() says how many were written.
    char* room(std::size_t n) {
        if (size_ + n > capacity_)
            grow(size_ + n);
        return data_.get() + size_;
    }
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
    void append(std::string_view text) {
        char* p = room(text.size());
        std::memcpy(p, text.data(), text.size());
        size_ += text.size();
    }
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }

  private:
    void grow(std::size_t needed) {
        const std::size_t capacity = std::max({needed, capacity_ * 2, std::size_t{2048}});
        std::unique_ptr<char[]> fresh(new char[capacity]);
        if (size_ > 0)
            std::memcpy(fresh.get(), data_.get(), size_);
        data_ = std::move(fresh);
        capacity_ = capacity;
    }
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Every member goes into one text as it arrives: its key as it stands and its value already
// written as JSON, so a record costs no allocation per field; the members are put in key
// order only when the line is written. The texts are the thread's, kept from record to record.
class JsonFieldCollector final : public obs::AccessLogFieldVisitor {
  public:
    explicit JsonFieldCollector(const std::vector<std::string>& allowed) : allowed_(allowed) {
        text_.clear();
    }

    void record_str(std::string_view name, std::string_view value) override {
        if (!wanted(name))
            return;
        Member& m = open(name);
        text_.commit(write_json_string(text_.room(json_string_bound(value.size())), value));
        close(m);
    }
    void record_u64(std::string_view name, std::uint64_t value) override {
        if (!wanted(name))
            return;
        Member& m = open(name);
        char* p = text_.room(24);
        text_.commit(std::to_chars(p, p + 24, value).ptr);
        close(m);
    }
    void record_f64(std::string_view name, double value) override {
        if (!wanted(name) || !std::isfinite(value))
            return;
        Member& m = open(name);
        std::string digits;
        append_json_float(digits, value);
        text_.append(digits);
        close(m);
    }
    void record_bool(std::string_view name, bool value) override {
        if (!wanted(name))
            return;
        Member& m = open(name);
        text_.append(value ? "true" : "false");
        close(m);
    }

    // "{...}": members in byte order of keys; of one key only the value given last.
    void append_to(std::string& out) {
        const std::string_view text = text_.view();
        auto key = [&](const Member& m) { return text.substr(m.key, m.key_size); };
        // Stable, so that among equal keys the one given last comes last. Most keys differ in
        // their first eight bytes, which compare as one number. A record has a few dozen
        // members: insertion sort, in place, beats a merge sort with its buffer.
        auto before = [&](const Member& a, const Member& b) {
            if (a.prefix != b.prefix)
                return a.prefix < b.prefix;
            return key(a) < key(b);
        };
        for (std::size_t i = 1; i < members_.size(); ++i) {
            if (!before(members_[i], members_[i - 1]))
                continue;
            const Member moving = members_[i];
            std::size_t j = i;
            do {
                members_[j] = members_[j - 1];
                --j;
            } while (j > 0 && before(moving, members_[j - 1]));
            members_[j] = moving;
        }
        std::size_t bound = 2;
        for (const Member& m : members_)
            bound += json_string_bound(m.key_size) + 2 + m.value_size;
        line_.clear();
        char* const start = line_.room(bound);
        char* p = start;
        *p++ = '{';
        bool first = true;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            const Member& m = members_[i];
            if (i + 1 < members_.size() && members_[i + 1].prefix == m.prefix &&
                key(members_[i + 1]) == key(m))
                continue;
            if (!first)
                *p++ = ',';
            first = false;
            p = write_json_string(p, key(m));
            *p++ = ':';
            std::memcpy(p, text.data() + m.value, m.value_size);
            p += m.value_size;
        }
        *p++ = '}';
        out.append(start, static_cast<std::size_t>(p - start));
    }

  private:
    struct Member {
        // The key's first eight bytes as a big-endian number, zeros after a shorter key: its
        // order is the keys' order wherever two prefixes differ.
        std::uint64_t prefix;
        std::uint32_t key;
        std::uint32_t key_size;
        std::uint32_t value;
        std::uint32_t value_size;
    };

    static std::uint64_t prefix_of(std::string_view name) {
        std::uint64_t prefix = 0;
        for (std::size_t i = 0; i < 8; ++i)
            prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
        return prefix;
    }

    Member& open(std::string_view name) {
        Member& m = members_.emplace_back();
        m.prefix = prefix_of(name);
        m.key = static_cast<std::uint32_t>(text_.size());
        m.key_size = static_cast<std::uint32_t>(name.size());
        text_.append(name);
        m.value = static_cast<std::uint32_t>(text_.size());
        return m;
    }
    void close(Member& m) { m.value_size = static_cast<std::uint32_t>(text_.size() - m.value); }

    bool wanted(std::string_view name) const {
        return allowed_.empty() ||
               std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
    }
    const std::vector<std::string>& allowed_;
    static thread_local ScratchText text_;
    static thread_local ScratchText line_;
    boost::container::small_vector<Member, 40> members_;
};

thread_local ScratchText JsonFieldCollector::text_;
thread_local ScratchText JsonFieldCollector::line_;

JsonScalar attribute_json(const obs::AttributeValue& value) {
    return std::visit(
        [](const auto& v) -> JsonScalar {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, obs::FixedText>) {
                return std::string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(v))
                    return JsonNull{};
                return v;
            } else {
                return v;
            }
        },
        value);
}

JsonScalar id_json(std::string_view id) {
    if (!obs::is_valid_utf8(id))
        return JsonNull{};
    return std::string(id);
}

}  // namespace

Result<void> JsonAccessLogFormatter::format(obs::LogFormatContext& context) const {
    const obs::HttpAccessLogEntry* record = context.access_log();
    if (record == nullptr)
        return {};
    std::vector<std::string> allowed = obs::log_field_names(context.options());
    JsonFieldCollector collector(allowed);
    record->visit(collector);
    std::string line;
    line.reserve(512);
    collector.append_to(line);
    context.output = std::move(line);
    return {};
}

Result<void> JsonApplicationLogFormatter::format(obs::LogFormatContext& context) const {
    const obs::LogEvent* record = context.log();
    if (record == nullptr)
        return {};
    JsonObjectBuilder attributes;
    for (const obs::Attribute& attribute : record->attributes)
        attributes.set(std::string(attribute.name), attribute_json(attribute.value));

    JsonObjectBuilder object;
    object.set_raw("attributes", attributes.finish());
    object.set("level", std::string(obs::log_level_text(record->level)));
    object.set("summary", std::string(record->summary.view()));
    object.set("target", std::string(record->target));
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (millis >= 0)
        object.set("timestamp", static_cast<std::uint64_t>(millis));
    else
        object.set("timestamp", JsonNull{});
    if (record->trace_context) {
        JsonObjectBuilder trace;
        trace.set("sampled", record->trace_context->sampled());
        trace.set("span_id", id_json(record->trace_context->span_id_view()));
        trace.set("trace_id", id_json(record->trace_context->trace_id_view()));
        object.set_raw("trace_context", trace.finish());
    } else {
        object.set("trace_context", JsonNull{});
    }
    context.output = object.finish();
    return {};
}

}  // namespace tarvex::logformat_json
