// A wiki of `pages` pages of about 1.5 KB (the first 20 in the identity and core layers, the rest
// spread over the four topic directories), as the wiki and reply-turn benchmarks read it.
#pragma once

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace vellomar::bench {

inline void write_wiki_pages(const std::filesystem::path& wiki, int pages) {
    static constexpr const char* WORDS[] = {"invoice", "customer", "shipping", "refund", "policy", "warehouse", "pricing",
                                            "contract", "meeting", "schedule", "support", "ticket", "release", "budget",
                                            "supplier", "quality", "return", "payment", "delivery", "account"};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> word(0, 19);
    const char* dirs[] = {"entities", "concepts", "sources", "synthesis"};
    for (int i = 0; i < pages; ++i) {
        const auto dir = wiki / dirs[i % 4];
        std::filesystem::create_directories(dir);
        const char* layer = i < 5 ? "identity" : i < 20 ? "core" : "deep";
        std::string body;
        while (body.size() < 1400) {
            for (int w = 0; w < 12; ++w) {
                body += WORDS[word(rng)];
                body += ' ';
            }
            body += "\n";
        }
        std::ofstream(dir / fmt::format("page-{:04}.md", i))
            << fmt::format("---\ntitle: \"Page {}\"\ncreated: 2025-01-01T00:00:00+00:00\nupdated: 2025-01-02T00:00:00+00:00\n"
                           "tags: [\"t{}\"]\nlayer: {}\ntrust: 0.{}\n---\n\n{}",
                           i, i % 7, layer, 3 + i % 6, i < 20 ? body.substr(0, 300) : body);
    }
}

}  // namespace vellomar::bench
