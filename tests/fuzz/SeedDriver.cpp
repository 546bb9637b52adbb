// Runs a fuzz target without libFuzzer: every file of the seed folders given
// on the command line, then deterministic mutations of each (truncations,
// flipped bytes, repeated halves), so that ordinary builds catch a crash or a
// sanitizer report on inputs near the seeds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Run(const std::string& s)
{
    // A copy of exactly the input's size, so that an overrun is an overrun.
    std::vector<uint8_t> buf(s.begin(), s.end());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
}

void Mutations(const std::string& seed, std::mt19937& rng)
{
    for (size_t n = 0; n <= seed.size(); ++n)
        Run(seed.substr(0, n));
    for (int i = 0; i < 200 && !seed.empty(); ++i) {
        std::string m = seed;
        int flips = 1 + int(rng() % 4);
        for (int f = 0; f < flips; ++f)
            m[rng() % m.size()] = char(rng());
        Run(m);
    }
    Run(seed + seed);
    Run(seed.substr(seed.size() / 2) + seed.substr(0, seed.size() / 2));
}

} // namespace

int main(int argc, char** argv)
{
    std::mt19937 rng(12345);
    int seeds = 0;
    Run("");
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (!std::filesystem::is_directory(argv[i], ec))
            continue;
        for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
            if (!e.is_regular_file())
                continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            Run(seed);
            Mutations(seed, rng);
            ++seeds;
        }
    }
    std::printf("%d seeds run\n", seeds);
    // A target without seeds tests nothing: fail so that it gets some.
    return seeds > 0 ? 0 : 1;
}
