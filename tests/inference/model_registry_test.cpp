// The model catalogue's records: the curated list, memory filter, display sizes, model ids, hub
// and shard addresses, trusted owners and the JSON form the search cache keeps.
#include "inference/model_registry/curated.hpp"
#include "inference/model_registry/registry.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using namespace vellomar::inference::model_registry;

namespace {

// Keeps the order of the entries, so the comparisons below check order as well as membership.
std::vector<std::string> names(const std::vector<RegistryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST(ModelRegistry, CuratedCatalogueAndTheMemoryFilter) {
    const auto all = builtin_registry();
    // Stops the test here on a wrong size, since fixed positions up to 10 are indexed further
    // down.
    ASSERT_EQ(all.size(), 11u);
    const std::vector<std::string> want = {"Qwen3-8B",   "Gemma-3-4B", "Gemma-4-E2B",  "Gemma-4-E4B",  "Gemma-4-26B-A4B", "Qwen3-1.7B",
                                           "Qwen3-14B",  "Qwen3-32B",  "MiniMax-M2.1", "MiniMax-M2.5", "MiniMax-M2.7"};
    EXPECT_EQ(names(all), want);
    std::vector<std::size_t> shard_counts;
    for (const auto& e : all) {
        EXPECT_EQ(e.tier, ModelTier::Recommended) << e.name;
        EXPECT_EQ(e.downloads, 0u) << e.name;
        EXPECT_TRUE(is_trusted(e.repo)) << e.repo;
        shard_counts.push_back(e.shards.size());
    }
    // A model in a single file has an empty shard list, not a list of one; only the last three are
    // split.
    EXPECT_EQ(shard_counts, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 4}));
    EXPECT_EQ(all[0].languages, (std::vector<std::string>{"en", "zh", "ja", "ko"}));
    EXPECT_EQ(all[10].tags, (std::vector<std::string>{"chat", "code", "reasoning", "moe", "advanced"}));
    EXPECT_EQ(all[4].description, "Gemma 4 MoE（26B 總參數/4B 活躍），高品質推理");

    // The limit is inclusive: Qwen3-8B is in at 6000 and out at 5999. Filtering keeps the
    // catalogue's order and does not sort by size.
    EXPECT_EQ(names(filter_by_hardware(all, 6000)),
              (std::vector<std::string>{"Qwen3-8B", "Gemma-3-4B", "Gemma-4-E2B", "Gemma-4-E4B", "Qwen3-1.7B"}));
    EXPECT_EQ(names(filter_by_hardware(all, 5999)), (std::vector<std::string>{"Gemma-3-4B", "Gemma-4-E2B", "Gemma-4-E4B", "Qwen3-1.7B"}));
    EXPECT_TRUE(filter_by_hardware(all, 0).empty());
    EXPECT_EQ(filter_by_hardware(all, 160000).size(), 11u);
}

TEST(ModelRegistry, DisplaySizesAndModelIds) {
    std::vector<std::string> sizes, ids;
    for (const auto& e : builtin_registry()) {
        sizes.push_back(e.size_display());
        ids.push_back(e.model_id());
    }
    // Sizes are divided by powers of 1024 although the label says GB: the 5'027'783'488 bytes of
    // Qwen3-8B come to 4.68 and are shown as 4.7 GB.
    EXPECT_EQ(sizes, (std::vector<std::string>{"4.7 GB", "2.3 GB", "3.1 GB", "5.0 GB", "16.9 GB", "1.7 GB", "8.4 GB", "18.4 GB",
                                               "138.3 GB", "138.0 GB", "140.0 GB"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"Qwen3-8B-Q4_K_M", "google_gemma-3-4b-it-Q4_K_M", "gemma-4-E2B-it-Q4_K_M",
                                             "gemma-4-E4B-it-Q4_K_M", "gemma-4-26B-A4B-it-UD-Q4_K_M", "Qwen3-1.7B-Q8_0",
                                             "Qwen3-14B-Q4_K_M", "Qwen3-32B-Q4_K_M", "MiniMax-M2.1-Q4_K_M", "MiniMax-M2.5-Q4_K_M",
                                             "MiniMax-M2.7-UD-Q4_K_M"}));
    struct Size {
        std::uint64_t bytes;
        std::string shown;
    };
    // The unit is chosen before rounding, so one byte below 1 GiB shows as 1024 MB. Exact halves
    // go to the even digit: 1.25 GiB becomes 1.2 GB, and 1.5 MiB becomes 2 MB.
    for (const auto& [bytes, shown] : {Size{0, "0 MB"}, Size{1'073'741'823, "1024 MB"}, Size{1'073'741'824, "1.0 GB"},
                                       Size{1'342'177'280, "1.2 GB"}, Size{1'572'864, "2 MB"}, Size{536'870'912, "512 MB"}}) {
        RegistryEntry e;
        e.size_bytes = bytes;
        EXPECT_EQ(e.size_display(), shown) << bytes;
    }
    struct Id {
        std::string filename, id;
    };
    // The ending is case-sensitive and is removed repeatedly, so a.gguf.gguf becomes a. The shard
    // suffix is cut only for shard 00001; the name of a later shard keeps it. A name that is
    // nothing but suffix leaves an empty id.
    for (const auto& [filename, id] : {Id{"model.GGUF", "model.GGUF"}, Id{"-00001-of-00002.gguf", ""}, Id{"a.gguf.gguf", "a"},
                                       Id{"m-00002-of-00003.gguf", "m-00002-of-00003"}}) {
        RegistryEntry e;
        e.filename = filename;
        EXPECT_EQ(e.model_id(), id) << filename;
    }
}

TEST(ModelRegistry, HubMirrorAndShardAddresses) {
    // Clears both variables for this test, so that a developer's own settings cannot change the
    // default addresses checked first.
    test::ScopedEnv hub("VELLOMAR_MODEL_HUB_BASE", std::nullopt);
    test::ScopedEnv mirror("VELLOMAR_MODEL_HUB_MIRROR_BASE", std::nullopt);
    const auto all = builtin_registry();
    EXPECT_EQ(all[0].download_url(), "https://huggingface.co/Qwen/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf");
    EXPECT_EQ(all[0].mirror_url(), "https://hf-mirror.com/Qwen/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf");
    // An unsplit model still yields one address set, so a caller can loop over shard_urls()
    // without a special case.
    EXPECT_EQ(all[0].shard_urls(), (std::vector<ShardUrl>{{all[0].download_url(), all[0].mirror_url(), "Qwen3-8B-Q4_K_M.gguf"}}));

    // Loopback http for tests; anything else over plain http is refused and the real hub used.
    test::ScopedEnv fake_hub("VELLOMAR_MODEL_HUB_BASE", "http://127.0.0.1:9/");
    // The entries in all were built before these variables changed, yet the addresses below follow
    // them, so the base is read when an address is asked for. Each base is judged by itself: the
    // loopback hub is taken, without its trailing slash, while the mirror falls back to its
    // default.
    test::ScopedEnv fake_mirror("VELLOMAR_MODEL_HUB_MIRROR_BASE", "http://mirror.example");
    const auto shards = all[10].shard_urls();
    ASSERT_EQ(shards.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The zeros are written out, which fits numbers up to 9.
        const auto name = "MiniMax-M2.7-UD-Q4_K_M-0000" + std::to_string(i + 1) + "-of-00004.gguf";
        EXPECT_EQ(shards[i].hub, "http://127.0.0.1:9/unsloth/MiniMax-M2.7-GGUF/resolve/main/UD-Q4_K_M/" + name);
        EXPECT_EQ(shards[i].mirror, "https://hf-mirror.com/unsloth/MiniMax-M2.7-GGUF/resolve/main/UD-Q4_K_M/" + name);
        // The folder UD-Q4_K_M belongs to the address only; the local file is named without it.
        EXPECT_EQ(shards[i].local_name, name);
    }
}

TEST(ModelRegistry, TrustedOwnersAreExact) {
    // The owner is what stands before the slash, or the whole text if there is no slash.
    for (std::string repo : {"Qwen/Qwen3-8B-GGUF", "unsloth/x", "Qwen", "Marvetin/m", "mlx-community/a"}) EXPECT_TRUE(is_trusted(repo)) << repo;
    // Case matters, a longer name sharing the prefix does not count, a trusted name after the
    // slash is no help, and an empty owner is refused.
    for (std::string repo : {"qwen/Qwen3", "Qwen2/x", "google-research/x", "someone/Qwen", "", "/Qwen"}) EXPECT_FALSE(is_trusted(repo)) << repo;
}

TEST(ModelRegistry, JsonFormKeepsKeyOrderAndRefusesMalformedEntries) {
    auto e = builtin_registry()[0];
    const auto text = write_entry_json(e);
    // Compares raw text and not parsed JSON, since parsing would hide a change in key order.
    EXPECT_TRUE(text.starts_with(R"({"name":"Qwen3-8B","repo":"Qwen/Qwen3-8B-GGUF","filename":"Qwen3-8B-Q4_K_M.gguf","size_bytes":5027783488,)")) << text;
    // The text ends right after downloads, so an entry without shards is written without that key.
    EXPECT_TRUE(text.ends_with(R"("tier":"recommended","downloads":0})")) << text;
    EXPECT_EQ(read_entry_json(text), e);
    auto sharded = builtin_registry()[9];
    // Shards are stored with their folder, which shard_urls() needs to build the address again.
    EXPECT_NE(write_entry_json(sharded).find(R"("downloads":0,"shards":["Q4_K_M/MiniMax-M2.5-Q4_K_M-00001-of-00004.gguf")"), std::string::npos);
    EXPECT_EQ(read_entry_json(write_entry_json(sharded)), sharded);

    // Cuts the closing brace and appends a key the reader does not know; such keys are ignored,
    // not refused.
    const std::string extra = text.substr(0, text.size() - 1) + R"(,"note":"x"})";
    EXPECT_EQ(read_entry_json(extra), e);
    // Each call edits a fresh copy, so the cases do not build on each other. The searched text has
    // to occur in it, as replace() throws when find() found nothing.
    auto replaced = [&](std::string from, std::string to) {
        auto t = text;
        t.replace(t.find(from), from.size(), to);
        return read_entry_json(t);
    };
    // In turn: a missing key, a tier in the wrong case, a negative and a fractional count, a
    // repeated key, and an array in place of an object. Each gives no entry at all, not one filled
    // with defaults.
    EXPECT_FALSE(replaced(R"(,"downloads":0)", ""));
    EXPECT_FALSE(replaced(R"("recommended")", R"("Recommended")"));
    EXPECT_FALSE(replaced(R"("downloads":0)", R"("downloads":-1)"));
    EXPECT_FALSE(replaced(R"("downloads":0)", R"("downloads":1.5)"));
    EXPECT_FALSE(replaced(R"("downloads":0)", R"("downloads":0,"downloads":1)"));
    EXPECT_FALSE(read_entry_json("[]"));
}

}  // namespace
