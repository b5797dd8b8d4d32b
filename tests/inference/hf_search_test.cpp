// Model hub search against a fake hub on 127.0.0.1: the query sent, the token header, the day-long
// cache (with an injected clock), what the hub's answer converts to and how entries rank.
#include "inference/model_registry/hf_api.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/log_level.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vellomar;
using namespace vellomar::inference::model_registry;
using nlohmann::json;

namespace {

// Builds one entry in the shape of the hub's answer. The parentheses around siblings turn the
// vector into a JSON array of its elements.
json model(std::string id, std::vector<json> siblings, std::uint64_t downloads = 5, json tags = json::array()) {
    return {{"modelId", std::move(id)}, {"downloads", downloads}, {"tags", std::move(tags)}, {"siblings", json(std::move(siblings))}};
}
// The default size is 1 GiB. Passing nullopt leaves the key out altogether, which is not the same
// as a size of 0.
json file(std::string name, std::optional<std::uint64_t> size = 1u << 30) {
    json f = {{"rfilename", std::move(name)}};
    if (size) f["size"] = *size;
    return f;
}

// The clock is the member now, read at each call, so a test moves time by assigning to it.
// HF_TOKEN starts out unset so that a token in the developer's environment cannot reach the
// requests.
class HubSearch : public ::testing::Test {
protected:
    // Goes through the whole path of cache, hub, conversion and ranking. A ram of 0 sets no memory
    // limit.
    std::vector<RegistryEntry> search(const std::string& query, std::uint64_t ram = 0) {
        SearchOptions o;
        o.hub_base = hub.base_url();
        o.now = [this] { return now; };
        return rt.block_on(search_models(query, home.path(), ram, o));
    }
    std::vector<test::SeenRequest> hub_requests() const { return hub.requests(); }

    core::Runtime rt{1};
    test::FakeHttpServer hub;
    test::TempHome home;
    std::int64_t now = 1'700'000'000;
    test::ScopedEnv token{"HF_TOKEN", std::nullopt};
};

// " gguf" is added unless the text already has the word in either case. The cut to 200 happens
// before the addition, so 300 letters become 200 plus the suffix.
TEST(HubQuery, EffectiveTextAndEncoding) {
    struct Case {
        std::string query, effective;
    };
    const std::string long_text(300, 'a');
    std::string cjk;
    // Each of these characters takes three bytes in UTF-8. Keeping 200 of 201 shows that the limit
    // counts characters and does not split one in the middle.
    for (int i = 0; i < 201; ++i) cjk += "模";
    std::string cjk200;
    for (int i = 0; i < 200; ++i) cjk200 += "模";
    for (const auto& c : {Case{"Qwen", "Qwen gguf"}, Case{"Mistral GGUF", "Mistral GGUF"}, Case{"chat gguf", "chat gguf"},
                          Case{"", " gguf"}, Case{long_text, std::string(200, 'a') + " gguf"}, Case{cjk, cjk200 + " gguf"}})
        EXPECT_EQ(effective_query(c.query), c.effective) << c.query;
    // Encoding works on bytes: é becomes two escapes. A space is %20 and not a plus sign, and the
    // slash is escaped too, while - _ . ~ pass through.
    EXPECT_EQ(percent_encode("qwen 8b-x_y.z~/é"), "qwen%208b-x_y.z~%2F%C3%A9");
}

// The steps build on each other: the clock, the single cache file and the request count all carry
// over, so reordering them changes the expected numbers.
TEST_F(HubSearch, AsksTheHubOnceADayPerTextWithTheTokenWhenSet) {
    hub.on("/api/models", test::FakeResponse{200, json::array({model("Qwen/Qwen3-8B-GGUF", {file("Qwen3-8B-Q4_K_M.gguf")})}).dump()});
    {
        // An empty token counts as unset, hence no authorization header below. The block ends this
        // setting before the real token is put in place.
        test::ScopedEnv empty("HF_TOKEN", "");
        EXPECT_EQ(search("Qwen").size(), 1u);
    }
    auto seen = hub_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/models?search=Qwen%20gguf&filter=gguf&sort=downloads&direction=-1&limit=20");
    EXPECT_FALSE(seen[0].header("authorization"));

    // The cache as written: three keys in order, the converted entries before any ranking.
    const auto cache = json::parse(home.read("cache/hf-search-cache.json"));
    // A find() result of 0 means the file starts with this text, which fixes the key order and
    // shows that the timestamp comes from the injected clock.
    EXPECT_EQ(home.read("cache/hf-search-cache.json").find("{\n  \"timestamp\": 1700000000,\n  \"query\": \"Qwen gguf\",\n  \"results\": ["), 0u);
    EXPECT_EQ(cache["results"][0]["repo"], "Qwen/Qwen3-8B-GGUF");

    // Within the day the file answers, for exactly the same text only; past it the hub is asked.
    test::InfoLogs info;
    log::Capture logs;
    // Exactly 86,400 seconds after the write the entry is still fresh; the limit is inclusive.
    now += SEARCH_CACHE_SECONDS;
    EXPECT_EQ(search("Qwen").size(), 1u);
    EXPECT_EQ(hub_requests().size(), 1u);
    EXPECT_TRUE(logs.contains("Using cached HF search results")) << ::testing::PrintToString(logs.lines());
    test::ScopedEnv with_token("HF_TOKEN", "hf_secret");
    // The comparison is case-sensitive, so "qwen" misses the entry for "Qwen". The new answer then
    // overwrites it, since the file holds one query at a time.
    search("qwen");
    ASSERT_EQ(hub_requests().size(), 2u);
    EXPECT_EQ(hub_requests()[1].header("authorization"), "Bearer hf_secret");
    // The "qwen gguf" cache was written at base + 86,400: one second more than a day after that, stale.
    now = 1'700'000'000 + 2 * SEARCH_CACHE_SECONDS + 1;
    // The first call finds the entry 86,401 seconds old, asks the hub and rewrites the file. The
    // second is answered from that file, so the total rises by one, to 3.
    search("qwen");
    search("qwen");
    EXPECT_EQ(hub_requests().size(), 3u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hf_secret"), std::string::npos) << line;

    // A hub that fails leaves the cache as it was and gives nothing.
    const auto before = home.read("cache/hf-search-cache.json");
    // Four ways to get nothing: an error status, an object where a list belongs, a repeated key
    // and an empty list. Even the valid empty list must not replace the cached results.
    for (auto answer : {test::FakeResponse{404, "{}"}, test::FakeResponse{200, "{\"not\":\"a list\"}"},
                        test::FakeResponse{200, R"([{"modelId":"a/b","modelId":"c/d"}])"}, test::FakeResponse{200, "[]"}}) {
        hub.on("/api/models", answer);
        // Status and body are part of the query, so each round has its own text and cannot be
        // answered from the cache.
        EXPECT_TRUE(search("other " + std::to_string(answer.status) + answer.body).empty()) << answer.body;
    }
    EXPECT_EQ(home.read("cache/hf-search-cache.json"), before);
    EXPECT_TRUE(logs.contains("HF API error"));
    EXPECT_TRUE(logs.contains("Failed to parse HF search response"));
    // An unreadable cache is a miss.
    home.write("cache/hf-search-cache.json", "{broken");
    hub.on("/api/models", test::FakeResponse{200, json::array({model("Qwen/x-GGUF", {file("x-Q4_K_M.gguf")})}).dump()});
    EXPECT_EQ(search("Qwen").size(), 1u);
}

// An empty want means the model must be dropped entirely, not converted with gaps.
TEST(HubConversion, ChosenFileNamesParamsAndTiers) {
    struct Case {
        json model;
        std::optional<std::vector<std::string>> want;  // filename, name, params, quantization, description, tier
    };
    // The rows show the file choice: Q4_K_M wins over Q8_0 though listed second, and Q5_K_M over
    // an unlabelled file and IQ4_XS. A lone unlabelled file is still taken, as "unknown". Files in
    // subdirectories, hidden names, names with spaces and an upper-case extension are refused, as
    // is an id without a slash. Names lose the owner and the GGUF suffix in either case, and
    // "8x7B" is not read as a parameter count.
    const Case cases[] = {
        {model("owner/m-GGUF", {file("model-Q8_0.gguf"), file("model-Q4_K_M.gguf")}),
         std::vector<std::string>{"model-Q4_K_M.gguf", "m", "?B", "Q4_K_M", "m (?B)", "community"}},
        {model("owner/sub", {file("Q4_K_M/model.gguf")}), std::nullopt},
        {model("owner/bin", {file("model.bin"), file(".hidden.gguf"), file("bad name.gguf"), file("x.GGUF")}), std::nullopt},
        {model("no-slash", {file("model-Q4_K_M.gguf")}), std::nullopt},
        {model("owner/lower", {file("model-q4_k_m.gguf")}), std::vector<std::string>{"model-q4_k_m.gguf", "lower", "?B", "Q4_K_M", "lower (?B)", "community"}},
        {model("Qwen/Qwen2.5-0.5B-Instruct-GGUF", {file("a.gguf"), file("b-Q5_K_M.gguf"), file("c-IQ4_XS.gguf")}),
         std::vector<std::string>{"b-Q5_K_M.gguf", "Qwen2.5-0.5B-Instruct", "0.5B", "Q5_K_M", "Qwen2.5-0.5B-Instruct (0.5B)", "recommended"}},
        {model("owner/Mixtral-8x7B-gguf", {file("plain.gguf")}),
         std::vector<std::string>{"plain.gguf", "Mixtral-8x7B", "?B", "unknown", "Mixtral-8x7B (?B)", "community"}},
    };
    for (const auto& c : cases) {
        // The model is dumped to text and parsed again, so each row exercises the parser as well
        // as the conversion.
        auto parsed = parse_hf_models(json::array({c.model}).dump());
        ASSERT_TRUE(parsed) << parsed.error();
        const auto entries = convert_hf_models(*parsed);
        if (!c.want) {
            EXPECT_TRUE(entries.empty()) << c.model.dump();
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << c.model.dump();
        const auto& e = entries[0];
        EXPECT_EQ((std::vector<std::string>{e.filename, e.name, e.params, e.quantization, e.description, std::string(to_string(e.tier))}),
                  *c.want);
        EXPECT_TRUE(e.shards.empty());
    }

    // Sizes, downloads, languages and tags; null and absent count as nothing.
    auto parsed = parse_hf_models(R"([{"modelId":"a/b-7b","downloads":null,"tags":["en","license:mit","ja","gguf"],
        "siblings":[{"rfilename":"b-7b.gguf","size":4683073536}]},
        {"modelId":"c/d","tags":null,"siblings":[{"rfilename":"d.gguf"}],"extra":1}])");
    ASSERT_TRUE(parsed) << parsed.error();
    const auto entries = convert_hf_models(*parsed);
    ASSERT_EQ(entries.size(), 2u);
    // 4,683,073,536 bytes is 4466 whole MiB, and one and a half times that is 6699.
    EXPECT_EQ(entries[0].min_ram_mb, 6699u);
    EXPECT_EQ(entries[0].params, "7B");
    EXPECT_EQ(entries[0].downloads, 0u);
    // Languages are picked out of the tags, so "en" and "ja" appear in both lists. "gguf" stays a
    // plain tag, and "license:mit" is dropped from both.
    EXPECT_EQ(entries[0].languages, (std::vector<std::string>{"en", "ja"}));
    EXPECT_EQ(entries[0].tags, (std::vector<std::string>{"en", "ja", "gguf"}));
    EXPECT_EQ(entries[1].size_bytes, 0u);
    // An unknown size gives a memory need of 0, which lets the entry pass any memory limit in the
    // ranking.
    EXPECT_EQ(entries[1].min_ram_mb, 0u);
    // With no tags to read, the language falls back to English.
    EXPECT_EQ(entries[1].languages, std::vector<std::string>{"en"});
    // Null is accepted for downloads but a negative number is not. A missing modelId or rfilename
    // rejects the whole answer instead of skipping that entry.
    for (auto bad : {R"({"modelId":"a/b"})", R"([{"downloads":1}])", R"([{"modelId":"a/b","downloads":-1}])",
                     R"([{"modelId":"a/b","siblings":[{"size":1}]}])"})
        EXPECT_FALSE(parse_hf_models(bad)) << bad;
}

TEST(HubRanking, MemoryLimitThenTrustedThenDownloads) {
    auto entry = [](std::string name, ModelTier tier, std::uint64_t downloads, std::uint64_t ram) {
        RegistryEntry e;
        e.name = std::move(name);
        e.tier = tier;
        e.downloads = downloads;
        e.min_ram_mb = ram;
        return e;
    };
    // With a limit of 8000, the entry needing 8001 goes and the one needing exactly 8000 stays.
    // Tier comes before downloads, so a community entry with a million ranks below a recommended
    // one with 10. The two recommended entries with 10 keep their input order, so the sort must be
    // stable.
    const std::vector<RegistryEntry> in = {entry("community-big", ModelTier::Community, 1'000'000, 100),
                                           entry("too-big", ModelTier::Recommended, 50, 8001),
                                           entry("rec-10", ModelTier::Recommended, 10, 8000),
                                           entry("community-small", ModelTier::Community, 3, 0),
                                           entry("rec-20", ModelTier::Recommended, 20, 1),
                                           entry("rec-10-second", ModelTier::Recommended, 10, 1)};
    std::vector<std::string> got;
    for (const auto& e : filter_and_sort(in, 8000)) got.push_back(e.name);
    EXPECT_EQ(got, (std::vector<std::string>{"rec-20", "rec-10", "rec-10-second", "community-big", "community-small"}));
    // A limit of 0 means that the memory is unknown or unlimited to the filter, so nothing is
    // removed.
    EXPECT_EQ(filter_and_sort(in, 0).size(), in.size());
}

}  // namespace
