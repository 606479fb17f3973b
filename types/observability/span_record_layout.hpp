#pragma once

// How span records lie in a thread's block: the writer and the readers (the event reader beside
// it and the exporter's in-place views) share these heads, so the layout has one definition.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarvex::observability::span_layout {

// A Group record holds what the steps of one pipeline share; each GroupStep after it (up to the
// next Group) is a step of that group. Group records are no spans: they are not counted.
enum class RecordType : std::uint8_t { Start = 1, End = 2, Step = 3, Group = 4, GroupStep = 5 };
constexpr std::uint16_t kNoMetadata = 0xffff;

// An attribute: this head, its name's bytes, then its text's bytes or its value's 8 (a flag's
// 0 or 1, an integer, a double's bits).
struct AttributeHead {
    std::uint8_t kind;
    std::uint8_t unused;
    std::uint16_t name_size;
    std::uint16_t value_size;
};

// A record's fixed fields, written and read as one head: most of a record's texts are short
// and most of its lists empty, so its fields cost a few stores rather than a call each. Its
// texts follow in the order of their sizes, then its attribute lists.
struct StartHead {
    std::uint8_t type;
    std::uint8_t parent;
    std::uint8_t present;  // kRemoteBaggage, kContext, kContextBaggage, kContextTracestate
    std::uint8_t sampled;  // a remote parent's: 0 unknown, 1 no, 2 yes
    std::uint16_t metadata;
    std::uint16_t key_size;
    std::uint16_t name_size;
    std::uint16_t parent_size;       // the local parent's key, or the remote trace id
    std::uint16_t parent_span_size;  // the remote span id
    std::uint16_t remote_baggage_size;
    std::uint16_t context_baggage_size;
    std::uint16_t context_tracestate_size;
    std::uint16_t attribute_count;
    std::uint16_t dynamic_count;
    std::uint8_t context_flags;
    std::uint8_t unused[5];
    std::uint64_t time_unix_nano;
};
constexpr std::uint8_t kRemoteBaggage = 1;
constexpr std::uint8_t kContext = 2;  // the trace context's ids follow the texts
constexpr std::uint8_t kContextBaggage = 4;
constexpr std::uint8_t kContextTracestate = 8;

struct EndHead {
    std::uint8_t type;
    std::uint8_t has_status;
    std::uint16_t metadata;
    std::uint16_t key_size;
    std::uint16_t name_size;
    std::uint16_t status_size;
    std::uint16_t attribute_count;
    std::uint8_t unused[4];
    std::uint64_t time_unix_nano;
};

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

struct GroupHead {
    std::uint8_t type;
    std::uint8_t unused;
    std::uint16_t metadata;
    std::uint16_t parent_size;
    std::uint16_t label_size;
};

// A pipeline writes one for each of its steps, so its head holds nothing to spare: the step's
// direction and whether it failed as bits, then its sizes and its times.
struct GroupStepHead {
    std::uint8_t type;
    std::uint8_t flags;  // kStepInverse, kStepStatus
    std::uint16_t stage_size;
    std::uint16_t status_size;
    std::uint16_t end_count;
    std::uint64_t start_unix_nano;
    std::uint64_t end_unix_nano;
};
constexpr std::uint8_t kStepInverse = 1;
constexpr std::uint8_t kStepStatus = 2;  // the status text follows the stage's, maybe empty

static_assert(sizeof(AttributeHead) == 6 && sizeof(StartHead) == 40 && sizeof(EndHead) == 24 &&
              sizeof(StepHead) == 40 && sizeof(GroupHead) == 8 && sizeof(GroupStepHead) == 24);

// Reads a record's parts in the order they were written.
struct Reader {
    const unsigned char* p;
    template <typename T>
    T get() {
        T value;
        std::memcpy(&value, p, sizeof value);
        p += sizeof value;
        return value;
    }
    std::string_view text(std::size_t n) {
        std::string_view t(reinterpret_cast<const char*>(p), n);
        p += n;
        return t;
    }
};

}  // namespace tarvex::observability::span_layout
