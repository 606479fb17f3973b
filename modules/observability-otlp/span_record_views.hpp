#pragma once

// A thread's span records read as views of its block, for the exporter to write each span's
// wire bytes straight from them. SpanRecordReader gives the same records as events, which
// costs a copy of every text and attribute into reused event objects before the mapping reads
// them again; the exporter maps every span of every request, so it reads the bytes in place.
//
// The layout is span_layout's (types/observability/span_record_layout.hpp), which the writer
// uses too. The mapping test writes every record shape through append and compares what this
// reader gives with SpanRecordReader's events.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/prefetch.hpp"
#include "types/observability/span_record_layout.hpp"
#include "types/observability/span_records.hpp"

namespace tarvex::otlp {

// The attributes of one list of a record, in order, as written in the block.
class RecordAttributes {
  public:
    RecordAttributes() = default;
    // The `count` attributes written from `at` on; `at` moves past them.
    static RecordAttributes read(const unsigned char*& at, std::uint16_t count) {
        RecordAttributes list;
        list.at_ = at;
        list.count_ = count;
        for (std::uint16_t i = 0; i < count; ++i) {
            const Head head = head_at(at);
            at += sizeof(Head) + head.name_size + head.value_size;
        }
        list.bytes_ = static_cast<std::size_t>(at - list.at_);
        return list;
    }

    class iterator {
      public:
        explicit iterator(const unsigned char* p, std::uint16_t left) : p_(p), left_(left) {}
        observability::AttributeRef operator*() const {
            const Head head = head_at(p_);
            const char* name = reinterpret_cast<const char*>(p_ + sizeof(Head));
            observability::AttributeRef a;
            a.name = std::string_view(name, head.name_size);
            a.kind = static_cast<observability::AttributeRef::Kind>(head.kind);
            const char* value = name + head.name_size;
            if (a.kind == observability::AttributeRef::Kind::Fixed ||
                a.kind == observability::AttributeRef::Kind::Text) {
                a.text = std::string_view(value, head.value_size);
                a.integer = 0;
                a.number = 0;
            } else {
                std::uint64_t bits;
                std::memcpy(&bits, value, 8);
                a.integer = static_cast<std::int64_t>(bits);
                std::memcpy(&a.number, &bits, 8);
            }
            return a;
        }
        iterator& operator++() {
            const Head head = head_at(p_);
            p_ += sizeof(Head) + head.name_size + head.value_size;
            --left_;
            return *this;
        }
        bool operator!=(const iterator& other) const { return left_ != other.left_; }

      private:
        const unsigned char* p_;
        std::uint16_t left_;
    };

    iterator begin() const { return iterator(at_, count_); }
    iterator end() const { return iterator(nullptr, 0); }
    bool empty() const { return count_ == 0; }
    // The first attribute's head, for writers that read the list's bytes themselves.
    const unsigned char* data() const { return at_; }
    std::uint16_t size() const { return count_; }
    // What the list takes in the block: every attribute's name and value bytes, and a head.
    std::size_t bytes() const { return bytes_; }

  private:
    using Head = observability::span_layout::AttributeHead;
    static Head head_at(const unsigned char* p) {
        Head head;
        std::memcpy(&head, p, sizeof head);
        return head;
    }

    const unsigned char* at_ = nullptr;
    std::uint16_t count_ = 0;
    std::size_t bytes_ = 0;
};

struct StartView {
    std::string_view key;
    std::string_view name;
    observability::SpanParentKind parent = observability::SpanParentKind::None;
    std::string_view parent_key;   // Local: the parent's key; Remote: its trace id
    std::string_view parent_span;  // Remote: the parent's span id
    bool has_context = false;
    std::string_view context_trace_id;  // the context's ids in hex, when it has one
    std::string_view context_span_id;
    std::uint8_t context_flags = 0;
    std::optional<std::string_view> baggage;  // the context's
    std::optional<std::string_view> tracestate;
    RecordAttributes attributes;
    RecordAttributes dynamic_attributes;
    const observability::SharedControlPlaneMetadata* control_plane = nullptr;  // null: none
    std::uint64_t time_unix_nano = 0;
};

struct EndView {
    std::string_view key;
    std::optional<std::string_view> status;
    RecordAttributes attributes;
    const observability::SharedControlPlaneMetadata* control_plane = nullptr;
    std::uint64_t time_unix_nano = 0;
};

struct StepView {
    std::string_view parent_key;
    std::string_view stage;
    bool inverse = false;
    std::string_view name;
    std::optional<std::string_view> status;
    RecordAttributes start_attributes;
    RecordAttributes end_attributes;
    const observability::SharedControlPlaneMetadata* control_plane = nullptr;
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
};

namespace record_layout {

using namespace observability::span_layout;

inline const observability::SharedControlPlaneMetadata* metadata_of(
    const observability::SpanRecordBlock& block, std::uint16_t index) {
    return index == kNoMetadata ? nullptr : &block.control_plane(index);
}

}  // namespace record_layout

// Calls visitor.start(StartView), .end(EndView) and .step(StepView) for the block's records, in
// order. The views are of the block and valid as long as it is.
template <typename Visitor>
void read_span_records(const observability::SpanRecordBlock& block, Visitor& visitor) {
    using namespace record_layout;
    Reader r{block.data()};
    // A group record is no span and not counted among the block's records: the walk goes by
    // bytes. It holds what the steps after it share, up to the next group.
    std::string_view group_parent;
    std::uint16_t group_metadata = kNoMetadata;
    // One view for every group step, made once: what such a step has not (a name, start
    // attributes) stays empty, and the rest is set for each step.
    StepView group_step;
    const std::size_t used = block.bytes_used();
    const unsigned char* const end = block.data() + used;
    // The block was written on another core: its bytes are asked for some lines ahead of the
    // walk, which would otherwise wait on each new line. Each line once: records are shorter
    // than a line.
    constexpr std::size_t kAhead = 8 * core::kCacheLine;
    std::size_t asked = 0;  // the lines of the block's first `asked` bytes have been asked for
    while (r.p < end) {
        asked = core::prefetch_ahead<core::PrefetchFor::Reading>(
            block.data(), asked,
            std::min(used, static_cast<std::size_t>(r.p - block.data()) + kAhead));
        switch (static_cast<RecordType>(*r.p)) {
            case RecordType::Start: {
                const auto head = r.get<StartHead>();
                StartView v;
                v.time_unix_nano = head.time_unix_nano;
                v.key = r.text(head.key_size);
                v.name = r.text(head.name_size);
                v.parent = static_cast<observability::SpanParentKind>(head.parent);
                v.parent_key = r.text(head.parent_size);
                v.parent_span = r.text(head.parent_span_size);
                if ((head.present & kRemoteBaggage) != 0)
                    r.p += head.remote_baggage_size;
                if ((head.present & kContext) != 0) {
                    v.has_context = true;
                    if ((head.present & kContextBaggage) != 0)
                        v.baggage = r.text(head.context_baggage_size);
                    if ((head.present & kContextTracestate) != 0)
                        v.tracestate = r.text(head.context_tracestate_size);
                    v.context_trace_id = r.text(32);
                    v.context_span_id = r.text(16);
                    v.context_flags = head.context_flags;
                }
                v.control_plane = metadata_of(block, head.metadata);
                v.attributes = RecordAttributes::read(r.p, head.attribute_count);
                v.dynamic_attributes = RecordAttributes::read(r.p, head.dynamic_count);
                visitor.start(v);
                break;
            }
            case RecordType::End: {
                const auto head = r.get<EndHead>();
                EndView v;
                v.time_unix_nano = head.time_unix_nano;
                v.key = r.text(head.key_size);
                r.p += head.name_size;
                const std::string_view status = r.text(head.status_size);
                if (head.has_status != 0)
                    v.status = status;
                v.control_plane = metadata_of(block, head.metadata);
                v.attributes = RecordAttributes::read(r.p, head.attribute_count);
                visitor.end(v);
                break;
            }
            case RecordType::Step: {
                const auto head = r.get<StepHead>();
                StepView v;
                v.parent_key = r.text(head.parent_size);
                r.p += head.label_size;
                v.stage = r.text(head.stage_size);
                v.inverse = head.inverse != 0;
                v.name = r.text(head.name_size);
                const std::string_view status = r.text(head.status_size);
                if (head.has_status != 0)
                    v.status = status;
                v.start_attributes = RecordAttributes::read(r.p, head.start_count);
                v.end_attributes = RecordAttributes::read(r.p, head.end_count);
                v.control_plane = metadata_of(block, head.metadata);
                v.start_unix_nano = head.start_unix_nano;
                v.end_unix_nano = head.end_unix_nano;
                visitor.step(v);
                break;
            }
            case RecordType::Group: {
                const auto head = r.get<GroupHead>();
                group_parent = r.text(head.parent_size);
                r.p += head.label_size;
                group_metadata = head.metadata;
                break;
            }
            case RecordType::GroupStep: {
                const auto head = r.get<GroupStepHead>();
                StepView& v = group_step;
                v.parent_key = group_parent;
                v.stage = r.text(head.stage_size);
                v.inverse = (head.flags & kStepInverse) != 0;
                const std::string_view status = r.text(head.status_size);
                if ((head.flags & kStepStatus) != 0)
                    v.status = status;
                else
                    v.status.reset();
                v.end_attributes = RecordAttributes::read(r.p, head.end_count);
                v.control_plane = metadata_of(block, group_metadata);
                v.start_unix_nano = head.start_unix_nano;
                v.end_unix_nano = head.end_unix_nano;
                visitor.step(v);
                break;
            }
            default:
                return;  // never written
        }
    }
}

}  // namespace tarvex::otlp
