/*
 * Gives the stage tests their common ground: a temporary directory, file contexts opened on files
 * in it, configuration built in code, and helpers that run coroutines and read bodies to the end.
 * A test writes its files first, then builds a context, because the context opens the file and
 * reads its metadata at once. Configuration blocks go from outermost to innermost. The sink and
 * `export_spans` switch on the recording of span attributes and log fields for a single request.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/http-server/handler/http_error_context.hpp"
#include "modules/http-server/handler/http_file_context.hpp"
#include "types/http/file_descriptor.hpp"
#include "types/observability/observability_emitter.hpp"

namespace tarvex::http_static::testing {

using core::ServerConfigurationBlock;
using core::ServerConfigurationDirectiveEntry;
using core::ServerConfigurationValue;

// Runs one coroutine to its end on a private event loop in the calling thread. `context.run()`
// returns when the work is done, so `get()` then finds the result ready, and it rethrows an
// exception that left the coroutine.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context context(1);
    auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.run();
    return result.get();
}

inline ServerConfigurationValue s(std::string text) {
    return ServerConfigurationValue::string(std::move(text));
}
inline ServerConfigurationValue b(bool value) {
    return ServerConfigurationValue::boolean(value);
}
inline ServerConfigurationValue n(std::int64_t value) {
    return ServerConfigurationValue::number(value);
}

// A block built directive by directive, each call adding one entry.
class BlockBuilder {
  public:
    // Repeating a name appends another entry and does not replace the earlier one. Without `args`
    // the entry is a bare directive with an empty argument list.
    BlockBuilder& add(const std::string& name, std::vector<ServerConfigurationValue> args = {}) {
        ServerConfigurationDirectiveEntry entry;
        entry.args = std::move(args);
        block_.directives_mut()[name].push_back(std::move(entry));
        return *this;
    }
    // Copies the block, so a builder can be used for several contexts and extended later without
    // changing what was already built.
    std::shared_ptr<const ServerConfigurationBlock> build() const {
        return std::make_shared<const ServerConfigurationBlock>(block_);
    }
    ServerConfigurationBlock block() const { return block_; }

  private:
    ServerConfigurationBlock block_;
};

// Outermost first.
inline core::LayeredConfiguration layers(std::vector<BlockBuilder> blocks) {
    core::ConfigurationLayers list;
    for (const auto& block : blocks)
        list.push_back(block.build());
    return core::LayeredConfiguration(
        std::make_shared<const core::ConfigurationLayers>(std::move(list)));
}

// When reading fails, `body` holds what arrived before the error.
struct Drained {
    std::string body;
    std::optional<Error> error;
};

inline boost::asio::awaitable<Drained> drain_async(http::HttpBody& body) {
    Drained out;
    while (true) {
        auto item = co_await body.next_chunk();
        // Two levels are told apart: the outer result is a read error, while an empty inner
        // optional is the normal end of the body.
        if (!item) {
            out.error = item.error();
            co_return out;
        }
        if (!*item)
            co_return out;
        out.body += **item;
    }
}

inline std::string drain(http::HttpBody& body) {
    auto drained = run(drain_async(body));
    // The message behind `<<` is evaluated just when the expectation fails, which is when `error`
    // has a value.
    EXPECT_FALSE(drained.error) << drained.error->message();
    return drained.body;
}

// The header fields as "name: value" lines, in order.
inline std::vector<std::string> header_lines(const http::HeaderMap& headers) {
    std::vector<std::string> out;
    for (const auto& field : headers)
        out.push_back(field.name + ": " + field.value);
    return out;
}

// Takes the spans of a request: with it in the emitter, stages record span attributes. It takes
// access-log records too unless told not to.
class SpanSink final : public observability::ObservabilitySink {
  public:
    explicit SpanSink(bool access_logs = true) : access_logs_(access_logs) {}
    // Events are dropped; the sink matters for its `wants_` answers.
    void emit(observability::ObservabilityEvent) override {}
    void emit_shared(observability::SharedObservabilityEvent) override {}
    bool wants_traces() const override { return true; }
    bool wants_logs() const override { return false; }
    bool wants_access_logs() const override { return access_logs_; }

  private:
    bool access_logs_;
};

// Makes the request one whose spans are exported (and its access-log record, unless not).
inline void export_spans(http::HttpFileContext& context, bool access_logs = true) {
    // Has to be called before the stage runs, since the stage decides by the emitter what to
    // record.
    context.http.emitter = std::make_shared<const observability::ObservabilityEmitter>(
        std::vector<std::shared_ptr<observability::ObservabilitySink>>{
            std::make_shared<SpanSink>(access_logs)},
        std::nullopt);
}

class StageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // `mkdtemp` writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/tarvex-stage-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
    // given.
    std::filesystem::path write(const std::string& name, const std::string& content) {
        auto path = root / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    // A file context as the file pipeline hands it over, for `name` below the root.
    http::HttpFileContext file_context(
        const std::string& name, std::string method = "GET",
        std::vector<std::pair<std::string, std::string>> headers = {},
        std::vector<BlockBuilder> config = {}) {
        // The file context refers to the request context, which therefore lives in the fixture and
        // outlasts the call.
        http::HttpFileContext context(requests_.emplace_back(), root);
        // An empty name means the root itself; joining it would add a trailing slash to the path.
        context.set_path(name.empty() ? root : root / name);
        // Opening read-only works for directories too, so a test can pass a folder's name.
        const int fd = ::open(context.path().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << context.path();
        http::FileHandle handle(fd);
        // Read while `handle` still owns the descriptor; it is moved into `context.file` just
        // below.
        auto metadata = http::read_file_metadata(handle);
        EXPECT_TRUE(metadata);
        context.metadata = *metadata;
        context.file =
            http::FileDescriptor(std::move(handle), context.path(), http::SymlinkPolicy::Denied);
        // A fixed value makes entity tags predictable: the tests expect W/"0123456789abcdef" and
        // forms of it with a suffix.
        context.validator_material = "0123456789abcdef";
        http::HttpRequest request;
        request.method = std::move(method);
        request.uri = *http::Uri::parse("/" + name);
        for (auto& [k, v] : headers)
            request.headers.append(k, v);
        context.http.request = std::move(request);
        // The default configuration is a single `root` block. A test that passes its own blocks
        // has to include `root`, or the static file stage passes the request on.
        if (config.empty())
            config.push_back(BlockBuilder().add("root", {s(root.string())}));
        context.http.configuration = layers(std::move(config));
        return context;
    }

    std::filesystem::path root;

  private:
    // The request contexts the file contexts refer to.
    std::deque<http::HttpContext> requests_;
};

}  // namespace tarvex::http_static::testing
