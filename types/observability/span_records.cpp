#include "types/observability/span_records.hpp"

#include <cstring>
#include <limits>

namespace tarvex::observability {

namespace {

enum class RecordType : std::uint8_t { Start = 1, End = 2, Step = 3 };
constexpr std::uint16_t kNoMetadata = 0xffff;

// Copies n bytes without a call for the short texts records mostly hold: two overlapping
// words cover every length from one word to two.
inline void copy_bytes(unsigned char* to, const void* from, std::size_t n) {
    const auto* f = static_cast<const unsigned char*>(from);
    if (n > 16) {
        std::memcpy(to, f, n);
    } else if (n >= 8) {
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, f, 8);
        std::memcpy(&tail, f + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, f, 4);
        std::memcpy(&tail, f + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            to[i] = f[i];
    }
}

struct Writer {
    unsigned char* p;
    void u8(std::uint8_t v) { *p++ = v; }
    void u16(std::uint16_t v) {
        std::memcpy(p, &v, 2);
        p += 2;
    }
    void u64(std::uint64_t v) {
        std::memcpy(p, &v, 8);
        p += 8;
    }
    void raw(const void* data, std::size_t n) {
        copy_bytes(p, data, n);
        p += n;
    }
    // Texts are at most kMaxText long (bound checks).
    void text(std::string_view t) {
        const auto n = static_cast<std::uint16_t>(t.size());
        std::memcpy(p, &n, 2);
        p += 2;
        raw(t.data(), t.size());
    }
    // The bytes of a text whose size went before, in a record's head.
    void bytes(std::string_view t) { raw(t.data(), t.size()); }
};

constexpr std::size_t kMaxText = 0xffff;

struct Reader {
    const unsigned char* p;
    std::uint8_t u8() { return *p++; }
    std::uint16_t u16() {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        p += 2;
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        p += 8;
        return v;
    }
    void raw(void* out, std::size_t n) {
        std::memcpy(out, p, n);
        p += n;
    }
    std::string_view text() {
        std::uint16_t n;
        std::memcpy(&n, p, 2);
        p += 2;
        std::string_view t(reinterpret_cast<const char*>(p), n);
        p += n;
        return t;
    }
};

template <typename W>
void put_optional_text(W& w, const std::optional<std::string>* text) {
    w.u8(text != nullptr && text->has_value() ? 1 : 0);
    if (text != nullptr && text->has_value())
        w.text(**text);
}

template <typename W>
void put_status(W& w, const std::optional<std::string_view>& status) {
    w.u8(status ? 1 : 0);
    if (status)
        w.text(*status);
}

// The attributes without their count.
template <typename W>
void put_attribute_list(W& w, std::span<const AttributeRef> attributes) {
    for (const AttributeRef& a : attributes) {
        w.text(a.name);
        w.u8(static_cast<std::uint8_t>(a.kind));
        switch (a.kind) {
            case AttributeRef::Kind::Fixed:
            case AttributeRef::Kind::Text:
                w.text(a.text);
                break;
            case AttributeRef::Kind::Bool:
                w.u8(a.integer != 0 ? 1 : 0);
                break;
            case AttributeRef::Kind::Int:
                w.u64(static_cast<std::uint64_t>(a.integer));
                break;
            case AttributeRef::Kind::Double: {
                std::uint64_t bits;
                std::memcpy(&bits, &a.number, 8);
                w.u64(bits);
                break;
            }
        }
    }
}

template <typename W>
void put_attributes(W& w, std::span<const AttributeRef> attributes) {
    w.u16(static_cast<std::uint16_t>(attributes.size()));
    put_attribute_list(w, attributes);
}

template <typename W>
void encode(W& w, const SpanStartRecord& r, std::uint16_t metadata) {
    w.u8(static_cast<std::uint8_t>(RecordType::Start));
    w.u64(r.time_unix_nano);
    w.text(r.key);
    w.text(r.name);
    w.u8(static_cast<std::uint8_t>(r.parent));
    if (r.parent == SpanParentKind::Local) {
        w.text(r.local_parent);
    } else if (r.parent == SpanParentKind::Remote) {
        w.text(r.remote.trace_id);
        w.text(r.remote.span_id);
        put_optional_text(w, r.remote.baggage);
        w.u8(!r.remote.sampled ? 0 : *r.remote.sampled ? 2 : 1);
    }
    const TraceContext* context =
        r.trace_context != nullptr && r.trace_context->has_value() ? &**r.trace_context : nullptr;
    w.u8(context != nullptr ? 1 : 0);
    if (context != nullptr) {
        w.raw(context->trace_id.data(), context->trace_id.size());
        w.raw(context->span_id.data(), context->span_id.size());
        w.u8(context->flags);
        put_optional_text(w, &context->baggage);
        put_optional_text(w, &context->tracestate);
    }
    w.u16(metadata);
    put_attributes(w, r.attributes);
    put_attributes(w, r.dynamic_attributes);
}

template <typename W>
void encode(W& w, const SpanEndRecord& r, std::uint16_t metadata) {
    w.u8(static_cast<std::uint8_t>(RecordType::End));
    w.u64(r.time_unix_nano);
    w.text(r.key);
    w.text(r.name);
    put_status(w, r.status);
    w.u16(metadata);
    put_attributes(w, r.attributes);
}

// A step record's fixed fields, written and read as one: a step's texts are short and most of
// its lists empty, so the fields cost a few stores rather than a call each. Its texts follow
// in this order, then its start and end attributes.
struct StepHead {
    std::uint8_t type;
    std::uint8_t inverse;
    std::uint8_t has_status;
    std::uint8_t unused;
    std::uint16_t metadata;
    std::uint16_t parent_size;
    std::uint16_t label_size;
    std::uint16_t stage_size;
    std::uint16_t name_size;
    std::uint16_t status_size;
    std::uint16_t start_count;
    std::uint16_t end_count;
    std::uint64_t start_unix_nano;
    std::uint64_t end_unix_nano;
};

template <typename W>
void encode(W& w, const SpanStepRecord& r, std::uint16_t metadata) {
    const StepHead head{static_cast<std::uint8_t>(RecordType::Step),
                        static_cast<std::uint8_t>(r.inverse ? 1 : 0),
                        static_cast<std::uint8_t>(r.status ? 1 : 0),
                        0,
                        metadata,
                        static_cast<std::uint16_t>(r.parent_key.size()),
                        static_cast<std::uint16_t>(r.label.size()),
                        static_cast<std::uint16_t>(r.stage.size()),
                        static_cast<std::uint16_t>(r.name.size()),
                        static_cast<std::uint16_t>(r.status ? r.status->size() : 0),
                        static_cast<std::uint16_t>(r.start_attributes.size()),
                        static_cast<std::uint16_t>(r.end_attributes.size()),
                        r.start_unix_nano,
                        r.end_unix_nano};
    std::memcpy(w.p, &head, sizeof head);
    w.p += sizeof head;
    w.bytes(r.parent_key);
    w.bytes(r.label);
    w.bytes(r.stage);
    w.bytes(r.name);
    if (r.status)
        w.bytes(*r.status);
    if (!r.start_attributes.empty())
        put_attribute_list(w, r.start_attributes);
    if (!r.end_attributes.empty())
        put_attribute_list(w, r.end_attributes);
}

// The most bytes a record can take (each text's length, its 2-byte size and a few bytes per
// field), or 0 when records cannot hold it: a start with links, a text or list too long.
struct Bound {
    std::size_t bytes = 0;
    bool ok = true;
    void text(std::string_view t) {
        bytes += t.size();
        ok = ok && t.size() <= kMaxText;
    }
    void list(std::span<const AttributeRef> attributes) {
        ok = ok && attributes.size() <= 0xffff;
        bytes += 2 + attributes.size() * 13;  // two sizes, a kind, a value of 8 bytes
        for (const AttributeRef& a : attributes) {
            text(a.name);
            text(a.text);
        }
    }
};

std::size_t bound(const SpanStartRecord& r) {
    if (r.links != nullptr && !r.links->empty())
        return 0;
    Bound b;
    b.bytes = 128;  // the fixed fields and every text's size, the trace context's ids
    b.text(r.key);
    b.text(r.name);
    b.text(r.local_parent);
    b.text(r.remote.trace_id);
    b.text(r.remote.span_id);
    if (r.remote.baggage != nullptr && *r.remote.baggage)
        b.text(**r.remote.baggage);
    if (r.trace_context != nullptr && *r.trace_context) {
        if ((*r.trace_context)->baggage)
            b.text(*(*r.trace_context)->baggage);
        if ((*r.trace_context)->tracestate)
            b.text(*(*r.trace_context)->tracestate);
    }
    b.list(r.attributes);
    b.list(r.dynamic_attributes);
    return b.ok ? b.bytes : 0;
}
std::size_t bound(const SpanEndRecord& r) {
    Bound b;
    b.bytes = 32;
    b.text(r.key);
    b.text(r.name);
    if (r.status)
        b.text(*r.status);
    b.list(r.attributes);
    return b.ok ? b.bytes : 0;
}
std::size_t bound(const SpanStepRecord& r) {
    Bound b;
    b.bytes = sizeof(StepHead);
    b.text(r.parent_key);
    b.text(r.label);
    b.text(r.stage);
    b.text(r.name);
    if (r.status)
        b.text(*r.status);
    b.list(r.start_attributes);
    b.list(r.end_attributes);
    return b.ok ? b.bytes : 0;
}

AttributeValue value_of(const AttributeRef& a) {
    switch (a.kind) {
        case AttributeRef::Kind::Fixed:
            return FixedText(a.text);
        case AttributeRef::Kind::Text:
            return std::string(a.text);
        case AttributeRef::Kind::Bool:
            return a.integer != 0;
        case AttributeRef::Kind::Int:
            return a.integer;
        case AttributeRef::Kind::Double:
            return a.number;
    }
    return FixedText();
}

std::vector<Attribute> attributes_of(std::span<const AttributeRef> list) {
    std::vector<Attribute> out;
    out.reserve(list.size());
    for (const AttributeRef& a : list)
        out.push_back({a.name, value_of(a)});
    return out;
}

SharedControlPlaneMetadata metadata_of(const SharedControlPlaneMetadata* metadata) {
    return metadata != nullptr ? *metadata : nullptr;
}

}  // namespace

SpanStartEvent to_event(const SpanStartRecord& r) {
    SpanStartEvent e;
    e.key = std::string(r.key);
    e.name = r.name;
    if (r.parent == SpanParentKind::Local) {
        e.parent = LocalParent{std::string(r.local_parent)};
    } else if (r.parent == SpanParentKind::Remote) {
        e.parent = RemoteParent{std::string(r.remote.trace_id), std::string(r.remote.span_id),
                                r.remote.baggage != nullptr ? *r.remote.baggage : std::nullopt,
                                r.remote.sampled};
    }
    if (r.trace_context != nullptr)
        e.trace_context = *r.trace_context;
    e.attributes = attributes_of(r.attributes);
    e.dynamic_attributes.reserve(r.dynamic_attributes.size());
    for (const AttributeRef& a : r.dynamic_attributes)
        e.dynamic_attributes.push_back({std::string(a.name), value_of(a)});
    if (r.links != nullptr)
        e.links = *r.links;
    e.control_plane = metadata_of(r.control_plane);
    e.time_unix_nano = r.time_unix_nano;
    return e;
}

SpanEndEvent to_event(const SpanEndRecord& r) {
    SpanEndEvent e;
    e.key = std::string(r.key);
    e.name = r.name;
    if (r.status)
        e.status = std::string(*r.status);
    e.attributes = attributes_of(r.attributes);
    e.control_plane = metadata_of(r.control_plane);
    e.time_unix_nano = r.time_unix_nano;
    return e;
}

CompletedSpanEvent to_event(const SpanStepRecord& r) {
    CompletedSpanEvent e;
    e.parent_key = std::make_shared<const std::string>(r.parent_key);
    e.label = r.label;
    e.stage = std::string(r.stage);
    e.inverse = r.inverse;
    e.name = r.name;
    e.start_attributes = attributes_of(r.start_attributes);
    if (r.status)
        e.status = std::string(*r.status);
    e.end_attributes = attributes_of(r.end_attributes);
    e.control_plane = metadata_of(r.control_plane);
    e.start_unix_nano = r.start_unix_nano;
    e.end_unix_nano = r.end_unix_nano;
    return e;
}

std::uint16_t SpanRecordBlock::keep(const SharedControlPlaneMetadata* metadata) {
    if (metadata == nullptr || *metadata == nullptr)
        return kNoMetadata;
    if (!kept_.empty() && kept_.back() == *metadata)
        return static_cast<std::uint16_t>(kept_.size() - 1);
    if (kept_.size() >= kNoMetadata)
        return kNoMetadata - 1;  // never reached: a block holds far fewer records
    kept_.push_back(*metadata);
    return static_cast<std::uint16_t>(kept_.size() - 1);
}

template <typename Record>
bool SpanRecordBlock::append_record(const Record& record) {
    const std::size_t most = bound(record);
    if (most == 0 || most > kCapacity - used_)
        return false;
    Writer w{bytes_ + used_};
    encode(w, record, keep(record.control_plane));
    used_ = static_cast<std::size_t>(w.p - bytes_);
    ++records_;
    return true;
}

bool SpanRecordBlock::append(const SpanStartRecord& record) {
    return append_record(record);
}
bool SpanRecordBlock::append(const SpanEndRecord& record) {
    return append_record(record);
}
bool SpanRecordBlock::append(const SpanStepRecord& record) {
    return append_record(record);
}

void SpanRecordBlock::clear() {
    used_ = 0;
    records_ = 0;
    kept_.clear();
}

namespace {

// A thread's spare blocks, the one given back last on top: it is the warmest.
constexpr std::size_t kMaxSpareBlocks = 8;
thread_local bool spare_blocks_gone = false;  // set once the thread's spare blocks are freed
struct SpareBlocks {
    std::vector<SpanRecordBlock*> blocks;
    ~SpareBlocks() {
        spare_blocks_gone = true;
        for (SpanRecordBlock* block : blocks)
            delete block;
    }
};
thread_local SpareBlocks spare_blocks;

struct BlockGiveBack {
    const void* owner;
    void operator()(const SpanRecordBlock* block) const {
        auto* mutable_block = const_cast<SpanRecordBlock*>(block);
        if (owner == &spare_blocks && !spare_blocks_gone &&
            spare_blocks.blocks.size() < kMaxSpareBlocks) {
            mutable_block->clear();
            spare_blocks.blocks.push_back(mutable_block);
            return;
        }
        delete mutable_block;
    }
};

}  // namespace

std::unique_ptr<SpanRecordBlock> take_span_block() {
    if (!spare_blocks_gone && !spare_blocks.blocks.empty()) {
        SpanRecordBlock* block = spare_blocks.blocks.back();
        spare_blocks.blocks.pop_back();
        return std::unique_ptr<SpanRecordBlock>(block);
    }
    // Default-initialised: its bytes are written before they are read.
    return std::unique_ptr<SpanRecordBlock>(new SpanRecordBlock);
}

std::shared_ptr<const SpanRecordBlock> share_span_block(std::unique_ptr<SpanRecordBlock> block) {
    return std::shared_ptr<const SpanRecordBlock>(block.release(), BlockGiveBack{&spare_blocks});
}

namespace {

// An attribute's value as written after its name.
AttributeValue read_value(Reader& r) {
    switch (static_cast<AttributeRef::Kind>(r.u8())) {
        case AttributeRef::Kind::Fixed:
        case AttributeRef::Kind::Text:
            // Both kinds of text are written alike by every consumer.
            return FixedText(r.text());
        case AttributeRef::Kind::Bool:
            return r.u8() != 0;
        case AttributeRef::Kind::Int:
            return static_cast<std::int64_t>(r.u64());
        case AttributeRef::Kind::Double: {
            const std::uint64_t bits = r.u64();
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
    }
    return FixedText{};
}

void read_attribute_list(Reader& r, std::uint16_t n, std::vector<Attribute>& out) {
    out.resize(n);
    for (std::uint16_t i = 0; i < n; ++i) {
        Attribute& a = out[i];
        a.name = r.text();
        a.value = read_value(r);
    }
}

void read_attributes(Reader& r, std::vector<Attribute>& out) {
    read_attribute_list(r, r.u16(), out);
}

void read_dynamic_attributes(Reader& r, std::vector<DynamicAttribute>& out) {
    const std::uint16_t n = r.u16();
    out.resize(n);
    for (std::uint16_t i = 0; i < n; ++i) {
        DynamicAttribute& a = out[i];
        a.name.assign(r.text());  // keeps the string's room from record to record
        a.value = read_value(r);
    }
}

void read_optional_text(Reader& r, std::optional<std::string>& out) {
    if (r.u8() != 0)
        out.emplace(r.text());
    else
        out.reset();
}

void read_status(Reader& r, std::optional<std::string>& out) {
    read_optional_text(r, out);
}

// The block owns the metadata; the event's pointer does not count a reference.
SharedControlPlaneMetadata borrowed_metadata(const SpanRecordBlock& block, std::uint16_t index) {
    if (index == kNoMetadata)
        return nullptr;
    const SharedControlPlaneMetadata& kept = block.control_plane(index);
    return SharedControlPlaneMetadata(SharedControlPlaneMetadata(), kept.get());
}

}  // namespace

void SpanRecordReader::read(const SpanRecordBlock& block, Visitor& visitor) {
    Reader r{block.data()};
    for (std::size_t i = 0; i < block.records(); ++i) {
        switch (static_cast<RecordType>(r.u8())) {
            case RecordType::Start: {
                SpanStartEvent& e = start_;
                e.time_unix_nano = r.u64();
                e.key.assign(r.text());
                e.name = FixedText(r.text());
                switch (static_cast<SpanParentKind>(r.u8())) {
                    case SpanParentKind::None:
                        e.parent = NoParent{};
                        break;
                    case SpanParentKind::Local: {
                        auto* local = std::get_if<LocalParent>(&e.parent);
                        if (local == nullptr)
                            local = &e.parent.emplace<LocalParent>();
                        local->key.assign(r.text());
                        break;
                    }
                    case SpanParentKind::Remote: {
                        auto* remote = std::get_if<RemoteParent>(&e.parent);
                        if (remote == nullptr)
                            remote = &e.parent.emplace<RemoteParent>();
                        remote->trace_id.assign(r.text());
                        remote->span_id.assign(r.text());
                        read_optional_text(r, remote->baggage);
                        const std::uint8_t sampled = r.u8();
                        remote->sampled =
                            sampled == 0 ? std::nullopt : std::optional<bool>(sampled == 2);
                        break;
                    }
                }
                if (r.u8() != 0) {
                    TraceContext& context =
                        e.trace_context ? *e.trace_context : e.trace_context.emplace();
                    r.raw(context.trace_id.data(), context.trace_id.size());
                    r.raw(context.span_id.data(), context.span_id.size());
                    context.flags = r.u8();
                    read_optional_text(r, context.baggage);
                    read_optional_text(r, context.tracestate);
                } else {
                    e.trace_context.reset();
                }
                e.control_plane = borrowed_metadata(block, r.u16());
                read_attributes(r, e.attributes);
                read_dynamic_attributes(r, e.dynamic_attributes);
                e.links.clear();
                visitor.start(e);
                break;
            }
            case RecordType::End: {
                SpanEndEvent& e = end_;
                e.time_unix_nano = r.u64();
                e.key.assign(r.text());
                e.name = FixedText(r.text());
                read_status(r, e.status);
                e.control_plane = borrowed_metadata(block, r.u16());
                read_attributes(r, e.attributes);
                visitor.end(e);
                break;
            }
            case RecordType::Step: {
                CompletedSpanEvent& e = completed_;
                StepHead head;
                std::memcpy(&head, r.p - 1, sizeof head);  // its type byte included
                r.p += sizeof head - 1;
                auto text = [&r](std::uint16_t size) {
                    std::string_view t(reinterpret_cast<const char*>(r.p), size);
                    r.p += size;
                    return t;
                };
                const std::string_view parent = text(head.parent_size);
                // Steps of one pipeline follow each other: they share one key object, which
                // lets the consumer look their parent up once.
                if (!parent_key_ || *parent_key_ != parent)
                    parent_key_ = std::make_shared<std::string>(parent);
                e.parent_key = parent_key_;
                e.label = text(head.label_size);
                e.stage.assign(text(head.stage_size));
                e.inverse = head.inverse != 0;
                e.name = text(head.name_size);
                if (head.has_status != 0)
                    e.status.emplace(text(head.status_size));
                else
                    e.status.reset();
                read_attribute_list(r, head.start_count, e.start_attributes);
                read_attribute_list(r, head.end_count, e.end_attributes);
                e.control_plane = borrowed_metadata(block, head.metadata);
                e.start_unix_nano = head.start_unix_nano;
                e.end_unix_nano = head.end_unix_nano;
                e.later_steps.clear();
                visitor.completed(e);
                break;
            }
            default:
                return;  // never written
        }
    }
    // Nothing of the block is referred to once the reading is done.
    start_.control_plane = nullptr;
    end_.control_plane = nullptr;
    completed_.control_plane = nullptr;
}

}  // namespace tarvex::observability
