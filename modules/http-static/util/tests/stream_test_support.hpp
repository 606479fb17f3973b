/*
 * Gives stream tests a way to run a coroutine to its end on the calling thread, a reader that
 * collects the chunks of a body stream, a fixture with a temporary directory, and repeatable
 * sample text. drain passes drain_async through run, so a test reads a whole stream with one plain
 * call.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/result.hpp"
#include "types/http/file_descriptor.hpp"
#include "types/http/http_body.hpp"

namespace tarvex::http_static::testing {

// The io_context lives only for this call, so the task must not leave work behind that needs it.
// get() returns the result or rethrows what the coroutine threw.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context context(1);
    auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.run();
    return result.get();
}

// Chunks read before a failure are kept beside the error, so a test can check both.
struct Drained {
    std::vector<std::string> chunks;
    std::optional<Error> error;
    std::string joined() const {
        std::string out;
        for (const auto& c : chunks)
            out += c;
        return out;
    }
};

inline boost::asio::awaitable<Drained> drain_async(http::HttpBodyStream& stream) {
    Drained out;
    while (true) {
        auto item = co_await stream.next_chunk();
        // There are two levels here: a failed result is an error, while a good result holding an
        // empty optional is the normal end.
        if (!item) {
            out.error = item.error();
            co_return out;
        }
        if (!*item)
            co_return out;
        out.chunks.push_back(std::move(**item));
    }
}

inline Drained drain(http::HttpBodyStream& stream) {
    return run(drain_async(stream));
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/tarvex-static-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path write(const std::string& name, const std::string& content) {
        auto path = dir / name;
        // The temporary stream closes at the end of the statement, so the content is flushed
        // before the path is returned.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }
    http::FileDescriptor open(const std::filesystem::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return http::FileDescriptor(http::FileHandle(fd), path, http::SymlinkPolicy::Allowed);
    }

    std::filesystem::path dir;
};

// Bytes that compress, but not to nothing.
inline std::string sample_text(std::size_t size) {
    std::string out;
    out.reserve(size);
    // A fixed seed makes the text the same on every run.
    unsigned x = 12345;
    while (out.size() < size) {
        x = x * 1103515245 + 12345;
        out += "word" + std::to_string((x >> 16) % 97) + (x % 7 == 0 ? "\n" : " ");
    }
    // The last word can overshoot, so the text is cut to size.
    out.resize(size);
    return out;
}

}  // namespace tarvex::http_static::testing
