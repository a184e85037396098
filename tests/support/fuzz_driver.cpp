// Runs a fuzz entry point without libFuzzer: every seed file first, then random
// mutations of the seeds (bit flips, byte changes, insertions, deletions, splices of two
// seeds) until the time is up. A crash or a sanitizer report fails the run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Feeds one entry point, defined elsewhere, with inputs from three sources: a single file named on
// the command line, every seed file as it stands, and random mutations of those seeds. The seeds
// are read into memory once, and the mutation loop draws from that list with a single generator.
// With the same seed files and the same random seed, the inputs therefore come in the same order,
// and only their number depends on the time allowed. Failure shows as the death of the process,
// since the entry point's return value is ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// An empty name or a path that is not a directory gives an empty list, which the rest of the
// driver accepts: mutation then starts from an empty string.
std::vector<std::string> load_seeds(const std::string& dir) {
    std::vector<std::string> seeds;
    if (dir.empty() || !std::filesystem::is_directory(dir)) return seeds;
    std::vector<std::filesystem::path> files;
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory iteration has no defined order, and mutate picks seeds by index, so without the
    // sort one random seed could give different inputs on different machines.
    std::sort(files.begin(), files.end());
    for (auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

std::string mutate(const std::vector<std::string>& seeds, std::mt19937_64& rng) {
    std::string data = seeds.empty() ? std::string() : seeds[rng() % seeds.size()];
    // One to eight changes are stacked on the same string. Operations that need existing bytes do
    // nothing on an empty one, so only cases 2 and 4 can make it grow from nothing.
    int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 6) {
            case 0:
                if (!data.empty()) data[rng() % data.size()] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1:
                if (!data.empty()) data[rng() % data.size()] = static_cast<char>(rng());
                break;
            case 2: {
                // The array begins with a NUL byte, so its length must come from sizeof; the
                // subtraction below leaves out the terminator the compiler adds.
                static const char interesting[] = "\0\n\r\t \"'\\:;=<>[]{}%@/#";
                // The extra one lets the insertion fall after the last byte as well as before any
                // other.
                std::size_t pos = data.empty() ? 0 : rng() % (data.size() + 1);
                data.insert(pos, 1, interesting[rng() % (sizeof(interesting) - 1)]);
                break;
            }
            case 3:
                if (!data.empty()) {
                    std::size_t pos = rng() % data.size();
                    // The minimum keeps the cut inside the string: with 10 bytes and pos 7, one to
                    // three bytes go.
                    data.erase(pos, 1 + rng() % std::min<std::size_t>(16, data.size() - pos));
                }
                break;
            case 4:
                if (!seeds.empty()) {
                    const std::string& other = seeds[rng() % seeds.size()];
                    if (!other.empty()) {
                        std::size_t from = rng() % other.size();
                        std::size_t pos = data.empty() ? 0 : rng() % (data.size() + 1);
                        data.insert(pos, other.substr(from, 1 + rng() % 64));
                    }
                }
                break;
            case 5:
                if (!data.empty()) {
                    std::size_t pos = rng() % data.size();
                    std::size_t len = 1 + rng() % std::min<std::size_t>(32, data.size() - pos);
                    // substr makes a separate copy, so the string can grow while its own bytes are
                    // inserted.
                    data.insert(pos, data.substr(pos, len));
                }
                break;
        }
    }
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::string seed_dir;
    std::uint64_t seed = 0x5eed;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (arg == "--seeds" && i + 1 < argc) seed_dir = argv[++i];
        else if (arg == "--random-seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 0);
        else {
            // A file given by itself is run once: reproduces a crash.
            std::ifstream in(arg, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
            return 0;
        }
    }
    std::vector<std::string> seeds = load_seeds(seed_dir);
    for (auto& s : seeds) LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());

    std::mt19937_64 rng(seed);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    // The clock is read only between inputs, so one slow call can run past the deadline. With zero
    // seconds just the unmodified seeds are run.
    while (std::chrono::steady_clock::now() < deadline) {
        std::string data = mutate(seeds, rng);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        ++runs;
    }
    std::printf("fuzz: %zu seeds, %llu mutated inputs, no crash\n", seeds.size(), static_cast<unsigned long long>(runs));
    return 0;
}
