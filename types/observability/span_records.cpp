/*
 * Packs span starts, ends and pipeline steps into a fixed block of bytes and turns them back into
 * events. An append writes head, texts and attributes behind the used bytes and moves the used
 * mark once the whole record is in; a false return leaves the block's content as it was. Steps of
 * one pipeline share a Group record in the block, which the reader remembers while it walks the
 * steps after it. A filled block is shared read-only, and the release by its last holder clears it
 * for reuse on the thread that shared it, or frees it.
 */
#include "types/observability/span_records.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/prefetch.hpp"
#include "types/http/short_copy.hpp"
#include "types/observability/span_record_layout.hpp"

namespace tarvex::observability {

namespace {

using namespace span_layout;

// Copies n bytes without a call for the short texts records mostly hold: two overlapping
// words cover every length from one word to two. Span and attribute names are often of 17 to 32
// bytes, which two 16-byte words cover.
inline void copy_bytes(unsigned char* to, const void* from, std::size_t n) {
    http::copy_text(reinterpret_cast<char*>(to), static_cast<const char*>(from), n);
}

// Writes a record into the room left in a block. Each part is checked to fit before it is
// written, so that one pass both measures and writes: a record that does not fit stops midway,
// and what it wrote past the block's used bytes is never read.
struct Writer {
    // The next byte to write. Records and their texts follow each other without padding, so it may
    // stand at any alignment.
    unsigned char* p;
    unsigned char* end;
    // Callers measure each part before p moves, so p does not pass end and the difference can be
    // taken as unsigned.
    std::size_t room() const { return static_cast<std::size_t>(end - p); }
    template <typename T>
    void put(const T& value) {
        // Neither put nor bytes checks the room: that is the caller's part. memcpy is needed
        // because p may not be aligned for T.
        std::memcpy(p, &value, sizeof value);
        p += sizeof value;
    }
    void bytes(std::string_view t) {
        copy_bytes(p, t.data(), t.size());
        p += t.size();
    }
};

// Texts are at most this long: their sizes are 16-bit. A block holds no more, so a part that fits
// in what is left of one has sizes of 16 bits: the fit is the one check.
constexpr std::size_t kMaxText = 0xffff;
static_assert(SpanRecordBlock::kCapacity <= kMaxText);

// Separates the two kinds whose value is a text of its own length from those whose value takes 8
// bytes. put_attribute and append_attribute_run both size values by it, so what one measures the
// other writes.
bool is_text(AttributeRef::Kind kind) {
    return kind == AttributeRef::Kind::Fixed || kind == AttributeRef::Kind::Text;
}

// False when the attribute does not fit or a text is too long. Not for runs.
[[gnu::always_inline]] inline bool put_attribute(Writer& w, const AttributeRef& a) {
    // An attribute named "port" takes 6 + 4 + 8 = 18 bytes with an integer and 6 + 4 + 3 = 13 with
    // the text "abc". The test comes before the first store, so the casts to 16 bits below lose
    // nothing.
    const bool text = is_text(a.kind);
    const std::size_t value_size = text ? a.text.size() : 8;
    if (sizeof(AttributeHead) + a.name.size() + value_size > w.room())
        return false;
    w.put(AttributeHead{static_cast<std::uint8_t>(a.kind), 0,
                        static_cast<std::uint16_t>(a.name.size()),
                        static_cast<std::uint16_t>(value_size)});
    w.bytes(a.name);
    if (text) {
        w.bytes(a.text);
    } else {
        // Flags and integers travel as the 64 bits of `integer`: -1 is written as all ones, and
        // the reader's cast gives -1 again. A double's own bit pattern takes their place, and the
        // reader copies it back without converting the number.
        std::uint64_t bits = static_cast<std::uint64_t>(a.integer);
        if (a.kind == AttributeRef::Kind::Double)
            std::memcpy(&bits, &a.number, 8);
        w.put(bits);
    }
    return true;
}

// False when an attribute does not fit or a text is too long, and for a run: these lists are
// counted by their size. Inlined into each record's writer, which keeps its place in a register
// rather than passing it in memory: most lists hold one or two attributes.
[[gnu::always_inline]] inline bool put_attributes(Writer& w,
                                                  std::span<const AttributeRef> attributes) {
    for (const AttributeRef& a : attributes) {
        if (a.kind == AttributeRef::Kind::Run || !put_attribute(w, a))
            return false;
    }
    return true;
}

// The same for a list that may hold runs, copied as they are; `count` is then the number of
// attributes written.
bool put_attribute_list(Writer& w, std::span<const AttributeRef> attributes, std::size_t& count) {
    std::size_t n = 0;
    for (const AttributeRef& a : attributes) {
        // A run already holds attributes in the block's layout, so one copy takes them all. Its
        // `integer` has to be the number of attributes in those bytes: the reader steps through
        // the list by count and has no other sign of where it ends.
        if (a.kind == AttributeRef::Kind::Run) {
            if (a.text.size() > w.room())
                return false;
            w.bytes(a.text);
            n += static_cast<std::size_t>(a.integer);
        } else {
            if (!put_attribute(w, a))
                return false;
            ++n;
        }
    }
    count = n;
    return true;
}

// The ids have a fixed length, so the head stores no size for them, just the kContext bit that
// says whether they are there.
constexpr std::size_t kContextIds = sizeof(TraceContext::trace_id) + sizeof(TraceContext::span_id);

// Whether a head and texts of these sizes fit in `room`, which makes each text's size 16 bits.
template <typename... Sizes>
bool fits(std::size_t room, std::size_t head, Sizes... sizes) {
    // The sum is taken before any size is narrowed: a text of 70000 bytes makes the record too
    // large here, where a cast alone would turn its size into 4464. At least one text size must be
    // passed, as this fold has no value for an empty pack.
    return head + (sizes + ...) <= room;
}

// A list's count needs no check of its own either: each attribute takes at least a head, so a
// list of more than 0xffff never fits.
static_assert(SpanRecordBlock::kCapacity / sizeof(AttributeHead) <= 0xffff);

// Writes key, name, the parent's texts, the baggage and tracestate that are present, the context's
// ids and both attribute lists behind the head. The Start case of SpanRecordReader::read takes
// them in this same order, so the two have to change together.
bool encode(Writer& w, const SpanStartRecord& r, std::uint16_t metadata) {
    const std::string_view none;
    const bool local = r.parent == SpanParentKind::Local;
    const bool remote = r.parent == SpanParentKind::Remote;
    // A parent text that does not apply becomes an empty view, so one size check and one sequence
    // of writes serve all three kinds of parent. The head's `parent` byte tells the reader whether
    // this text is a local key or a remote trace id.
    const std::string_view parent = local ? r.local_parent : remote ? r.remote.trace_id : none;
    const std::string_view parent_span = remote ? r.remote.span_id : none;
    // The tests guard one another from left to right: the pointer may be null, and the optional it
    // points to may be empty.
    const std::string* remote_baggage =
        remote && r.remote.baggage != nullptr && r.remote.baggage->has_value() ? &**r.remote.baggage
                                                                               : nullptr;
    const TraceContext* context =
        r.trace_context != nullptr && r.trace_context->has_value() ? &**r.trace_context : nullptr;
    const std::string* baggage =
        context != nullptr && context->baggage ? &*context->baggage : nullptr;
    const std::string* tracestate =
        context != nullptr && context->tracestate ? &*context->tracestate : nullptr;
    // An absent text and an empty one both measure 0; the bits in `present` keep them apart for
    // the reader.
    auto size = [](const std::string* t) { return t != nullptr ? t->size() : 0; };
    const std::size_t remote_baggage_size = size(remote_baggage);
    const std::size_t baggage_size = size(baggage);
    const std::size_t tracestate_size = size(tracestate);
    if (!fits(w.room(), sizeof(StartHead) + (context != nullptr ? kContextIds : 0), r.key.size(),
              r.name.size(), parent.size(), parent_span.size(), remote_baggage_size, baggage_size,
              tracestate_size))
        return false;
    // A remote parent with baggage, together with a context that has a tracestate but no baggage,
    // gives `present` 1 + 2 + 8 = 11. A `sampled` that holds false becomes 1, distinct from the 0
    // of one that holds nothing.
    const StartHead head{
        static_cast<std::uint8_t>(RecordType::Start),
        static_cast<std::uint8_t>(r.parent),
        static_cast<std::uint8_t>((remote_baggage != nullptr ? kRemoteBaggage : 0) |
                                  (context != nullptr ? kContext : 0) |
                                  (baggage != nullptr ? kContextBaggage : 0) |
                                  (tracestate != nullptr ? kContextTracestate : 0)),
        static_cast<std::uint8_t>(!remote || !r.remote.sampled ? 0
                                  : *r.remote.sampled          ? 2
                                                               : 1),
        metadata,
        static_cast<std::uint16_t>(r.key.size()),
        static_cast<std::uint16_t>(r.name.size()),
        static_cast<std::uint16_t>(parent.size()),
        static_cast<std::uint16_t>(parent_span.size()),
        static_cast<std::uint16_t>(remote_baggage_size),
        static_cast<std::uint16_t>(baggage_size),
        static_cast<std::uint16_t>(tracestate_size),
        static_cast<std::uint16_t>(r.attributes.size()),
        static_cast<std::uint16_t>(r.dynamic_attributes.size()),
        context != nullptr ? context->flags : std::uint8_t{0},
        {},
        r.time_unix_nano};
    // Remembered because the count of dynamic attributes may have to be corrected once they are
    // written.
    unsigned char* const head_at = w.p;
    w.put(head);
    w.bytes(r.key);
    w.bytes(r.name);
    w.bytes(parent);
    w.bytes(parent_span);
    if (remote_baggage != nullptr)
        w.bytes(*remote_baggage);
    if (baggage != nullptr)
        w.bytes(*baggage);
    if (tracestate != nullptr)
        w.bytes(*tracestate);
    if (context != nullptr) {
        std::memcpy(w.p, context->trace_id.data(), context->trace_id.size());
        std::memcpy(w.p + context->trace_id.size(), context->span_id.data(),
                    context->span_id.size());
        w.p += kContextIds;
    }
    // Two plain attributes and a run of three are three entries but five attributes: the head says
    // 3 at first and is then set to 5. A run's count is given by its maker rather than by the
    // length of a span, so the total gets its own 16-bit check.
    std::size_t dynamic = 0;
    if (!put_attributes(w, r.attributes) || !put_attribute_list(w, r.dynamic_attributes, dynamic) ||
        dynamic > 0xffff)
        return false;
    if (dynamic != r.dynamic_attributes.size()) {
        // Its runs held other than one attribute each: the head counts what was written.
        const auto dynamic_count = static_cast<std::uint16_t>(dynamic);
        // Only the two bytes of this field are replaced, through memcpy, as the head may lie
        // unaligned in the block.
        std::memcpy(head_at + offsetof(StartHead, dynamic_count), &dynamic_count,
                    sizeof dynamic_count);
    }
    return true;
}

bool encode(Writer& w, const SpanEndRecord& r, std::uint16_t metadata) {
    // No status and an empty status both write no bytes here; has_status is 0 for the first and 1
    // for the second, so the reader can restore either.
    const std::string_view status = r.status ? *r.status : std::string_view();
    if (!fits(w.room(), sizeof(EndHead), r.key.size(), r.name.size(), status.size()))
        return false;
    const EndHead head{static_cast<std::uint8_t>(RecordType::End),
                       static_cast<std::uint8_t>(r.status ? 1 : 0),
                       metadata,
                       static_cast<std::uint16_t>(r.key.size()),
                       static_cast<std::uint16_t>(r.name.size()),
                       static_cast<std::uint16_t>(status.size()),
                       static_cast<std::uint16_t>(r.attributes.size()),
                       {},
                       r.time_unix_nano};
    w.put(head);
    w.bytes(r.key);
    w.bytes(r.name);
    w.bytes(status);
    // The head and texts may already be in memory when an attribute does not fit. That has no
    // effect, since append_record then leaves the used mark where it was.
    return put_attributes(w, r.attributes);
}

// The general form of a step: each record repeats the parent's key and the label, and it has room
// for a name and start attributes, which a GroupStep lacks.
bool encode(Writer& w, const SpanStepRecord& r, std::uint16_t metadata) {
    const std::string_view status = r.status ? *r.status : std::string_view();
    if (!fits(w.room(), sizeof(StepHead), r.parent_key.size(), r.label.size(), r.stage.size(),
              r.name.size(), status.size()))
        return false;
    const StepHead head{static_cast<std::uint8_t>(RecordType::Step),
                        static_cast<std::uint8_t>(r.inverse ? 1 : 0),
                        static_cast<std::uint8_t>(r.status ? 1 : 0),
                        0,
                        metadata,
                        static_cast<std::uint16_t>(r.parent_key.size()),
                        static_cast<std::uint16_t>(r.label.size()),
                        static_cast<std::uint16_t>(r.stage.size()),
                        static_cast<std::uint16_t>(r.name.size()),
                        static_cast<std::uint16_t>(status.size()),
                        static_cast<std::uint16_t>(r.start_attributes.size()),
                        static_cast<std::uint16_t>(r.end_attributes.size()),
                        r.start_unix_nano,
                        r.end_unix_nano};
    w.put(head);
    w.bytes(r.parent_key);
    w.bytes(r.label);
    w.bytes(r.stage);
    w.bytes(r.name);
    w.bytes(status);
    // The two lists lie back to back with nothing between them, so start_count is what tells the
    // reader where the second begins. An empty list would pass put_attributes as well; the tests
    // just skip it.
    return (r.start_attributes.empty() || put_attributes(w, r.start_attributes)) &&
           (r.end_attributes.empty() || put_attributes(w, r.end_attributes));
}

// A step from its group and its own parts, in the layout of encode(SpanStepRecord): the head and
// the texts are checked to fit at once, then the attributes as they are written.
bool encode_step(Writer& w, const SpanStepGroup& g, const SpanStepParts& s,
                 std::uint16_t metadata) {
    // Neither the group nor the step's parts carry a name or start attributes, so the head gets 0
    // for both. The reader's Step case can then take this record like any other step.
    const std::size_t status_size = s.status != nullptr ? s.status->size() : 0;
    if (!fits(w.room(), sizeof(StepHead), g.parent_key.size(), g.label.size(), s.stage.size(),
              status_size))
        return false;
    const StepHead head{static_cast<std::uint8_t>(RecordType::Step),
                        static_cast<std::uint8_t>(s.inverse ? 1 : 0),
                        static_cast<std::uint8_t>(s.status != nullptr ? 1 : 0),
                        0,
                        metadata,
                        static_cast<std::uint16_t>(g.parent_key.size()),
                        static_cast<std::uint16_t>(g.label.size()),
                        static_cast<std::uint16_t>(s.stage.size()),
                        0,
                        static_cast<std::uint16_t>(status_size),
                        0,
                        static_cast<std::uint16_t>(s.end_attributes.size()),
                        s.start_unix_nano,
                        s.end_unix_nano};
    w.put(head);
    w.bytes(g.parent_key);
    w.bytes(g.label);
    w.bytes(s.stage);
    if (s.status != nullptr)
        w.bytes(*s.status);
    return s.end_attributes.empty() || put_attributes(w, s.end_attributes);
}

// The steps after this record carry no parent key, label or metadata index, so it has to stand
// before them in the same block. The index counts into this block's own metadata list and means
// nothing in another.
bool encode_group(Writer& w, const SpanStepGroup& g, std::uint16_t metadata) {
    if (!fits(w.room(), sizeof(GroupHead), g.parent_key.size(), g.label.size()))
        return false;
    w.put(GroupHead{static_cast<std::uint8_t>(RecordType::Group), 0, metadata,
                    static_cast<std::uint16_t>(g.parent_key.size()),
                    static_cast<std::uint16_t>(g.label.size())});
    w.bytes(g.parent_key);
    w.bytes(g.label);
    return true;
}

// A step of the group written last: its own parts only.
bool encode_group_step(Writer& w, const SpanStepParts& s) {
    const std::size_t status_size = s.status != nullptr ? s.status->size() : 0;
    if (!fits(w.room(), sizeof(GroupStepHead), s.stage.size(), status_size))
        return false;
    // With a parent key of 10 bytes and a label of 4, a step takes 24 bytes plus its stage here,
    // against 40 + 14 plus its stage as a Step record. A failed inverse step has the flags 1 | 2 =
    // 3, and the status bit is set for an empty status too.
    w.put(GroupStepHead{static_cast<std::uint8_t>(RecordType::GroupStep),
                        static_cast<std::uint8_t>((s.inverse ? kStepInverse : 0) |
                                                  (s.status != nullptr ? kStepStatus : 0)),
                        static_cast<std::uint16_t>(s.stage.size()),
                        static_cast<std::uint16_t>(status_size),
                        static_cast<std::uint16_t>(s.end_attributes.size()),
                        s.start_unix_nano,
                        s.end_unix_nano});
    w.bytes(s.stage);
    if (s.status != nullptr)
        w.bytes(*s.status);
    return s.end_attributes.empty() || put_attributes(w, s.end_attributes);
}

bool takes(const SpanStartRecord& r) {
    // StartHead has no field for links, so a start that has some is refused before a byte is
    // written. The caller sees the same false as for a full block, and a fresh block would refuse
    // the record again.
    return r.links == nullptr || r.links->empty();
}
bool takes(const SpanEndRecord&) {
    return true;
}
bool takes(const SpanStepRecord&) {
    return true;
}

// A fixed text is wrapped without making a std::string, while a Text is copied, since its bytes
// need not outlive the record.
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
        case AttributeRef::Kind::Run:
            break;  // taken apart by the callers
    }
    return FixedText();
}

// Calls add(name, value) for each attribute of a run, its texts as owned texts: the run's bytes
// are not of static storage.
template <typename Add>
void expand_run(const AttributeRef& run, Add add) {
    // Reader checks no bounds, and the loop goes by run.integer alone, so the count must match the
    // bytes, as it does when it is the number of attributes given to append_attribute_run.
    Reader r{reinterpret_cast<const unsigned char*>(run.text.data())};
    for (std::int64_t i = 0; i < run.integer; ++i) {
        const auto head = r.get<AttributeHead>();
        const std::string_view name = r.text(head.name_size);
        switch (static_cast<AttributeRef::Kind>(head.kind)) {
            case AttributeRef::Kind::Fixed:
            case AttributeRef::Kind::Text:
                add(name, AttributeValue(std::string(r.text(head.value_size))));
                break;
            case AttributeRef::Kind::Bool:
                add(name, AttributeValue(r.get<std::uint64_t>() != 0));
                break;
            case AttributeRef::Kind::Int:
                add(name, AttributeValue(static_cast<std::int64_t>(r.get<std::uint64_t>())));
                break;
            case AttributeRef::Kind::Double: {
                const auto bits = r.get<std::uint64_t>();
                double d;
                std::memcpy(&d, &bits, 8);
                add(name, AttributeValue(d));
                break;
            }
            case AttributeRef::Kind::Run:
                return;  // never written into a run
        }
    }
}

// Lists of names with static storage: they hold no runs.
std::vector<Attribute> attributes_of(std::span<const AttributeRef> list) {
    // Without runs each reference yields exactly one attribute, so the reserved size is also the
    // final one.
    std::vector<Attribute> out;
    out.reserve(list.size());
    for (const AttributeRef& a : list)
        out.push_back({a.name, value_of(a)});
    return out;
}

// Copying the pointer counts a reference, so an event made by to_event keeps its metadata alive by
// itself, unlike the events that SpanRecordReader hands out.
SharedControlPlaneMetadata metadata_of(const SharedControlPlaneMetadata* metadata) {
    return metadata != nullptr ? *metadata : nullptr;
}

}  // namespace

// Makes the event straight from the record, without a block: remote ids and dynamic names become
// owned strings and the metadata is counted. Links are copied too, so this also serves the starts
// that a block refuses.
SpanStartEvent to_event(const SpanStartRecord& r) {
    SpanStartEvent e;
    e.key = r.key;
    e.name = r.name;
    if (r.parent == SpanParentKind::Local) {
        e.parent = LocalParent{r.local_parent};
    } else if (r.parent == SpanParentKind::Remote) {
        e.parent = RemoteParent{std::string(r.remote.trace_id), std::string(r.remote.span_id),
                                r.remote.baggage != nullptr ? *r.remote.baggage : std::nullopt,
                                r.remote.sampled};
    }
    if (r.trace_context != nullptr)
        e.trace_context = *r.trace_context;
    e.attributes = attributes_of(r.attributes);
    e.dynamic_attributes.reserve(r.dynamic_attributes.size());
    // A run turns into as many entries as it holds, so the reserved size is just a first estimate:
    // one plain attribute and a run of four reserve 2 and end as 5.
    for (const AttributeRef& a : r.dynamic_attributes) {
        if (a.kind == AttributeRef::Kind::Run) {
            expand_run(a, [&e](std::string_view name, AttributeValue value) {
                e.dynamic_attributes.push_back({std::string(name), std::move(value)});
            });
        } else {
            e.dynamic_attributes.push_back({std::string(a.name), value_of(a)});
        }
    }
    if (r.links != nullptr)
        e.links = *r.links;
    e.control_plane = metadata_of(r.control_plane);
    e.time_unix_nano = r.time_unix_nano;
    return e;
}

SpanEndEvent to_event(const SpanEndRecord& r) {
    SpanEndEvent e;
    e.key = r.key;
    e.name = r.name;
    if (r.status)
        e.status = std::string(*r.status);
    e.attributes = attributes_of(r.attributes);
    e.control_plane = metadata_of(r.control_plane);
    e.time_unix_nano = r.time_unix_nano;
    return e;
}

// The stage and the status become owned strings. A record describes a single step, so later_steps
// stays as constructed.
CompletedSpanEvent to_event(const SpanStepRecord& r) {
    CompletedSpanEvent e;
    e.parent_key = r.parent_key;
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

namespace {

// Metadata that differs from the last kept, added to the block's.
[[gnu::noinline]] std::uint16_t keep_new(std::vector<SharedControlPlaneMetadata>& kept,
                                         const SharedControlPlaneMetadata& metadata) {
    if (kept.size() >= kNoMetadata)
        return kNoMetadata - 1;  // never reached: a block holds far fewer records
    kept.push_back(metadata);
    return static_cast<std::uint16_t>(kept.size() - 1);
}

// SpanRecordBlock::keep. Most records have no metadata, or that of the record before: found
// without a call.
[[gnu::always_inline]] inline std::uint16_t keep_metadata(
    std::vector<SharedControlPlaneMetadata>& kept, const SharedControlPlaneMetadata* metadata) {
    // Objects are compared by address, and with the last entry alone: records with the metadata A,
    // A, B, A get the indexes 0, 0, 1, 2. A return to earlier metadata costs one more entry
    // instead of a search. The kept pointer holds its object alive, so an equal address cannot
    // belong to a newer object. A null pointer and a pointer to an empty one both count as no
    // metadata.
    const ControlPlaneMetadata* object = metadata != nullptr ? metadata->get() : nullptr;
    if (object == nullptr)
        return kNoMetadata;
    if (!kept.empty() && kept.back().get() == object)
        return static_cast<std::uint16_t>(kept.size() - 1);
    return keep_new(kept, *metadata);
}

}  // namespace

std::uint16_t SpanRecordBlock::keep(const SharedControlPlaneMetadata* metadata) {
    return keep_metadata(kept_, metadata);
}

// The path shared by starts, ends and single steps. It leaves group_ alone: the reader holds a
// group's parts across other records, so a start written between two steps of a group does not
// force the group's parts to be written again.
template <typename Record>
bool SpanRecordBlock::append_record(const Record& record) {
    if (!takes(record))
        return false;
    // keep_metadata adds at most one entry, so comparing sizes is enough to know whether a failed
    // record has one to take back. Left in place, it would hold a reference that no record uses.
    const std::size_t kept = kept_.size();
    Writer w{bytes_ + used_, bytes_ + kCapacity};
    if (!encode(w, record, keep_metadata(kept_, record.control_plane))) {
        if (kept_.size() != kept)
            kept_.pop_back();
        return false;
    }
    // Here the record becomes part of the block: readers stop at the used bytes, so whatever lies
    // beyond them does not exist for them.
    used_ = static_cast<std::size_t>(w.p - bytes_);
    ++records_;
    ask_ahead();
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
bool SpanRecordBlock::append(const SpanStepGroup& group, const SpanStepParts& step) {
    return append(group, std::span<const SpanStepParts>(&step, 1));
}

// Appends the steps all together or not at all. The first two steps of group 7 in a block are
// written as Group, GroupStep, GroupStep; a third one appended next adds just its GroupStep.
// Should one of several not fit, those before it are dropped as well, and the caller can offer the
// whole span to another block.
bool SpanRecordBlock::append(const SpanStepGroup& group, std::span<const SpanStepParts> steps) {
    if (steps.empty())
        return true;  // not even the group's parts
    // One pass writes and checks each part as it goes, as for one step: what a step that does
    // not fit wrote past the used bytes is never read, so nothing of the steps is then written.
    Writer w{bytes_ + used_, bytes_ + kCapacity};
    const std::size_t kept = kept_.size();
    // Id 0 stands for no group and is excluded by name, because a cleared block has group_ 0 too
    // and would otherwise seem to hold the group's parts already.
    const bool same_group = group.id != 0 && group.id == group_;
    // The group's parts go in once per block, before its first steps there, and again when
    // another group's steps came between; steps without a group id hold them each.
    bool written = true;
    std::uint16_t metadata = kNoMetadata;
    if (!same_group) {
        // Skipped for the same group, whose Group record already carries the index. Steps without
        // a group id need it in each of their records.
        metadata = keep_metadata(kept_, group.control_plane);
        if (group.id != 0)
            written = encode_group(w, group, metadata);
    }
    for (std::size_t i = 0; written && i < steps.size(); ++i)
        written = group.id != 0 ? encode_group_step(w, steps[i])
                                : encode_step(w, group, steps[i], metadata);
    if (!written) {
        // Drops the metadata entry that this call added; an entry reused from an earlier record
        // leaves the size equal and stays.
        if (kept_.size() != kept)
            kept_.pop_back();
        return false;
    }
    // Set after success only: had the Group record been dropped with its steps, a later append
    // would take it as present and write steps that the reader ties to the wrong group. Steps
    // without an id leave group_ as it is, since a Step record does not change what the reader
    // remembers.
    if (group.id != 0)
        group_ = group.id;
    used_ = static_cast<std::size_t>(w.p - bytes_);
    // Counts the steps alone: a Group record is no span.
    records_ += steps.size();
    ask_ahead();
    return true;
}

// A shorter way for a group's first step when it has neither status nor attributes: the full size
// is known beforehand, so one test covers the Group record and the step. It does not compare the
// id with group_, so a call for a group already in place writes the parts a second time, which
// reads the same but takes room.
bool SpanRecordBlock::append_first_plain_step(const SpanStepGroup& group, std::string_view stage,
                                              bool inverse, std::uint64_t start_unix_nano,
                                              std::uint64_t end_unix_nano) {
    // Steps without a group id hold the group's parts each: the general form. What fits in a
    // block has 16-bit sizes.
    const std::size_t parent = group.parent_key.size();
    const std::size_t label = group.label.size();
    // A parent key of 10 bytes, a label of 4 and a stage of 5 need 8 + 10 + 4 + 24 + 5 = 51 bytes.
    const std::size_t size =
        sizeof(GroupHead) + parent + label + sizeof(GroupStepHead) + stage.size();
    // used_ is at most kCapacity, so the subtraction cannot wrap.
    if (group.id == 0 || size > kCapacity - used_)
        return false;
    // What encode_group writes, then the step.
    const std::uint16_t metadata = keep(group.control_plane);
    unsigned char* at = bytes_ + used_;
    const GroupHead head{static_cast<std::uint8_t>(RecordType::Group), 0, metadata,
                         static_cast<std::uint16_t>(parent), static_cast<std::uint16_t>(label)};
    std::memcpy(at, &head, sizeof head);
    at += sizeof head;
    copy_bytes(at, group.parent_key.data(), parent);
    at += parent;
    copy_bytes(at, group.label.data(), label);
    at += label;
    put_plain_step(at, stage, inverse, start_unix_nano, end_unix_nano);
    group_ = group.id;
    used_ += size;
    ++records_;
    ask_ahead();
    return true;
}

// Joins a group and one step into the general record without copying the attributes: the result
// refers to them and to the group's metadata pointer, so both arguments' data must outlive it.
SpanStepRecord step_record(const SpanStepGroup& group, const SpanStepParts& step) {
    SpanStepRecord record;
    record.parent_key = group.parent_key;
    record.label = group.label;
    record.stage = step.stage;
    record.inverse = step.inverse;
    if (step.status != nullptr)
        record.status = *step.status;
    record.end_attributes = step.end_attributes;
    record.control_plane = group.control_plane;
    record.start_unix_nano = step.start_unix_nano;
    record.end_unix_nano = step.end_unix_nano;
    return record;
}

// Measures all attributes first and then writes them at the end of `out`, so on false `out` is
// unchanged. The number of attributes is not stored in the bytes; whoever makes a Run reference
// from them has to keep it. The attributes' texts must not lie in `out`, as the resize may move
// its storage.
bool append_attribute_run(std::span<const AttributeRef> attributes, std::string& out) {
    std::size_t size = 0;
    for (const AttributeRef& a : attributes) {
        const std::size_t value_size = is_text(a.kind) ? a.text.size() : 8;
        // 0xffff has all its 16 bits set, so the OR of two sizes exceeds it exactly when one of
        // them does: 70000 | 5 is too large, 300 | 8 is not. Runs are refused because they do not
        // nest.
        if (a.kind == AttributeRef::Kind::Run || (a.name.size() | value_size) > kMaxText)
            return false;
        size += sizeof(AttributeHead) + a.name.size() + value_size;
    }
    const std::size_t at = out.size();
    out.resize(at + size);
    unsigned char* const begin = reinterpret_cast<unsigned char*>(out.data()) + at;
    Writer w{begin, begin + size};
    for (const AttributeRef& a : attributes)
        put_attribute(w, a);  // measured above: it fits
    return true;
}

// Starts at 1, which leaves 0 free to mean no group. Each thread counts for itself, so two threads
// both give out 1, and ids can be told apart only among groups of the same thread.
std::uint64_t next_span_step_group_id() {
    thread_local std::uint64_t last = 0;
    return ++last;
}

// The bytes stay as they are, since nothing past used_ is read. Resetting group_ matters:
// otherwise the next steps of the last group would go in without their Group record. Clearing
// kept_ releases the metadata that the records referred to.
void SpanRecordBlock::clear() {
    used_ = 0;
    asked_ = 0;
    records_ = 0;
    group_ = 0;
    kept_.clear();
}

namespace {

// A thread's spare blocks, the one given back last on top: it is the warmest.
constexpr std::size_t kMaxSpareBlocks = 8;
// A plain bool has no destructor, so it can still be read at thread exit after spare_blocks is
// destroyed.
thread_local bool spare_blocks_gone = false;  // set once the thread's spare blocks are freed
struct SpareBlocks {
    std::vector<SpanRecordBlock*> blocks;
    // The flag is set before the blocks are freed, so a shared block released later in the
    // thread's exit is deleted instead of being pushed onto a vector that is gone.
    ~SpareBlocks() {
        spare_blocks_gone = true;
        for (SpanRecordBlock* block : blocks)
            delete block;
    }
};
thread_local SpareBlocks spare_blocks;

// The deleter of a shared block, which runs on whichever thread lets go of it last. `owner` is
// compared and not dereferenced, so it may outlast the thread it came from.
struct BlockGiveBack {
    const void* owner;
    void operator()(const SpanRecordBlock* block) const {
        // The block was created non-const and became const by sharing alone; with the last holder
        // gone, it may be changed again.
        auto* mutable_block = const_cast<SpanRecordBlock*>(block);
        // A block released on another thread, at thread exit or beyond the eight spares is
        // deleted. The spare list needs no lock, because it is touched by its own thread only.
        if (owner == &spare_blocks && !spare_blocks_gone &&
            spare_blocks.blocks.size() < kMaxSpareBlocks) {
            // Cleared on return rather than when taken, so a spare block holds no metadata alive
            // while it waits.
            mutable_block->clear();
            spare_blocks.blocks.push_back(mutable_block);
            return;
        }
        delete mutable_block;
    }
};

}  // namespace

std::unique_ptr<SpanRecordBlock> take_span_block() {
    // The flag is read first, as the vector must not be touched after its destruction. Blocks on
    // the list were cleared when they came back.
    if (!spare_blocks_gone && !spare_blocks.blocks.empty()) {
        SpanRecordBlock* block = spare_blocks.blocks.back();
        spare_blocks.blocks.pop_back();
        block->ask_first_lines();
        return std::unique_ptr<SpanRecordBlock>(block);
    }
    // Default-initialised: its bytes are written before they are read.
    return std::unique_ptr<SpanRecordBlock>(new SpanRecordBlock);
}

// The thread that calls this becomes the owner, whichever thread took the block. The block is not
// to be written from here on: holders see it as const and may read it from other threads.
std::shared_ptr<const SpanRecordBlock> share_span_block(std::unique_ptr<SpanRecordBlock> block) {
    return std::shared_ptr<const SpanRecordBlock>(block.release(), BlockGiveBack{&spare_blocks});
}

namespace {

// An attribute's name and value as written.
template <typename Name>
void read_attribute(Reader& r, Name& name, AttributeValue& value) {
    // A text value is a view of the block's bytes rather than a copy, so it is good only as long
    // as the block is.
    const auto head = r.get<AttributeHead>();
    if constexpr (std::is_same_v<Name, std::string>)
        name.assign(r.text(head.name_size));  // keeps the string's room from record to record
    else
        name = r.text(head.name_size);
    switch (static_cast<AttributeRef::Kind>(head.kind)) {
        case AttributeRef::Kind::Fixed:
        case AttributeRef::Kind::Text:
            // Both kinds of text are written alike by every consumer.
            value = FixedText(r.text(head.value_size));
            return;
        case AttributeRef::Kind::Bool:
            value = r.get<std::uint64_t>() != 0;
            return;
        case AttributeRef::Kind::Int:
            value = static_cast<std::int64_t>(r.get<std::uint64_t>());
            return;
        case AttributeRef::Kind::Double: {
            const auto bits = r.get<std::uint64_t>();
            double d;
            std::memcpy(&d, &bits, 8);
            value = d;
            return;
        }
        case AttributeRef::Kind::Run:
            return;  // never written: a run is written as its attributes
    }
}

template <typename List>
void read_attributes(Reader& r, std::uint16_t n, List& out) {
    // Resizing instead of clearing keeps the entries already there, so their strings can be filled
    // again without new storage. Each name and value is then overwritten, and nothing of the
    // previous record remains.
    out.resize(n);
    for (std::uint16_t i = 0; i < n; ++i)
        read_attribute(r, out[i].name, out[i].value);
}

void read_optional_text(Reader& r, bool present, std::uint16_t size,
                        std::optional<std::string>& out) {
    // The flag decides and not the size: a present text of size 0 gives an empty string, an absent
    // one gives no value.
    if (present)
        out.emplace(r.text(size));
    else
        out.reset();
}

// The block owns the metadata; the event's pointer does not count a reference.
SharedControlPlaneMetadata borrowed_metadata(const SpanRecordBlock& block, std::uint16_t index) {
    if (index == kNoMetadata)
        return nullptr;
    // The aliasing constructor with an empty owner gives a pointer that is not null yet has a use
    // count of 0, which saves an atomic increment and decrement for each record. Copies of it keep
    // nothing alive either, so a visitor that needs the metadata beyond the block has to copy the
    // object itself.
    const SharedControlPlaneMetadata& kept = block.control_plane(index);
    return SharedControlPlaneMetadata(SharedControlPlaneMetadata(), kept.get());
}

}  // namespace

// Calls the visitor once for each span record, in the order of writing. The events are members of
// the reader and are filled again by the next record of their kind, so a visitor has to copy what
// it wants to keep. Each case must set or reset all fields, or a value from an earlier record
// would show up in a later one.
void SpanRecordReader::read(const SpanRecordBlock& block, Visitor& visitor) {
    Reader r{block.data()};
    const unsigned char* const end = block.data() + block.bytes_used();
    while (r.p < end) {
        // Every head starts with its type byte. It is looked at here without moving on, and the
        // case then reads the whole head, this byte included.
        switch (static_cast<RecordType>(*r.p)) {
            case RecordType::Start: {
                SpanStartEvent& e = start_;
                const auto head = r.get<StartHead>();
                e.time_unix_nano = head.time_unix_nano;
                e.key.assign(r.text(head.key_size));
                e.name = FixedText(r.text(head.name_size));
                const std::string_view parent = r.text(head.parent_size);
                const std::string_view parent_span = r.text(head.parent_span_size);
                switch (static_cast<SpanParentKind>(head.parent)) {
                    case SpanParentKind::None:
                        e.parent = NoParent{};
                        break;
                    case SpanParentKind::Local: {
                        // When the previous start had a parent of the same kind, its object is
                        // filled again instead of replaced, which keeps the storage its texts
                        // already have.
                        auto* local = std::get_if<LocalParent>(&e.parent);
                        if (local == nullptr)
                            local = &e.parent.emplace<LocalParent>();
                        local->key.assign(parent);
                        break;
                    }
                    case SpanParentKind::Remote: {
                        auto* remote = std::get_if<RemoteParent>(&e.parent);
                        if (remote == nullptr)
                            remote = &e.parent.emplace<RemoteParent>();
                        remote->trace_id.assign(parent);
                        remote->span_id.assign(parent_span);
                        // 0 gives no value, 1 gives false and 2 gives true, the reverse of what
                        // encode writes.
                        remote->sampled = head.sampled == 0
                                              ? std::nullopt
                                              : std::optional<bool>(head.sampled == 2);
                        break;
                    }
                }
                const bool remote_baggage = (head.present & kRemoteBaggage) != 0;
                // Baggage is written for remote parents only, so skipping this read for the other
                // kinds passes over no bytes and the position stays right.
                if (auto* remote = std::get_if<RemoteParent>(&e.parent))
                    read_optional_text(r, remote_baggage, head.remote_baggage_size,
                                       remote->baggage);
                if ((head.present & kContext) != 0) {
                    // An existing context is reused with its strings; each of its fields read here
                    // is set again below.
                    TraceContext& context =
                        e.trace_context ? *e.trace_context : e.trace_context.emplace();
                    read_optional_text(r, (head.present & kContextBaggage) != 0,
                                       head.context_baggage_size, context.baggage);
                    read_optional_text(r, (head.present & kContextTracestate) != 0,
                                       head.context_tracestate_size, context.tracestate);
                    // The ids come after the baggage and tracestate, as encode wrote them, so both
                    // texts have to be consumed first.
                    std::memcpy(context.trace_id.data(), r.p, context.trace_id.size());
                    std::memcpy(context.span_id.data(), r.p + context.trace_id.size(),
                                context.span_id.size());
                    r.p += kContextIds;
                    context.flags = head.context_flags;
                } else {
                    e.trace_context.reset();
                }
                e.control_plane = borrowed_metadata(block, head.metadata);
                read_attributes(r, head.attribute_count, e.attributes);
                read_attributes(r, head.dynamic_count, e.dynamic_attributes);
                // A start with links does not get into a block, so the list is empty for each
                // start read from one.
                e.links.clear();
                visitor.start(e);
                break;
            }
            case RecordType::End: {
                SpanEndEvent& e = end_;
                const auto head = r.get<EndHead>();
                e.time_unix_nano = head.time_unix_nano;
                e.key.assign(r.text(head.key_size));
                e.name = FixedText(r.text(head.name_size));
                read_optional_text(r, head.has_status != 0, head.status_size, e.status);
                e.control_plane = borrowed_metadata(block, head.metadata);
                read_attributes(r, head.attribute_count, e.attributes);
                visitor.end(e);
                break;
            }
            case RecordType::Step: {
                CompletedSpanEvent& e = completed_;
                const auto head = r.get<StepHead>();
                const std::string_view parent = r.text(head.parent_size);
                e.parent_key.assign(parent);
                e.label = r.text(head.label_size);
                e.stage.assign(r.text(head.stage_size));
                e.inverse = head.inverse != 0;
                e.name = r.text(head.name_size);
                read_optional_text(r, head.has_status != 0, head.status_size, e.status);
                read_attributes(r, head.start_count, e.start_attributes);
                read_attributes(r, head.end_count, e.end_attributes);
                e.control_plane = borrowed_metadata(block, head.metadata);
                e.start_unix_nano = head.start_unix_nano;
                e.end_unix_nano = head.end_unix_nano;
                e.later_steps.clear();
                visitor.completed(e);
                break;
            }
            case RecordType::Group: {
                const auto head = r.get<GroupHead>();
                // No visitor call: the parts are only remembered for the GroupStep records up to
                // the next Group. The label stays a view of the block's bytes. Each block brings
                // its own Group record before its first group steps, so nothing remembered from an
                // earlier block is used.
                group_parent_key_.assign(r.text(head.parent_size));
                group_label_ = r.text(head.label_size);
                group_metadata_ = head.metadata;
                break;
            }
            case RecordType::GroupStep: {
                // Step records fill this same event, so the name and the start attributes, which a
                // group's step does not have, must be emptied here.
                CompletedSpanEvent& e = completed_;
                const auto head = r.get<GroupStepHead>();
                e.parent_key = group_parent_key_;
                e.label = group_label_;
                e.stage.assign(r.text(head.stage_size));
                e.inverse = (head.flags & kStepInverse) != 0;
                e.name = FixedText();
                read_optional_text(r, (head.flags & kStepStatus) != 0, head.status_size, e.status);
                e.start_attributes.clear();
                read_attributes(r, head.end_count, e.end_attributes);
                // The index comes from the Group record and is looked up in the block being read,
                // the one that holds both records.
                e.control_plane = borrowed_metadata(block, group_metadata_);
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
