/*
 * Builds the built-in model table in code, row by row, and answers two questions about models:
 * which entries fit a memory budget and whether a repository's owner is on a fixed list. Each row
 * goes through one helper that fills a registry entry, and rows for split models also expand their
 * shard paths from a folder, a stem and a count. The memory filter works on whatever entries the
 * caller passes, and the owner check reads only its own list, not the table. The only shared state
 * is constant, so no call order is needed.
 */
#include "inference/model_registry/curated.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vellomar::inference::model_registry {

namespace {

// The array length must equal the number of names: a spare slot would hold an empty view, which
// would match an id with an empty owner.
constexpr std::array<std::string_view, 12> TRUSTED_OWNERS = {
    "Qwen",        "google",        "unsloth",            "microsoft", "mistralai", "MiniMaxAI",
    "meta-llama",  "deepseek-ai",   "lmstudio-community", "quenthorn", "Marvetin",  "mlx-community",
};

// Five strings stand side by side, so swapped arguments still compile. For an entry without shards
// the downloader compares size_bytes with the finished file and rejects a difference, so it must
// be the exact byte count.
RegistryEntry curated(std::string name, std::string repo, std::string filename, std::string quantization, std::string params,
                      std::vector<std::string> languages, std::vector<std::string> tags, std::uint64_t size_bytes,
                      std::uint64_t min_ram_mb, std::string description, std::vector<std::string> shards = {}) {
    RegistryEntry e;
    e.name = std::move(name);
    e.repo = std::move(repo);
    e.filename = std::move(filename);
    e.size_bytes = size_bytes;
    e.quantization = std::move(quantization);
    e.params = std::move(params);
    e.languages = std::move(languages);
    e.tags = std::move(tags);
    e.min_ram_mb = min_ram_mb;
    e.description = std::move(description);
    e.tier = ModelTier::Recommended;
    e.downloads = 0;
    e.shards = std::move(shards);
    return e;
}

std::vector<std::string> shard_paths(const std::string& folder, const std::string& stem, int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) {
        // The tail takes 20 characters plus the terminator at five digits, and 31 bytes even with
        // ten-digit numbers, so it fits.
        char tail[32];
        // Shards count from 1: folder "Q4_K_M", stem "MiniMax-M2.1-Q4_K_M" and count 3 start with
        // "Q4_K_M/MiniMax-M2.1-Q4_K_M-00001-of-00003.gguf".
        std::snprintf(tail, sizeof tail, "-%05d-of-%05d.gguf", i, count);
        out.push_back(folder + "/" + stem + tail);
    }
    return out;
}

}  // namespace

std::vector<RegistryEntry> builtin_registry() {
    using L = std::vector<std::string>;
    const L all4 = {"en", "zh", "ja", "ko"}, en_zh = {"en", "zh"};
    std::vector<RegistryEntry> out;
    // Matches the number of rows below; a wrong value would cost only a reallocation or some spare
    // room.
    out.reserve(11);
    out.push_back(curated("Qwen3-8B", "Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Q4_K_M", "8B", all4,
                          {"chat", "code", "reasoning"}, 5027783488, 6000, "通用對話與程式碼，多語言支援"));
    out.push_back(curated("Gemma-3-4B", "quenthorn/google_gemma-3-4b-it-GGUF", "google_gemma-3-4b-it-Q4_K_M.gguf", "Q4_K_M", "4B",
                          en_zh, {"chat", "fast"}, 2489758112, 3500, "輕量快速，適合簡單任務與分類"));
    out.push_back(curated("Gemma-4-E2B", "unsloth/gemma-4-E2B-it-GGUF", "gemma-4-E2B-it-Q4_K_M.gguf", "Q4_K_M", "2B", en_zh,
                          {"chat", "fast", "low-ram"}, 3340262400, 3000, "Gemma 4 極輕量，適合低 RAM 設備"));
    out.push_back(curated("Gemma-4-E4B", "unsloth/gemma-4-E4B-it-GGUF", "gemma-4-E4B-it-Q4_K_M.gguf", "Q4_K_M", "4B", en_zh,
                          {"chat", "code", "fast"}, 5350706585, 5000, "Gemma 4 輕量版，通用對話與程式碼"));
    out.push_back(curated("Gemma-4-26B-A4B", "unsloth/gemma-4-26B-A4B-it-GGUF", "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf", "Q4_K_M",
                          "26B", all4, {"chat", "code", "reasoning", "moe"}, 18140873830, 20000,
                          "Gemma 4 MoE（26B 總參數/4B 活躍），高品質推理"));
    out.push_back(curated("Qwen3-1.7B", "Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", "Q8_0", "1.7B", en_zh,
                          {"chat", "fast", "low-ram"}, 1834426016, 2000, "極輕量，適合 RAM 不足的設備"));
    out.push_back(curated("Qwen3-14B", "Qwen/Qwen3-14B-GGUF", "Qwen3-14B-Q4_K_M.gguf", "Q4_K_M", "14B", all4,
                          {"chat", "code", "reasoning"}, 9001752960, 10000, "高品質推理與程式碼，需 10GB+ RAM"));
    out.push_back(curated("Qwen3-32B", "Qwen/Qwen3-32B-GGUF", "Qwen3-32B-Q4_K_M.gguf", "Q4_K_M", "32B", all4,
                          {"chat", "code", "reasoning", "advanced"}, 19762149024, 22000, "接近 Claude 等級的推理能力，需 22GB+ RAM"));
    // The filename is the first shard's name without its folder, because the downloader refuses
    // names containing "/"; the folder appears only in the shard paths. The shard count must agree
    // with the "-of-" part of the filename.
    out.push_back(curated("MiniMax-M2.1", "unsloth/MiniMax-M2.1-GGUF", "MiniMax-M2.1-Q4_K_M-00001-of-00003.gguf", "Q4_K_M", "229B",
                          en_zh, {"chat", "code", "reasoning", "moe"}, 148520437760, 160000,
                          "MiniMax M2.1 MoE 229B，需大量 RAM 或分散式推理", shard_paths("Q4_K_M", "MiniMax-M2.1-Q4_K_M", 3)));
    out.push_back(curated("MiniMax-M2.5", "unsloth/MiniMax-M2.5-GGUF", "MiniMax-M2.5-Q4_K_M-00001-of-00004.gguf", "Q4_K_M", "229B",
                          en_zh, {"chat", "code", "reasoning", "moe"}, 148198564864, 160000,
                          "MiniMax M2.5 MoE 229B，程式碼與長程規劃", shard_paths("Q4_K_M", "MiniMax-M2.5-Q4_K_M", 4)));
    // Folder and stem carry the "UD-" prefix here, while the quantization field stays plain
    // "Q4_K_M".
    out.push_back(curated("MiniMax-M2.7", "unsloth/MiniMax-M2.7-GGUF", "MiniMax-M2.7-UD-Q4_K_M-00001-of-00004.gguf", "Q4_K_M",
                          "229B", en_zh, {"chat", "code", "reasoning", "moe", "advanced"}, 150323855360, 160000,
                          "MiniMax M2.7 MoE 229B 旗艦模型，最強推理能力", shard_paths("UD-Q4_K_M", "MiniMax-M2.7-UD-Q4_K_M", 4)));
    return out;
}

std::vector<RegistryEntry> filter_by_hardware(std::span<const RegistryEntry> entries, std::uint64_t available_mb) {
    std::vector<RegistryEntry> out;
    for (const auto& e : entries)
        if (e.min_ram_mb <= available_mb) out.push_back(e);
    return out;
}

bool is_trusted(std::string_view repo) {
    // Without a "/", find gives npos and substr takes the whole id.
    const auto owner = repo.substr(0, repo.find('/'));
    return std::ranges::find(TRUSTED_OWNERS, owner) != TRUSTED_OWNERS.end();
}

}  // namespace vellomar::inference::model_registry
