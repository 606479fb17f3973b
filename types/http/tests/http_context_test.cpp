#include "types/http/http_context.hpp"
#include "types/http/header_map.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::http {
namespace {

TEST(Extensions, HoldsOneValuePerTypeAndMovesValuesOut) {
    Extensions ext;
    EXPECT_EQ(ext.get<int>(), nullptr);
    ext.insert(5);
    ext.insert(std::string("text"));
    ext.insert(7);  // replaces
    ASSERT_NE(ext.get<int>(), nullptr);
    EXPECT_EQ(*ext.get<int>(), 7);
    EXPECT_EQ(ext.size(), 2u);
    EXPECT_EQ(ext.remove<std::string>(), "text");
    EXPECT_FALSE(ext.remove<std::string>());
    EXPECT_FALSE(ext.contains<std::string>());

    // Values are destroyed with the map.
    auto tracked = std::make_shared<int>(1);
    std::weak_ptr<int> watch = tracked;
    {
        Extensions scoped;
        scoped.insert(std::move(tracked));
    }
    EXPECT_TRUE(watch.expired());
}

template <int N>
struct Tag {
    int value = N;
};

TEST(Extensions, KeepsManyEntriesFindableAndInPlace) {
    // More entries than the map holds without allocating: every value stays where it was
    // stored, and removing one from the middle leaves the others findable.
    Extensions ext;
    auto* first = &ext.insert(Tag<0>{});
    auto* third = &ext.insert(Tag<2>{});
    ext.insert(Tag<1>{});
    ext.insert(Tag<3>{});
    ext.insert(Tag<4>{});
    ext.insert(Tag<5>{});
    ext.insert(Tag<6>{});
    ext.insert(Tag<7>{});
    auto* last = &ext.insert(Tag<8>{});
    EXPECT_EQ(ext.size(), 9u);
    EXPECT_EQ(ext.get<Tag<0>>(), first);
    EXPECT_EQ(ext.get<Tag<2>>(), third);
    EXPECT_EQ(ext.get<Tag<8>>(), last);
    ASSERT_TRUE(ext.remove<Tag<4>>());
    EXPECT_FALSE(ext.contains<Tag<4>>());
    EXPECT_EQ(ext.get<Tag<8>>(), last);
    EXPECT_EQ(ext.get<Tag<7>>()->value, 7);
    EXPECT_EQ(ext.get<Tag<3>>()->value, 3);

    Extensions moved = std::move(ext);
    EXPECT_EQ(moved.size(), 8u);
    EXPECT_EQ(moved.get<Tag<0>>(), first);
    EXPECT_EQ(moved.get<Tag<8>>(), last);
}

// A thread's last freed context, and the last freed holder of each extension type, is the
// storage of the next one it makes; one made while the other is alive gets storage of its own,
// and every one starts out as made.
TEST(Extensions, ContextsAndValuesReuseTheThreadsLastFreedStorage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitized builds allocate every object";
#endif
    auto first = std::make_unique<HttpContext>();
    first->host = "example.com";
    first->extensions.insert(std::string("value"));
    const void* first_block = first.get();
    const void* first_value = first->extensions.get<std::string>();
    first.reset();

    auto second = std::make_unique<HttpContext>();
    EXPECT_EQ(second.get(), first_block);
    EXPECT_FALSE(second->host);
    EXPECT_TRUE(second->extensions.empty());
    auto third = std::make_unique<HttpContext>();
    EXPECT_NE(third.get(), first_block);

    EXPECT_EQ(&second->extensions.insert(std::string("again")), first_value);
    EXPECT_NE(&third->extensions.insert(std::string("other")), first_value);
    EXPECT_EQ(*second->extensions.get<std::string>(), "again");
}

// Calls into the allocator while counting: all of them, and those for blocks of a context's size.
thread_local bool counting_news = false;
thread_local std::size_t counted_news = 0;
thread_local std::size_t context_sized_news = 0;

// A connection carrying many streams at once frees its contexts as a batch: the next batch of
// the same size gets every block back, not only the last one.
TEST(Extensions, ABatchOfContextsReusesTheBatchsStorage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitized builds allocate every object";
#endif
    constexpr std::size_t batch = 24;
    std::vector<std::unique_ptr<HttpContext>> contexts;
    std::set<const void*> blocks;
    for (std::size_t i = 0; i < batch; ++i) {
        contexts.push_back(std::make_unique<HttpContext>());
        blocks.insert(contexts.back().get());
    }
    contexts.clear();
    context_sized_news = 0;
    counting_news = true;
    for (std::size_t i = 0; i < batch; ++i) {
        contexts.push_back(std::make_unique<HttpContext>());
        EXPECT_EQ(blocks.count(contexts.back().get()), 1u) << i;
    }
    counting_news = false;
    EXPECT_EQ(context_sized_news, 0u);
}

TEST(RequestLogFields, OneEntryPerKeyInTheOrderFirstSet) {
    struct Case {
        std::vector<std::pair<std::string_view, LogFieldValue>> writes;
        std::vector<std::pair<std::string_view, LogFieldValue>> expected;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{{"a", std::uint64_t{1}}}, {{"a", std::uint64_t{1}}}},
        {{{"a", std::string("x")}, {"a", true}}, {{"a", true}}},
        {{{"b", 1.5}, {"a", std::string("y")}, {"c", false}, {"b", std::uint64_t{2}}},
         {{"b", std::uint64_t{2}}, {"a", std::string("y")}, {"c", false}}},
    };
    for (const Case& c : cases) {
        RequestLogFields fields;
        for (const auto& [key, value] : c.writes) {
            fields[key] = value;
        }
        std::vector<std::pair<std::string_view, LogFieldValue>> seen(fields.begin(), fields.end());
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(fields.size(), c.expected.size());
        for (const auto& [key, value] : c.expected) {
            EXPECT_EQ(fields.count(key), 1u);
            EXPECT_EQ(fields.at(key), value);
        }
        EXPECT_EQ(fields.count("missing"), 0u);
        EXPECT_THROW((void)fields.at("missing"), std::out_of_range);
    }
    // A key read for writing starts as empty text.
    RequestLogFields fields;
    EXPECT_EQ(fields["new"], LogFieldValue(std::string()));
}

// A stage that records its usual handful of fields (the reverse proxy sets eight) costs the
// allocator nothing once the thread has served a request: the list lives in the kept block.
TEST(RequestLogFields, AStagesFieldsTakeNoAllocationOnceTheBlockIsKept) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitized builds allocate every object";
#endif
    constexpr std::array<std::string_view, 8> keys = {"a.one",  "a.two", "a.three", "a.four",
                                                      "a.five", "a.six", "a.seven", "a.eight"};
    auto record = [&] {
        RequestLogFields fields;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            fields[keys[i]] = static_cast<std::uint64_t>(i);
        }
        EXPECT_EQ(fields.size(), keys.size());
        EXPECT_EQ(fields.at("a.eight"), LogFieldValue(std::uint64_t{7}));
    };
    for (std::size_t round = 0; round < 3; ++round) {
        counted_news = 0;
        counting_news = round > 0;
        record();
        counting_news = false;
        if (round > 0) {
            EXPECT_EQ(counted_news, 0u) << round;
        }
    }
}

// The lines of a received head and of its response take storage that the thread kept from the
// exchange before: only texts too long to sit in their strings go to the allocator.
TEST(HeaderMap, AnExchangesLinesTakeNoAllocationOnceTheThreadServedOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitized builds allocate every object";
#endif
    // Values within a string's inline room, and values past it that an answer and a browser's
    // request carry (a Vary list, dates, a tag, a user agent): the lines write into the room the
    // thread's earlier maps left.
    // A response that grows moves its lines' room into the bigger block, leaving the smaller
    // one the room the bigger had: long values settle after two exchanges.
    struct Values {
        const char* name;
        std::string request;
        std::string response;
        std::size_t warm_rounds;
    };
    const std::vector<Values> cases = {
        {"short", "value", "short", 1},
        {"past the inline room", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101",
         "If-Match, If-Modified-Since, If-None-Match, If-Range, If-Unmodified-Since, Range", 2},
    };
    for (const Values& values : cases) {
        SCOPED_TRACE(values.name);
        auto exchange = [&values] {
            HeaderMap request;
            request.reserve(HeaderMap::request_room);
            for (std::string_view name : {"host", "accept", "user-agent", "x-one", "x-two"}) {
                request.append(std::string(name), std::string_view(values.request));
            }
            HeaderMap response;
            for (std::string_view name : {"content-type", "content-length", "etag", "vary", "date",
                                          "server", "x-three", "x-four"}) {
                response.append(std::string(name), std::string_view(values.response));
            }
            // A ninth line grows the response into the other kept size.
            response.append("x-nine", "9");
            EXPECT_EQ(request.size(), 5u);
            EXPECT_EQ(response.size(), 9u);
            EXPECT_EQ(response.find("x-nine"), std::optional<std::string_view>("9"));
            EXPECT_EQ(request.find("user-agent"), std::optional<std::string_view>(values.request));
            EXPECT_EQ(response.find("vary"), std::optional<std::string_view>(values.response));
        };
        for (std::size_t round = 0; round < values.warm_rounds + 2; ++round) {
            counted_news = 0;
            counting_news = round >= values.warm_rounds;
            exchange();
            counting_news = false;
            if (round >= values.warm_rounds) {
                EXPECT_EQ(counted_news, 0u) << round;
            }
        }
    }
}

// A configured field name outlives the text it was read from, in the map and in its copies.
TEST(RequestLogFields, OwnedNamesOutliveTheirSource) {
    RequestLogFields fields;
    fields["fixed"] = true;
    {
        std::string configured = "custom.field";
        fields.with_owned_name(configured) = std::string("v");
        fields.with_owned_name(configured) = std::string("w");
        fields.with_owned_name("fixed") = false;
        configured.assign(configured.size(), 'x');
    }
    RequestLogFields copy = fields;
    RequestLogFields moved = std::move(fields);
    for (const RequestLogFields* f : {&copy, &moved}) {
        ASSERT_EQ(f->size(), 2u);
        EXPECT_EQ(f->at("custom.field"), LogFieldValue(std::string("w")));
        EXPECT_EQ(f->at("fixed"), LogFieldValue(false));
    }
}

// Copies hold fields of their own; a map moved from, or copied over, holds what it is given next.
TEST(RequestLogFields, CopiesAndMovesKeepTheirOwnFields) {
    RequestLogFields source;
    source["a"] = std::uint64_t{1};
    source.with_owned_name(std::string("owned.b")) = std::string("b");

    RequestLogFields copy = source;
    copy["a"] = std::uint64_t{2};
    EXPECT_EQ(source.at("a"), LogFieldValue(std::uint64_t{1}));

    RequestLogFields assigned;
    assigned["gone"] = true;
    assigned = source;
    EXPECT_EQ(assigned.count("gone"), 0u);
    EXPECT_EQ(assigned.size(), 2u);
    const RequestLogFields& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.at("owned.b"), LogFieldValue(std::string("b")));

    RequestLogFields moved = std::move(source);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
    EXPECT_EQ(source.begin(), source.end());
    source["again"] = false;
    EXPECT_EQ(source.size(), 1u);
    EXPECT_EQ(moved.count("again"), 0u);

    RequestLogFields empty;
    RequestLogFields empty_copy = empty;
    EXPECT_TRUE(empty_copy.empty());
    moved = std::move(empty);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(copy.at("owned.b"), LogFieldValue(std::string("b")));
}

// Attributes keep the order in which their names were first set; setting a name again, by
// any of the ways to set one and through a name of the same text kept elsewhere, replaces the
// value in place. An emptied map takes attributes again, in their new order.
TEST(RequestAttributes, KeepFirstSetOrderAndReplaceInPlace) {
    RequestAttributes attributes;
    EXPECT_TRUE(attributes.empty());
    EXPECT_EQ(attributes.find("a"), attributes.end());
    EXPECT_THROW(attributes.at("a"), std::out_of_range);
    const std::string other_a = "a";  // the same name at another address
    struct Set {
        std::string_view name;
        RequestAttributeValue value;
        bool by_insert;
    };
    const Set sets[] = {
        {"c", std::int64_t{3}, false},
        {"a", std::string("one"), true},
        {"b", true, false},
        {other_a, std::string_view("two"), false},
        {"c", 4.5, true},
        {"d", std::string("four"), false},
        {"e", std::int64_t{5}, false},
        {other_a, std::int64_t{6}, true},
    };
    for (const Set& set : sets) {
        const bool existed = attributes.contains(set.name);
        if (set.by_insert) {
            EXPECT_EQ(attributes.insert_or_assign(set.name, set.value).second, !existed)
                << set.name;
        } else {
            attributes[set.name] = set.value;
        }
    }
    std::vector<std::string_view> names;
    for (const auto& [name, value] : attributes)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"c", "a", "b", "d", "e"}));
    EXPECT_EQ(attributes.size(), 5u);
    EXPECT_EQ(attributes.at("a"), RequestAttributeValue(std::int64_t{6}));
    EXPECT_EQ(std::as_const(attributes).at("c"), RequestAttributeValue(4.5));
    EXPECT_EQ(attributes.count(other_a), 1u);
    EXPECT_EQ(attributes.count("z"), 0u);
    EXPECT_EQ(std::get<std::string>(attributes["new"]), "");  // an empty text added last
    EXPECT_EQ(attributes.erase("b"), 1u);
    EXPECT_EQ(attributes.erase("b"), 0u);
    names.clear();
    for (const auto& entry : attributes)
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string_view>{"c", "a", "d", "e", "new"}));

    attributes.clear();
    EXPECT_TRUE(attributes.empty());
    EXPECT_FALSE(attributes.contains("c"));
    attributes["e"] = true;
    attributes["c"] = std::int64_t{1};
    names.clear();
    for (const auto& entry : attributes)
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string_view>{"e", "c"}));
}

TEST(HttpContext, AttributeAndLogFieldMapsAreCreatedOnceOnFirstUse) {
    HttpContext context;
    EXPECT_FALSE(context.extensions.contains<RequestAttributes>());
    request_attributes_mut(context)["tarvex.client_ip.source"] = std::string_view("forwarded");
    request_attributes_mut(context)["tarvex.client_ip.source"] = std::string("x-forwarded-for");
    request_attributes_mut(context)["retries"] = std::int64_t{2};
    EXPECT_EQ(request_attributes_mut(context).size(), 2u);
    EXPECT_EQ(std::get<std::string>(request_attributes_mut(context)["tarvex.client_ip.source"]),
              "x-forwarded-for");

    request_log_fields_mut(context)["upstream"] = std::string("10.0.0.1:80");
    request_log_fields_mut(context)["bytes"] = std::uint64_t{10};
    auto moved = context.extensions.remove<RequestLogFields>();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size(), 2u);
    EXPECT_TRUE(request_log_fields_mut(context).empty());
    EXPECT_EQ(request_attributes_mut(context).size(), 2u);  // the other map is untouched
}

// A stream that yields the given chunks, then ends or fails.
class ChunkStream : public HttpBodyStream {
  public:
    ChunkStream(std::deque<std::string> chunks, bool fail_at_end)
        : chunks_(std::move(chunks)), fail_(fail_at_end) {}
    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next_chunk() override {
        if (chunks_.empty()) {
            if (fail_)
                co_return make_error("connection reset");
            co_return std::optional<BodyChunk>{};
        }
        std::string c = std::move(chunks_.front());
        chunks_.pop_front();
        co_return std::optional<BodyChunk>{std::move(c)};
    }

    std::optional<HeaderMap> take_trailers() override { return std::exchange(trailers_, {}); }
    std::optional<HeaderMap> trailers_;

  private:
    std::deque<std::string> chunks_;
    bool fail_;
};

template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

TEST(HttpBody, BuffersAndStreamsReadTheSame) {
    HttpBody empty;
    EXPECT_EQ(empty.remaining_length(), 0u);
    EXPECT_EQ(run(empty.read_all(10)).value(), "");

    HttpBody buffer = HttpBody::from_buffer("hello");
    EXPECT_EQ(buffer.remaining_length(), 5u);
    auto first = run(buffer.next_chunk());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "hello");
    EXPECT_TRUE(buffer.is_empty());  // consumed
    EXPECT_FALSE(run(buffer.next_chunk()).value());

    HttpBody stream = HttpBody::from_stream(
        std::make_unique<ChunkStream>(std::deque<std::string>{"ab", "cd"}, false));
    EXPECT_FALSE(stream.remaining_length());
    EXPECT_EQ(run(stream.read_all(4)).value(), "abcd");
    EXPECT_FALSE(stream.take_trailers());

    auto with_trailers = std::make_unique<ChunkStream>(std::deque<std::string>{"x"}, false);
    with_trailers->trailers_.emplace().append("grpc-status", "0");
    HttpBody trailed = HttpBody::from_stream(std::move(with_trailers));
    EXPECT_EQ(run(trailed.read_all(10)).value(), "x");
    auto trailers = trailed.take_trailers();
    ASSERT_TRUE(trailers);
    EXPECT_EQ(trailers->find("grpc-status"), "0");
    EXPECT_FALSE(trailed.take_trailers());
    EXPECT_FALSE(buffer.take_trailers());
}

TEST(HttpBody, ReadAllStopsAtTheLimitAndReportsSourceErrors) {
    HttpBody big = HttpBody::from_stream(
        std::make_unique<ChunkStream>(std::deque<std::string>{"abc", "def"}, false));
    auto over = run(big.read_all(5));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "body exceeds 5 bytes");

    EXPECT_FALSE(run(HttpBody::from_buffer("123456").read_all(5)));

    HttpBody failing =
        HttpBody::from_stream(std::make_unique<ChunkStream>(std::deque<std::string>{"a"}, true));
    auto failed = run(failing.read_all(100));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "connection reset");
}

TEST(HttpResponse, VariantsAnswerWhatTheyAre) {
    auto custom = HttpResponse::custom(HttpResponseMessage{204, HttpVersion::Http11, {}, {}});
    ASSERT_NE(custom.as_custom(), nullptr);
    EXPECT_EQ(custom.as_custom()->status, 204);
    auto error = HttpResponse::builtin_error(403);
    ASSERT_NE(error.as_builtin_error(), nullptr);
    EXPECT_EQ(error.as_builtin_error()->status, 403);
    EXPECT_FALSE(error.as_builtin_error()->headers);
    EXPECT_TRUE(HttpResponse::abort().is_abort());
    EXPECT_EQ(HttpResponse::abort().as_custom(), nullptr);
}

}  // namespace
}  // namespace tarvex::http

#include "types/http/abuse_event.hpp"
#include "types/http/header_name.hpp"

namespace tarvex::http {
namespace {

class CountingAbuseSink final : public AbuseEventSink {
  public:
    bool record_event(const AbuseEvent&, HttpContext&) override { return false; }
    bool check_ban(const boost::asio::ip::address&, HttpContext&) override { return false; }
};

TEST(AbuseEventSinkTest, TheSlotIsSetOnceAndKept) {
    EXPECT_EQ(abuse_event_sink(), nullptr);
    auto first = std::make_shared<CountingAbuseSink>();
    EXPECT_FALSE(publish_abuse_event_sink(nullptr));
    EXPECT_TRUE(publish_abuse_event_sink(first));
    EXPECT_FALSE(publish_abuse_event_sink(std::make_shared<CountingAbuseSink>()));
    EXPECT_EQ(abuse_event_sink(), first.get());
    EXPECT_EQ(abuse_event_kind_name(AbuseEventKind::BruteForceFailure), "brute_force_failure");
}

TEST(HeaderNameTest, AcceptsTokensOnly) {
    for (std::string_view good : {"x-user", "X-Auth_Token", "a!#$%&'*+-.^_`|~9"}) {
        EXPECT_FALSE(header_name_error(good)) << good;
    }
    for (std::string_view bad : {"", "x user", "x:y", "x\ny", "caf\xc3\xa9", "(x)"}) {
        EXPECT_EQ(header_name_error(bad), "invalid HTTP header name") << bad;
    }
    EXPECT_TRUE(header_name_error(std::string(kMaxHeaderNameLength + 1, 'a')));
    EXPECT_EQ(lower_header_name("X-Auth-User"), "x-auth-user");
}

}  // namespace
}  // namespace tarvex::http

// Counts what the tests above ask the allocator for; otherwise the default behaviour.
void* operator new(std::size_t size) {
    if (tarvex::http::counting_news) {
        ++tarvex::http::counted_news;
        if (size == sizeof(tarvex::http::HttpContext)) {
            ++tarvex::http::context_sized_news;
        }
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
// The no-throw forms too (the standard library's temporary buffers use them): a sanitizer
// build would otherwise allocate them as `new` and see them freed here with `free`.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
