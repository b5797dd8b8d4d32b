/*
 * Loads one parser's seed files, hands each to the check unchanged, then checks random mutations
 * of them until a deadline passes. The seeds are sorted and both the choice of seed and its
 * mutations draw from one generator, so the same random seed replays the same sequence of inputs.
 * A check reports a broken rule through fail, which prints the input and aborts, so run returns 0
 * only when no check ended the process.
 */
#include "driver.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vellomar::fuzz {

namespace {

std::vector<std::string> load_seeds(std::string_view parser) {
    std::vector<std::filesystem::path> files;
    const auto dir = std::filesystem::path(VELLOMAR_FUZZ_SEEDS) / parser;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    // directory_iterator gives no fixed order and seeds are picked by index, so without the sort
    // the same random seed could lead to other inputs on another machine.
    std::sort(files.begin(), files.end());
    std::vector<std::string> seeds;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        seeds.push_back(text.str());
    }
    return seeds;
}

constexpr std::array<char, 16> INTERESTING = {'\0', '\n', '\r', '\t', ' ', '"', '\'', '\\', '=', '[', ']', '{', '}', ':', '-',
                                             static_cast<char>(0xFF)};

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
    auto below = [&rng](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const std::size_t rounds = 1 + below(6);
    for (std::size_t r = 0; r < rounds; ++r) {
        // An earlier round can erase the whole text: "ab" cut by 8 at 0 leaves nothing. One byte
        // is put back so that s[at] below has something to index.
        if (s.empty()) s.push_back(INTERESTING[below(INTERESTING.size())]);
        const std::size_t at = below(s.size());
        switch (below(7)) {
            case 0: s[at] = static_cast<char>(s[at] ^ (1 << below(8))); break;
            case 1: s[at] = INTERESTING[below(INTERESTING.size())]; break;
            case 2: s[at] = static_cast<char>(rng()); break;
            case 3: s.erase(at, 1 + below(8)); break;
            case 4: s.insert(at, 1, INTERESTING[below(INTERESTING.size())]); break;
            case 5: {  // a run repeated in place
                // at is below s.size(), so at least one byte is left to repeat and the run stays
                // inside the text: 5 bytes with at = 3 give a run of 1 or 2.
                const std::size_t len = 1 + below(std::min<std::size_t>(16, s.size() - at));
                s.insert(at, s.substr(at, len));
                break;
            }
            default: {  // a run of another seed spliced in
                const auto& other = seeds[below(seeds.size())];
                if (other.empty()) break;
                const std::size_t from = below(other.size());
                s.insert(at, other.substr(from, 1 + below(32)));
                break;
            }
        }
    }
    return s;
}

}  // namespace

void fail(std::string_view what, std::string_view input) {
    std::fprintf(stderr, "fuzz: %.*s\ninput (%zu bytes):", static_cast<int>(what.size()), what.data(), input.size());
    // Unsigned, so the byte 0xFF prints as ff and not as a sign-extended ffffffff.
    for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

int run(std::string_view parser, const Check& check) {
    const auto seeds = load_seeds(parser);
    if (seeds.empty()) {
        std::fprintf(stderr, "fuzz %.*s: no seeds\n", static_cast<int>(parser.size()), parser.data());
        return 1;
    }
    double seconds = 3;
    if (const char* s = std::getenv("VELLOMAR_FUZZ_SECONDS")) seconds = std::strtod(s, nullptr);
    // One fixed sequence by default, so a test run is repeatable; longer runs pick their own.
    std::uint64_t seed = 1;
    if (const char* s = std::getenv("VELLOMAR_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
    std::printf("fuzz %.*s: %zu seeds, %.0f s, VELLOMAR_FUZZ_SEED=%llu\n", static_cast<int>(parser.size()), parser.data(),
                seeds.size(), seconds, static_cast<unsigned long long>(seed));
    std::fflush(stdout);

    // The parsers warn about what they skip; thousands of such lines are not the result.
    log::Filter quiet;
    quiet.default_level = log::Level::Error;
    log::set_filter(quiet);

    for (const auto& s : seeds) check(s);
    std::mt19937_64 rng(seed);
    // The clock starts after the seed replay and is read once per 16 inputs. A length of 0, which
    // strtod also returns for text that is no number, leaves just the replay.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t runs = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 16; ++i, ++runs) check(mutate(seeds[rng() % seeds.size()], seeds, rng));
    }
    std::printf("fuzz %.*s: %zu inputs, no fault\n", static_cast<int>(parser.size()), parser.data(), runs);
    return 0;
}

}  // namespace vellomar::fuzz
