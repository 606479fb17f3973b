/*
 * Checks the ACME renewal-info code from its text parsers up to whole fetches. The first tests
 * feed dates, Retry-After values and JSON straight to the parsers, with one table of accepted
 * input and one of refused input. The later ones start a Python child process as the authority,
 * write account files into a temporary cache folder and run fetch_renewal_info against it over
 * loopback HTTP. The path in each directory URL picks the child's behaviour, and the expected
 * outcome is either a usable window or an empty result.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "modules/tls-acme/cache.hpp"
#include "modules/tls-acme/provision/jws.hpp"
#include "modules/tls-acme/renewal_info.hpp"

namespace tarvex::tls_acme {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

// Drives one coroutine to its end on the calling thread. io.run() returns once the task has no
// work left, so the future is ready by then, and get() rethrows an exception that escaped the
// coroutine.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

// The cast cuts off the fraction, so a time 482196050.52 seconds after the epoch compares as
// 482196050.
std::int64_t unix_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(Rfc3339, ReadsOffsetsAndFractions) {
    struct Case {
        std::string_view text;
        std::int64_t unix;
    };
    // The offset is subtracted to reach UTC: 12:00:00+01:30 is 10:30:00Z, while 16:39:57-08:00
    // falls at 00:39:57Z on the next day and equals the lower-case z entry. Second 60 is held at
    // 59, hence 662687999, one less than the first second of 1991.
    for (const Case& c : std::vector<Case>{
             {"1970-01-01T00:00:00Z", 0},
             {"1985-04-12T23:20:50.52Z", 482196050},
             {"1996-12-19T16:39:57-08:00", 851042397},
             {"1996-12-20T00:39:57z", 851042397},
             {"2024-02-29T12:00:00+01:30", 1709202600},
             {"1990-12-31T23:59:60Z", 662687999},
         }) {
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(unix_of(*t), c.unix) << c.text;
    }
    // The table compares whole seconds only, so the fraction needs its own check: .52 must come
    // out as 520 ms, not 52.
    auto fraction = parse_rfc3339("1985-04-12T23:20:50.52Z");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(fraction->time_since_epoch())
                      .count() %
                  1000,
              520);
    // Beyond the clock's range: as far as it reaches, never wrapped into the past.
    EXPECT_GT(*parse_rfc3339("2999-01-01T00:00:00+02:00"), *parse_rfc3339("2200-01-01T00:00:00Z"));
    // Year 1 is the same case at the lower end: it must stay before the epoch and not wrap round
    // to a late date.
    EXPECT_LT(*parse_rfc3339("0001-01-01T00:00:00Z"), *parse_rfc3339("1970-01-01T00:00:00Z"));
    // Each entry breaks one rule: among them a missing time, a missing offset, a dot without
    // digits, 29 February in a common year, hour 24, an offset without its colon or with minute
    // 60, and a trailing space.
    for (std::string_view bad :
         {"", "1985-04-12", "1985-04-12T23:20:50", "1985-04-12 23:20:50Z", "1985-04-12T23:20:50.Z",
          "1985-13-12T23:20:50Z", "2023-02-29T00:00:00Z", "1985-04-12T24:00:00Z",
          "1985-04-12T23:20:50+0100", "1985-04-12T23:20:50Z ", "1985-04-12T23:20:50+01:60",
          "x985-04-12T23:20:50Z"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

TEST(RetryAfter, ReadsSecondsAndTheThreeDateForms) {
    const Clock::time_point now(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37
    struct Case {
        std::string_view value;
        std::int64_t seconds;
    };
    // The dates are given relative to now, so 08:50:37 is 60 seconds after 08:49:37. The two-digit
    // year 94 has to be read as 1994. The last number does not fit in 64 bits and is cut to 100
    // years of 365 days, 3153600000 seconds, which is itself too large for a 32-bit int and so
    // needs the ll suffix.
    for (const Case& c : std::vector<Case>{
             {"120", 120},
             {" 0 ", 0},
             {"Sun, 06 Nov 1994 08:50:37 GMT", 60},
             {"Sunday, 06-Nov-94 08:51:37 GMT", 120},
             {"Sun Nov  6 08:52:37 1994", 180},
             {"Sat, 05 Nov 1994 08:49:37 GMT", 0},  // in the past: no wait
             {"99999999999999999999999", 100ll * 365 * 86400},
         }) {
        auto delay = parse_retry_after(c.value, now);
        ASSERT_TRUE(delay) << c.value;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*delay).count(), c.seconds)
            << c.value;
    }
    // Signs, fractions and zones other than GMT are refused, as are dates that do not exist, such
    // as 31 February. An empty result differs from a delay of 0, which is a valid answer.
    for (std::string_view bad :
         {"", "-5", "1.5", "soon", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 25:49:37 GMT"}) {
        EXPECT_FALSE(parse_retry_after(bad, now)) << bad;
    }
}

TEST(RenewalInfoReader, NeedsBothWindowBoundsAndRefusesDuplicates) {
    // The member "other" is unknown to the reader and must be skipped along with its nested array,
    // not refused.
    auto info = parse_renewal_info(
        R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z"},)"
        R"("explanationURL":"https://ca/why","other":[1,2]})");
    ASSERT_TRUE(info);
    EXPECT_EQ(unix_of(info->window_start), 1735776000);
    EXPECT_EQ(unix_of(info->window_end), 1735862400);
    EXPECT_EQ(info->explanation_url, "https://ca/why");
    auto plain = parse_renewal_info(
        R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z"}})");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->explanation_url);
    // A second "start" is refused although both values are valid dates, since either could be
    // meant. A window that ends before it starts fails too, and an explanationURL of the wrong
    // type spoils the whole answer even though the member is optional.
    for (std::string_view bad : {
             R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z"}})",
             R"({"suggestedWindow":{"end":"2025-01-02T00:00:00Z"}})",
             R"({"suggestedWindow":{"start":"yesterday","end":"2025-01-02T00:00:00Z"}})",
             R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z",)"
             R"("start":"2025-01-01T00:00:00Z"}})",
             R"({"suggestedWindow":[]})",
             R"({"suggestedWindow":{"start":"2025-01-03T00:00:00Z","end":"2025-01-02T00:00:00Z"}})",
             R"([])",
             R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z"},)"
             R"("explanationURL":5})",
             "{",
         }) {
        EXPECT_FALSE(parse_renewal_info(bad)) << bad;
    }
}

// The stand-in authority of tests/ari_standin.py, on a free loopback port.
class StandIn {
  public:
    // Forks the child with its stdin and stdout on two pipes, then blocks until it has printed its
    // port as the first line. If Python cannot be started the child exits with 127, the read sees
    // end of file and port_ becomes 0, which SetUp turns into a failure.
    StandIn() {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            const std::string script = std::string(TARVEX_TEST_DATA) + "/ari_standin.py";
            ::execlp("python3", "python3", script.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // This write end stays open for the life of the object, because closing it is the signal
        // for the child to stop.
        stdin_ = in[1];
        char buffer[32] = {};
        std::size_t n = 0;
        while (n < sizeof buffer - 1) {
            const ssize_t r = ::read(out[0], buffer + n, 1);
            // Reading byte by byte stops exactly at the newline. The newline stays in the buffer,
            // where atoi ends the number at it, and the last byte is never written, so the text is
            // always terminated.
            if (r <= 0 || buffer[n] == '\n') {
                break;
            }
            ++n;
        }
        ::close(out[0]);
        port_ = std::atoi(buffer);
    }
    ~StandIn() {
        ::close(stdin_);
        // The wait comes after stdin is closed. The other way round it would block forever on a
        // child that is still waiting for its input to end.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// GoogleTest builds a new fixture object for every test, so each test has its own child process
// and port.
class FetchRenewalInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(standin_.port(), 0);
        // The process id keeps test programs running at the same time apart. Ids are reused, so a
        // folder left by an earlier run is removed first.
        folder_ =
            std::filesystem::temp_directory_path() / ("tarvex-ari-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // A configuration whose primary and fallback directories are these stand-in paths, each
    // with a cached account unless `cached` says otherwise.
    AcmeConfig config(std::vector<std::string> paths, std::vector<bool> cached = {}) {
        AcmeConfig c;
        c.cache_folder = folder_;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            DirectorySettings d{standin_.url(paths[i]), {"mailto:ops@example.com"}, {}};
            // When `cached` is given it needs an entry for every path, since it is indexed
            // alongside them.
            if (cached.empty() || cached[i]) {
                auto key = AccountKey::generate();
                const AccountCredentials credentials{d.directory_url + "/acct/1",
                                                     base64url_encode(key->to_pkcs8()),
                                                     d.directory_url};
                // The file name is derived from the contacts and the directory URL, so both must
                // equal what the configuration below receives, or the account would not be found.
                EXPECT_TRUE(cache_write_file(folder_,
                                             account_cache_key(d.contacts, d.directory_url),
                                             write_account_credentials(credentials)));
            }
            // The first path becomes the primary directory and the rest become fallbacks in the
            // order given.
            if (i == 0) {
                c.directory_url = d.directory_url;
                c.contacts = d.contacts;
            } else {
                c.fallbacks.push_back(d);
            }
        }
        return c;
    }

    StandIn standin_;
    std::filesystem::path folder_;
};

TEST_F(FetchRenewalInfo, APastWindowIsDueAndAFutureOneIsNot) {
    auto past = run(fetch_renewal_info(config({"/dir/past"}), "abc.def"));
    ASSERT_TRUE(past);
    EXPECT_LT(past->info.window_start, Clock::now());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(past->retry_after).count(), 3600);

    auto future = run(fetch_renewal_info(config({"/dir/future"}), "abc.def"));
    ASSERT_TRUE(future);
    EXPECT_GT(future->info.window_start, Clock::now());
    EXPECT_EQ(future->info.explanation_url, "https://ca.test/why");
    EXPECT_GT(future->retry_after, std::chrono::hours(1));
}

TEST_F(FetchRenewalInfo, UnusableAnswersFallBackToTheLifetimeRule) {
    // These paths cover missing or unusable answers, and each must give an empty result, not an
    // exception.
    for (const char* path : {"/dir/noretry", "/dir/badjson", "/dir/noend", "/dir/problem",
                             "/dir-plain", "/dir/unknown", "/nothing-here"}) {
        EXPECT_FALSE(run(fetch_renewal_info(config({path}), "abc.def"))) << path;
    }
    // Without a cached account there is no one to ask.
    EXPECT_FALSE(run(fetch_renewal_info(config({"/dir/past"}, {false}), "abc.def")));
    // config() has still written the account to disk, so the absent cache folder is the only thing
    // that makes this call fail.
    AcmeConfig memory = config({"/dir/past"});
    memory.cache_folder.reset();
    EXPECT_FALSE(run(fetch_renewal_info(memory, "abc.def")));
}

TEST_F(FetchRenewalInfo, CandidateAccountsAreTriedInOrder) {
    // The primary's answer has no Retry-After; the first fallback has no account; the second
    // answers.
    auto info = run(fetch_renewal_info(
        config({"/dir/noretry", "/dir/past", "/dir/future"}, {true, false, true}), "abc.def"));
    // A start in the future shows that the last candidate answered, as /dir/past would have given
    // one that is already over.
    ASSERT_TRUE(info);
    EXPECT_GT(info->info.window_start, Clock::now());
    // The first usable answer wins.
    auto first = run(fetch_renewal_info(config({"/dir/past", "/dir/future"}), "abc.def"));
    ASSERT_TRUE(first);
    EXPECT_LT(first->info.window_start, Clock::now());
}

}  // namespace
}  // namespace tarvex::tls_acme
