// The model catalogue over a directory of sparse files: names, shards, sizes, the loaded marker
// and the resolution of a name to its file.
#include "inference/model_manager.hpp"

#include "core/runtime.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vellomar;
using namespace vellomar::inference;

namespace {

// The members depend on their order: dir is built from home and manager from dir, and the
// constructor body then creates the directory.
class Models : public ::testing::Test {
protected:
    Models() { std::filesystem::create_directories(dir); }
    // Growing an empty file leaves a hole, so a model of several gigabytes takes almost no disk
    // space. The content is all zeros, so whatever the catalogue reports comes from name and size.
    void file(const std::string& name, std::uint64_t size = 0) {
        home.write("models/" + name, "");
        std::filesystem::resize_file(dir / name, size);
    }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return rt.block_on(std::move(a));
    }
    // The pointer leads into the caller's list and is valid only as long as that list; a missing
    // name gives nullptr.
    const ModelInfo* find(const std::vector<ModelInfo>& list, std::string_view name) {
        auto it = std::find_if(list.begin(), list.end(), [&](const ModelInfo& m) { return m.name == name; });
        return it == list.end() ? nullptr : &*it;
    }
    test::TempHome home;
    std::filesystem::path dir = home / "models";
    ModelManager manager{dir};
    core::Runtime rt{1};
};

TEST_F(Models, NamesFromFiles) {
    struct Case {
        std::string_view name, params, arch, quant;
    };
    // The family a distilled model is built on wins over deepseek. 8x7B is not taken for a
    // parameter count. A quantization is cut back to the known part, Q2_K_S to Q2_K and BF16 to
    // F16, but Q4_K_XL is not recognised at all.
    for (auto [name, params, arch, quant] :
         {Case{"qwen2.5-7b-instruct-q4_k_m", "7B", "qwen2", "Q4_K_M"},
          {"DeepSeek-R1-Distill-Qwen-1.5B", "1.5B", "qwen2", "unknown"},
          {"deepseek-r1-distill-llama-8b", "8B", "llama", "unknown"},
          {"dolphin-2.6-mistral-7b", "7B", "phi", "unknown"},
          {"Mixtral-8x7B", "unknown", "unknown", "unknown"},
          {"gemma-2b-Q2_K_S", "2B", "gemma", "Q2_K"},
          {"m-Q6_K_L", "unknown", "unknown", "Q6_K"},
          {"m-BF16", "unknown", "unknown", "F16"},
          {"m-Q4_K_XL", "unknown", "unknown", "unknown"},
          {"minimax_0.5b", "0.5B", "minimax", "unknown"}}) {
        EXPECT_EQ(ModelManager::extract_param_count(name), params) << name;
        EXPECT_EQ(ModelManager::extract_architecture(name), arch) << name;
        EXPECT_EQ(ModelManager::extract_quantization(name), quant) << name;
    }
}

TEST_F(Models, ScanGroupsShardsAndSkipsOtherFiles) {
    file("qwen2.5-7b-instruct-q4_k_m.gguf", 4'683'073'536);
    // The second shard is written first and the third is missing, so neither creation order nor a
    // complete set can be relied on.
    file("m-00002-of-00003.gguf", 3'000'000);
    file("m-00001-of-00003.gguf", 1'000'000);
    file("x-0001-of-0003.gguf", 10);
    file("tiny.gguf", 1'048'575);
    // The ending is case-sensitive and has to be last, and a bare .gguf leaves no name. The file
    // in the subdirectory below is skipped too, since the scan does not descend.
    for (auto other : {"a.gguf.part", "b.GGUF", "notes.txt", ".gguf"}) file(other, 5);
    std::filesystem::create_directories(dir / "sub.gguf.d");
    file("sub.gguf.d/inner.gguf", 5);

    const auto scanned = run(manager.scan());
    ASSERT_TRUE(scanned) << scanned.error().to_string();
    ASSERT_EQ(scanned->size(), 4u);
    EXPECT_EQ(scanned->back().name, "m") << "split models come after the single files";
    const auto* qwen = find(*scanned, "qwen2.5-7b-instruct-q4_k_m");
    ASSERT_TRUE(qwen);
    EXPECT_EQ(qwen->architecture, "qwen2");
    EXPECT_EQ(qwen->param_count, "7B");
    EXPECT_EQ(qwen->quantization, "Q4_K_M");
    // 4'683'073'536 bytes are 4466 whole MiB, and a tenth more gives 4912. Rounding down comes
    // first: tiny.gguf is one byte short of a MiB and is estimated at 0.
    EXPECT_EQ(qwen->estimated_memory_mb, 4912u);
    EXPECT_EQ(qwen->kv_cache_mb, 512u);
    EXPECT_EQ(qwen->context_length, 4096u);
    EXPECT_FALSE(qwen->loaded);
    const auto* m = find(*scanned, "m");
    EXPECT_EQ(m->size_bytes, 4'000'000u) << "two of three shards: the sum of those found";
    // The model's path is its first shard, even though its size is the sum over the shards.
    EXPECT_EQ(m->path, (dir / "m-00001-of-00003.gguf").string());
    EXPECT_TRUE(find(*scanned, "x-0001-of-0003")) << "four digits: no shard";
    EXPECT_EQ(find(*scanned, "tiny")->estimated_memory_mb, 0u);
}

TEST_F(Models, ScanOfAMissingDirectoryCreatesIt) {
    // Both levels are missing, so the scan has to create the parent as well.
    ModelManager fresh(home / "new" / "models");
    const auto scanned = run(fresh.scan());
    ASSERT_TRUE(scanned);
    EXPECT_TRUE(scanned->empty());
    EXPECT_TRUE(std::filesystem::is_directory(home / "new" / "models"));
    home.write("a-file", "x");
    // A regular file stands where the directory should be, so it can be neither listed nor
    // created. scan() reports that, while list() has no way to return an error and gives an empty
    // list.
    ModelManager not_a_dir(home / "a-file");
    const auto failed = run(not_a_dir.scan());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), InferenceError::Kind::Io);
    EXPECT_TRUE(run(not_a_dir.list()).empty()) << "a listing hides the failure";
}

TEST_F(Models, ListMarksTheLoadedModel) {
    file("m.gguf", 8 * 1'048'576);
    file("llama-8b.gguf", 1);
    EXPECT_EQ(run(manager.list()).size(), 2u) << "an empty catalogue is scanned";
    // The context length given here replaces the default in the listing, and the cache estimate
    // follows it: 4096 gives 512 MB, so 8192 gives 1024 MB. Other models keep their marker off.
    manager.set_loaded("llama-8b", 8192);
    for (const auto& info : run(manager.list())) {
        EXPECT_EQ(info.loaded, info.name == "llama-8b") << info.name;
        if (info.name == "llama-8b") {
            EXPECT_EQ(info.context_length, 8192u);
            EXPECT_EQ(info.kv_cache_mb, 1024u);
        }
    }
    manager.set_unloaded();
    for (const auto& info : run(manager.list())) EXPECT_FALSE(info.loaded);
    std::filesystem::remove(dir / "m.gguf");
    std::filesystem::remove(dir / "llama-8b.gguf");
    // The files were removed behind the catalogue's back; this scan must replace the old entries,
    // not add to them.
    EXPECT_TRUE(run(manager.scan())->empty());
    EXPECT_TRUE(run(manager.list()).empty()) << "an empty directory empties the catalogue";
}

TEST_F(Models, ResolvePath) {
    // Both qwen.gguf and qwen exist, and the short name must resolve to the one with the ending.
    file("qwen.gguf");
    file("qwen");
    file("big-00002-of-00003.gguf");
    file("big-00001-of-00003.gguf");
    // The name fam is only a prefix of this file's model name, and that is enough to find its
    // first shard. No scan is run in this test, so resolving does not depend on the catalogue
    // having been filled.
    file("fam-7b-00001-of-00002.gguf");
    // Shard numbers need five digits, so this file does not answer to odd.
    file("odd-1-of-3.gguf");
    file("caps-00001-of-00003.GGUF");
    struct Case {
        std::string name;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {"qwen", "qwen.gguf"},      {"qwen.gguf", "qwen.gguf"}, {"big", "big-00001-of-00003.gguf"},
        {"fam", "fam-7b-00001-of-00002.gguf"}, {"odd", std::nullopt}, {"caps", std::nullopt},
        {"../x", std::nullopt},     {"a/b", std::nullopt},      {"a\\b", std::nullopt}, {"none", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto resolved = run(manager.resolve_path(c.name));
        if (c.file) {
            ASSERT_TRUE(resolved) << c.name;
            EXPECT_EQ(*resolved, dir / *c.file) << c.name;
        } else {
            ASSERT_FALSE(resolved) << c.name;
            // Names with separators get the same error as names that do not exist, so the caller
            // cannot tell the two apart.
            EXPECT_EQ(resolved.error().to_string(), "Model not found: " + c.name);
        }
    }
}

}  // namespace
