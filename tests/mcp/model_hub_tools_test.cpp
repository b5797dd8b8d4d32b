// The model hub tools and the model recommendation through `vellomar mcp-server` on a temporary
// home, against a fake hub and mirror: the merge with the curated list, marks, ranking, the cap of
// 15, the request and its token, the cache; downloads fresh, present, resumed, with the Range
// ignored, from the mirror without the token, cut short and resumed, and the refused names.
#include "fixture.hpp"

#include "fakes/fake_http_server.hpp"
#include "support/regex_match.hpp"
#include "inference/model_registry/curated.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <fstream>

namespace vellomar::mcp::test {
namespace {

namespace registry = inference::model_registry;

// Given to the server as HF_TOKEN. The tests look for it in the authorization header of hub
// requests, and check that it stays out of mirror requests, the log and the search cache.
constexpr std::string_view TOKEN = "hf_tool_secret";

// One element of the hub's search answer, with a single file. The size is 64 bits wide because one
// test passes 1 << 50.
json hub_model(std::string id, std::string file, std::uint64_t size, std::uint64_t downloads) {
    return {{"modelId", std::move(id)},
            {"downloads", downloads},
            {"tags", json::array({"license:mit", "gguf"})},
            {"siblings", json::array({{{"rfilename", std::move(file)}, {"size", size}}})}};
}

// Each test gets its own home directory, hub and mirror, so cached searches, downloaded files and
// recorded requests never carry over from one test to the next.
class ModelHubTools : public ::testing::Test {
protected:
    ModelHubTools() {
        // Both GPU probes are replaced by scripts that fail. That makes the recommendation's "CPU
        // only (None)" line hold on a machine that does have a GPU.
        home.write("bin/nvidia-smi", "#!/bin/sh\nexit 1\n");
        home.write("bin/rocm-smi", "#!/bin/sh\nexit 1\n");
        // Without the execute bit the PATH look-up would pass over these scripts and could find a
        // real tool in /usr/bin.
        std::filesystem::permissions(home / "bin/nvidia-smi", std::filesystem::perms::owner_all);
        std::filesystem::permissions(home / "bin/rocm-smi", std::filesystem::perms::owner_all);
    }
    // Runs the calls in order and returns their answers by the same index. When err is given it
    // receives the log text, which several tests search for messages and for the token.
    std::vector<ToolAnswer> session(const ToolCalls& calls, std::string* err = nullptr) {
        // The home's bin directory comes first in PATH so that the scripts win over installed
        // tools. The two base variables point the server at the local hub and mirror.
        return stdio_session(calls,
                             {{"PATH", (home / "bin").string() + ":/usr/bin:/bin"},
                              {"VELLOMAR_MODEL_HUB_BASE", hub.base_url()},
                              {"VELLOMAR_MODEL_HUB_MIRROR_BASE", mirror.base_url()},
                              {"HF_TOKEN", std::string(TOKEN)},
                              {"VELLOMAR_LOG", "info"}},
                             err);
    }
    // For base B, "owner/repo" and "m.gguf" this gives B/owner/repo/resolve/main/m.gguf, the same
    // path the download tests register on the servers.
    std::string file_url(const std::string& base, const std::string& repo, const std::string& file) const {
        return base + "/" + repo + "/resolve/main/" + file;
    }
    // A file that does not exist reads as an empty string, because the iterator of an unopened
    // stream is at its end at once. A check that some text is absent therefore needs another check
    // that the file is there.
    std::string read(const std::string& rel) const {
        std::ifstream in(home / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    vellomar::test::TempHome home;
    // Two separate servers, so each keeps its own request list and a test can tell which of them
    // was asked.
    vellomar::test::FakeHttpServer hub, mirror;
};

// The RAM figure a result names, which the expected text is built from.
std::uint64_t ram_of(const std::string& text) {
    // From "(RAM: 16000 MB)" this takes 16000.
    const auto ram = vellomar::test::capture(text, "\\(RAM: ([0-9]+) MB\\)");
    // A miss is recorded as a failure but does not stop the test; the caller goes on with 0.
    EXPECT_TRUE(ram) << text;
    return ram ? std::stoull(*ram) : 0;
}

// The expected text of one search row. It starts with a line break and ends without one, so rows
// can be appended directly to the heading or to each other.
std::string block(std::size_t n, const registry::RegistryEntry& e) {
    return fmt::format("\n  {}. {} {} ({}, {}) — {}\n     repo: {} file: {}", n,
                       e.tier == registry::ModelTier::Recommended ? "[推薦]" : "[社群]", e.name, e.params, e.size_display(),
                       e.description, e.repo, e.filename);
}

TEST_F(ModelHubTools, SearchMergesTheCuratedListWithRankedHubResultsAndCachesThem) {
    // The test borrows the repo, file name and size of the first curated row, so the list must not
    // be empty. The expected name "Qwen3-8B" further down also depends on what that row is.
    const auto curated = registry::builtin_registry();
    // Five rows, each for one rule: the most downloaded one from an ordinary publisher, an exact
    // repeat of a curated row, the same repo with a file name that is kept as a row of its own, a
    // recommended publisher with few downloads, and one of 2^50 bytes that the memory filter
    // drops.
    json models = json::array({
        hub_model("someone/Small-1b-GGUF", "small-1b-Q4_K_M.gguf", 100u << 20, 900'000),
        hub_model(curated[0].repo, curated[0].filename, curated[0].size_bytes, 5),   // the curated row again
        hub_model(curated[0].repo, "qwen3-8b-q4_k_m.gguf", 200u << 20, 4),           // differs only in case
        hub_model("Qwen/Tiny-0.5B-GGUF", "tiny-0.5b-q8_0.gguf", 800u << 20, 10),
        hub_model("someone/Huge-900B-GGUF", "huge-Q4_K_M.gguf", 1ull << 50, 1),      // needs far more RAM
    });
    hub.on("/api/models", vellomar::test::FakeResponse{200, models.dump()});
    // The same query twice in one session, so that the second can be answered without a request.
    auto a = session({{"model_search", {{"query", "small"}}}, {"model_search", {{"query", "small"}}}});
    ASSERT_FALSE(a[0].is_error) << a[0].text;
    // The machine's memory is not known beforehand, so the expectation is built from the figure
    // the server printed.
    const auto ram = ram_of(a[0].text);
    // Curated rows pass the same memory filter as in the server and come before the hub's rows.
    auto listed = registry::filter_by_hardware(curated, ram);
    // Hub rows carry no description of their own; the expected one is made from name and
    // parameters, as in "Tiny-0.5B (0.5B)".
    auto hub_entry = [&](std::string name, std::string params, std::uint64_t size, std::string repo, std::string file,
                         registry::ModelTier tier) {
        registry::RegistryEntry e;
        e.name = std::move(name);
        e.params = std::move(params);
        e.size_bytes = size;
        e.description = e.name + " (" + e.params + ")";
        e.repo = std::move(repo);
        e.filename = std::move(file);
        e.tier = tier;
        return e;
    };
    // Trusted publishers first, then by downloads.
    listed.push_back(hub_entry("Tiny-0.5B", "0.5B", 800u << 20, "Qwen/Tiny-0.5B-GGUF", "tiny-0.5b-q8_0.gguf", registry::ModelTier::Recommended));
    // With 4 downloads this row follows Tiny-0.5B with 10, yet both stand before Small-1b with
    // 900,000, because the tier is compared before the downloads.
    listed.push_back(hub_entry("Qwen3-8B", "8B", 200u << 20, curated[0].repo, "qwen3-8b-q4_k_m.gguf", registry::ModelTier::Recommended));
    listed.push_back(hub_entry("Small-1b", "1B", 100u << 20, "someone/Small-1b-GGUF", "small-1b-Q4_K_M.gguf", registry::ModelTier::Community));
    std::string want = fmt::format("Models for 'small' (RAM: {} MB):\n", ram);
    for (std::size_t i = 0; i < listed.size(); ++i) want += block(i + 1, listed[i]);
    EXPECT_EQ(a[0].text, want);
    // A literal check beside the built text: block() takes the size from size_display(), while
    // here 800 << 20 bytes must read "800 MB".
    EXPECT_NE(a[0].text.find(" [推薦] Tiny-0.5B (0.5B, 800 MB) — Tiny-0.5B (0.5B)"), std::string::npos);

    // One request, with the token; the second call came from the cache.
    const auto seen = hub.requests();
    // Stops the test here if the count is wrong, since seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    // The word "gguf" is added to the user's query, so "small" is sent as "small gguf" with the
    // space written as %20.
    EXPECT_EQ(seen[0].target, "/api/models?search=small%20gguf&filter=gguf&sort=downloads&direction=-1&limit=20");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + std::string(TOKEN));
    // The memory figure may change between the two calls. The full texts are compared only when it
    // is equal; otherwise want is compared with itself and the check passes.
    EXPECT_EQ(ram_of(a[1].text) == ram ? a[1].text : want, want);
    // Parsing throws on empty text, so this line also proves that the cache file exists before the
    // token is searched for in it below.
    const auto cache = json::parse(read("cache/hf-search-cache.json"));
    EXPECT_EQ(cache["query"], "small gguf");
    // The repeated curated row and the 2^50 byte model are still in here, so a later read of the
    // cache can be filtered against the memory available then.
    EXPECT_EQ(cache["results"].size(), 5u);  // before the memory filter and the ranking
    EXPECT_EQ(read("cache/hf-search-cache.json").find(TOKEN), std::string::npos);
}

TEST_F(ModelHubTools, SearchQueryFormsAndTheCapOf15) {
    // Twenty small models with downloads falling from 100 to 81, so the hub's rows have one
    // definite order and are more than the cap lets through.
    json models = json::array();
    for (int i = 0; i < 20; ++i)
        models.push_back(hub_model(fmt::format("someone/M{}-GGUF", i), fmt::format("m{}-Q4_K_M.gguf", i), 10u << 20, 100 - i));
    hub.on("/api/models", vellomar::test::FakeResponse{200, models.dump()});
    // A missing query and one that is not text both become "chat gguf". An empty text is a query
    // of its own and is kept as it is.
    auto a = session({{"model_search", json::object()}, {"model_search", {{"query", 7}}}, {"model_search", {{"query", ""}}}});
    for (const auto& r : a) EXPECT_FALSE(r.is_error) << r.text;
    EXPECT_TRUE(a[0].text.starts_with("Models for 'chat gguf' (RAM: ")) << a[0].text;
    EXPECT_TRUE(a[1].text.starts_with("Models for 'chat gguf' (RAM: ")) << a[1].text;
    EXPECT_TRUE(a[2].text.starts_with("Models for '' (RAM: ")) << a[2].text;
    const auto seen = hub.requests();
    // Three calls lead to two distinct searches.
    ASSERT_EQ(seen.size(), 2u);  // the second "chat gguf" came from the cache
    // Cut at the first "&" to compare the search term alone. "chat gguf" is sent without a second
    // "gguf", while the empty query becomes " gguf".
    EXPECT_EQ(seen[0].target.substr(0, seen[0].target.find('&')), "/api/models?search=chat%20gguf");
    EXPECT_EQ(seen[1].target.substr(0, seen[1].target.find('&')), "/api/models?search=%20gguf");

    // Needed for its size alone: it tells how many places come before the first hub row.
    const auto curated = registry::filter_by_hardware(registry::builtin_registry(), ram_of(a[0].text));
    std::size_t blocks = 0;
    // Counts rows by their repo line. The increment moves past the start of the last match;
    // without it find would return the same place for ever.
    for (std::size_t at = 0; (at = a[0].text.find("\n     repo: ", at)) != std::string::npos; ++at) ++blocks;
    EXPECT_EQ(blocks, 15u);
    EXPECT_NE(a[0].text.find("\n  15. "), std::string::npos);
    EXPECT_EQ(a[0].text.find("\n  16. "), std::string::npos);
    // The curated entries take the first places; hub entries fill the rest in download order.
    EXPECT_NE(a[0].text.find(fmt::format("\n  {}. [社群] M0 (?B, 10 MB) — M0 (?B)\n     repo: someone/M0-GGUF file: m0-Q4_K_M.gguf",
                                         curated.size() + 1)),
              std::string::npos)
        << a[0].text;
}

TEST_F(ModelHubTools, DownloadFreshPresentAndResumed) {
    // 200,003 bytes. The different last three make a lost or misplaced tail visible, which a run
    // of one letter would hide.
    auto bytes = std::make_shared<const std::string>(std::string(200'000, 'g') + "end");
    hub.serve_bytes("/owner/repo/resolve/main/m.gguf", bytes);
    std::string err;
    // The second call must give the same answer as the first although it sends no request.
    auto a = session({{"model_download", {{"repo", "owner/repo"}, {"filename", "m.gguf"}}},
                      {"model_download", {{"repo", "owner/repo"}, {"filename", "m.gguf"}}}},
                     &err);
    const std::string done = "Downloaded to: " + (home / "models/m.gguf").string();
    for (const auto& r : a) {
        EXPECT_FALSE(r.is_error) << r.text;
        EXPECT_EQ(r.text, done);
    }
    EXPECT_EQ(read("models/m.gguf"), *bytes);
    ASSERT_EQ(hub.requests().size(), 1u);  // the second call found the file
    EXPECT_EQ(hub.requests()[0].header("authorization"), "Bearer " + std::string(TOKEN));
    EXPECT_EQ(err.find(TOKEN), std::string::npos);

    // A partial file resumes; a hub that ignores the Range starts the file again.
    for (bool honour : {true, false}) {
        // The finished file has to go first, or the tool would answer from it and never look at
        // the partial one.
        std::filesystem::remove(home / "models/m.gguf");
        // With the Range honoured the partial file holds the true first 5000 bytes. With it
        // ignored it holds 5000 "X", which would show up in the result if the full answer were
        // appended to it.
        home.write("models/m.gguf.partial", honour ? bytes->substr(0, 5000) : std::string(5000, 'X'));
        hub.serve_bytes("/owner/repo/resolve/main/m.gguf", bytes, {.honour_range = honour});
        // Drops the requests of earlier rounds so that at(0) below is the one of this round.
        hub.clear();
        a = session({{"model_download", {{"repo", "owner/repo"}, {"filename", "m.gguf"}}}});
        EXPECT_EQ(a[0].text, done) << honour;
        // The 5000 bytes on disk make the offset 5000. Both rounds ask for the rest, as the client
        // learns only from the answer whether the Range was honoured.
        EXPECT_EQ(hub.requests().at(0).header("range"), "bytes=5000-");
        EXPECT_EQ(read("models/m.gguf"), *bytes) << honour;
        EXPECT_FALSE(std::filesystem::exists(home / "models/m.gguf.partial"));
    }
}

TEST_F(ModelHubTools, DownloadFallsBackToTheMirrorWithoutTheTokenAndResumesACutTransfer) {
    auto bytes = std::make_shared<const std::string>(std::string(300'000, 'm'));
    // Every hub path answers 404, so each download has to go on to the mirror.
    hub.respond(404, "missing");
    int calls = 0;
    mirror.on("/owner/repo/resolve/main/m.gguf", [&](const vellomar::test::SeenRequest& r) {
        // The first transfer is closed after 100,000 of the 300,000 bytes, the later ones run to
        // the end. The counter lives in the test, so it spans both calls of the session.
        return vellomar::test::byte_response(r, bytes, {.close_after = ++calls == 1 ? std::optional<std::size_t>(100'000) : std::nullopt});
    });
    std::string err;
    auto a = session({{"model_download", {{"repo", "owner/repo"}, {"filename", "m.gguf"}}},
                      {"model_download", {{"repo", "owner/repo"}, {"filename", "m.gguf"}}}},
                     &err);
    EXPECT_TRUE(a[0].is_error);
    // The manual address names the hub even though the mirror was the last one tried.
    EXPECT_EQ(a[0].text, "Download failed. Check logs for details.\nManual URL: " + file_url(hub.base_url(), "owner/repo", "m.gguf"));
    EXPECT_FALSE(a[1].is_error) << a[1].text;
    EXPECT_EQ(read("models/m.gguf"), *bytes);
    const auto seen = mirror.requests();
    // One mirror request per call: a cut transfer is not retried within its call but picked up by
    // the next one.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) EXPECT_FALSE(r.header("authorization"));
    // The first call left its 100,000 bytes behind, so the second asks for the remaining 200,000
    // only.
    EXPECT_EQ(seen[1].header("range"), "bytes=100000-");
    EXPECT_EQ(hub.requests().at(0).header("authorization"), "Bearer " + std::string(TOKEN));
    EXPECT_NE(err.find("Primary download failed, trying mirror"), std::string::npos) << err;
    EXPECT_NE(err.find("Download stream error"), std::string::npos) << err;
    EXPECT_EQ(err.find(TOKEN), std::string::npos);
}

TEST_F(ModelHubTools, RefusedNamesSendNothingAndWriteNothing) {
    std::string err;
    // The order matters, since want below is matched by index. The first four lack a usable repo
    // or filename, the next three have a bad repo and the last three a bad filename.
    auto a = session({{"model_download", json::object()},
                      {"model_download", {{"repo", "owner/repo"}}},
                      {"model_download", {{"repo", ""}, {"filename", "m.gguf"}}},
                      {"model_download", {{"repo", 5}, {"filename", "m.gguf"}}},
                      {"model_download", {{"repo", "Qwen"}, {"filename", "m.gguf"}}},
                      {"model_download", {{"repo", "../etc"}, {"filename", "m.gguf"}}},
                      {"model_download", {{"repo", "a/b c"}, {"filename", "m.gguf"}}},
                      {"model_download", {{"repo", "owner/repo"}, {"filename", "m.bin"}}},
                      {"model_download", {{"repo", "owner/repo"}, {"filename", "../../x.gguf"}}},
                      {"model_download", {{"repo", "owner/repo"}, {"filename", "a b.gguf"}}}},
                     &err);
    // A refused filename gets the general failure text, and its reason goes to the log alone. A
    // refused repo is explained in the answer itself.
    const std::string manual = "Download failed. Check logs for details.\nManual URL: " + hub.base_url() + "/owner/repo/resolve/main/";
    const std::vector<std::string> want = {
        "repo and filename are required",
        "repo and filename are required",
        "repo and filename are required",
        "repo and filename are required",
        "Configuration error: Invalid repo format: Qwen (expected owner/name)",
        "Configuration error: Invalid repo format: ../etc (expected owner/name)",
        "Configuration error: Repo contains invalid characters: a/b c",
        manual + "m.bin",
        manual + "../../x.gguf",
        manual + "a b.gguf",
    };
    ASSERT_EQ(a.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(a[i].text, want[i]) << i;
        EXPECT_TRUE(a[i].is_error) << i;
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(mirror.requests().empty());
    // Not even the directory is made, so the names are checked before the disk is touched.
    EXPECT_FALSE(std::filesystem::exists(home / "models"));
    for (auto why : {"Invalid model filename: m.bin", "Invalid model filename: ../../x.gguf",
                     "Filename contains invalid characters: a b.gguf", "Invalid repo format: Qwen"})
        EXPECT_NE(err.find(why), std::string::npos) << why << "\n" << err;
}

TEST_F(ModelHubTools, RecommendListsTheCuratedModelsThatFit) {
    auto a = session({{"model_recommend", json::object()}});
    ASSERT_FALSE(a[0].is_error) << a[0].text;
    // Group 1 is the whole heading and group 2 the available memory. The hardware line can be
    // spelled out because the probe scripts fail on every machine.
    const std::string head = "^(Hardware: CPU only \\(None\\)\nRAM: ([0-9]+) MB available / [0-9]+ MB total\n"
                             "Recommended max model: [0-9]+\\.[0-9] GB\n\nRecommended models:\n)";
    const auto ram = vellomar::test::capture(a[0].text, head, 2);
    ASSERT_TRUE(ram) << a[0].text;
    const auto fitting = registry::filter_by_hardware(registry::builtin_registry(), std::stoull(*ram));
    // The heading holds figures that differ by machine, so it is taken from the answer and only
    // the list after it is really compared.
    std::string want = vellomar::test::capture(a[0].text, head, 1).value_or("");
    for (std::size_t i = 0; i < fitting.size(); ++i) {
        const auto& e = fitting[i];
        // Unlike the search rows these carry no tier mark, so block() cannot be used.
        want += fmt::format("\n  {}. {} ({}, {}) — {}\n     repo: {} file: {}", i + 1, e.name, e.params, e.size_display(), e.description,
                            e.repo, e.filename);
    }
    // Reached on a machine with too little memory for every curated model; the test holds there
    // too.
    if (fitting.empty()) want += "\n  No models fit in available RAM.";
    EXPECT_EQ(a[0].text, want);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace vellomar::mcp::test
