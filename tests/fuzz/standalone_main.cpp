// Replays a seed corpus and a bounded number of mutated inputs through a libFuzzer entry
// point, so that fuzz targets run in every ordinary build (and under the sanitizers).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// With TARVEX_FUZZ_CRASH set, an input that crashes the target is written to that path
// before the process dies, so that it can be replayed as a seed.
const char* crash_path = nullptr;
const std::uint8_t* current_data = nullptr;
std::size_t current_size = 0;

extern "C" void write_crashing_input(int signal) {
    if (crash_path != nullptr) {
        const int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, current_data, current_size);
            ::close(fd);
        }
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

int run_one(const std::uint8_t* data, std::size_t size) {
    current_data = data;
    current_size = size;
    return LLVMFuzzerTestOneInput(data, size);
}

}  // namespace

int main(int argc, char** argv) {
    crash_path = std::getenv("TARVEX_FUZZ_CRASH");
    if (crash_path != nullptr) {
        for (int signal : {SIGILL, SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGTRAP}) {
            std::signal(signal, write_crashing_input);
        }
    }
    long iterations = 10000;
    std::uint64_t seed = 12345;
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--iterations=", 0) == 0) {
            iterations = std::stol(arg.substr(13));
            continue;
        }
        // Another seed walks other mutations of the same corpus; the default is the one every
        // CTest run uses, so that a failure there replays without it.
        if (arg.rfind("--seed=", 0) == 0) {
            seed = std::stoull(arg.substr(7));
            continue;
        }
        std::filesystem::path p(arg);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(p)) {
            for (auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else if (std::filesystem::exists(p)) {
            files.push_back(p);
        }
        // In name order: the mutations depend on the order of the seeds, and a directory's
        // order depends on the file system, so that a crash seen on one machine replays on
        // every other.
        std::sort(files.begin(), files.end());
        for (auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
    }
    if (seeds.empty())
        seeds.push_back({});
    for (auto& s : seeds)
        run_one(s.data(), s.size());

    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> buf;
    for (long i = 0; i < iterations; ++i) {
        buf = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
                case 0:  // flip a byte
                    if (!buf.empty())
                        buf[rng() % buf.size()] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:  // insert a byte
                    buf.insert(buf.begin() + (buf.empty() ? 0 : rng() % (buf.size() + 1)),
                               static_cast<std::uint8_t>(rng()));
                    break;
                case 2:  // erase a run
                    if (!buf.empty()) {
                        std::size_t at = rng() % buf.size();
                        std::size_t n = std::min<std::size_t>(buf.size() - at, 1 + rng() % 16);
                        buf.erase(buf.begin() + at, buf.begin() + at + n);
                    }
                    break;
                case 3:  // duplicate a run
                    if (!buf.empty() && buf.size() < 65536) {
                        std::size_t at = rng() % buf.size();
                        std::size_t n = std::min<std::size_t>(buf.size() - at, 1 + rng() % 64);
                        std::vector<std::uint8_t> run(buf.begin() + at, buf.begin() + at + n);
                        buf.insert(buf.begin() + at, run.begin(), run.end());
                    }
                    break;
                default:  // splice with another seed
                {
                    auto& other = seeds[rng() % seeds.size()];
                    if (!other.empty()) {
                        std::size_t at = rng() % other.size();
                        buf.insert(buf.end(), other.begin() + at, other.end());
                    }
                }
            }
        }
        run_one(buf.data(), buf.size());
    }
    std::printf("fuzz: %zu seeds, %ld mutated inputs (seed %llu), no crash\n", seeds.size(),
                iterations, static_cast<unsigned long long>(seed));
    return 0;
}
