// The model catalogue's heavy paths, each beside its floor in the same run: download_with_resume
// of a 256 MiB file from a loopback fake hub, beside a bare streaming HttpClient GET of the same
// bytes written to a file; search_models answered from a 20-entry cache, beside reading the same
// file and parsing it with nlohmann; and the model_list tool through the MCP dispatcher over 500
// GGUF files, beside a bare listing of the directory with one lstat per file.
#include <benchmark/benchmark.h>

#include "side_by_side.hpp"
#include "temp_dir.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "inference/model_registry/downloader.hpp"
#include "inference/model_registry/hf_api.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/keys.hpp"
#include "mcp/limits.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace vellomar;
namespace registry = vellomar::inference::model_registry;
namespace fs = std::filesystem;

// Both sides delete what they wrote before returning, so every transfer in every round starts
// without a file in the directory.
void BM_DownloadWithResumeBesideBareStream(benchmark::State& state) {
    constexpr std::size_t SIZE = 256u << 20;
    auto bytes = std::make_shared<std::string>(SIZE, '\0');
    // One byte in each 4096 gets its block number modulo 256, so block 257 holds 1. The other
    // bytes stay zero.
    for (std::size_t i = 0; i < SIZE; i += 4096) (*bytes)[i] = static_cast<char>(i / 4096);
    test::FakeHttpServer hub;
    hub.serve_bytes("/o/r/resolve/main/m.gguf", bytes);
    const std::string url = hub.base_url() + "/o/r/resolve/main/m.gguf";
    bench_tmp::Dir dir("vellomar-download-bench");
    core::Runtime rt(2);
    const net::HttpClient client;
    auto download = [&] {
        auto got = rt.block_on(registry::download_with_resume(url, dir.path, "m.gguf", nullptr, false));
        // SkipWithError marks the run as failed but does not leave the lambda, so the file is
        // still removed below. The size is read only when the download returned a path.
        if (!got || fs::file_size(*got) != SIZE) state.SkipWithError("download failed");
        fs::remove(dir.path / "m.gguf");
    };
    auto bare = [&](bool sync) {
                const auto path = dir.path / "bare.gguf";
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                net::ClientRequest req("GET", url);
                req.timeout = std::chrono::hours(1);
                net::StreamHandlers h;
                // A failed write gives -1 and a short one gives fewer bytes; both make the handler
                // return false. The descriptor is captured by value and stays open until block_on
                // has returned.
                h.on_chunk = [fd](std::string_view chunk) { return ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()); };
                auto end = rt.block_on(client.stream(std::move(req), std::move(h)));
                // The sync comes before the close and inside the timed call, so its cost counts
                // towards this floor.
                if (sync) ::fsync(fd);
                ::close(fd);
                if (!end || !end->body_complete || fs::file_size(path) != SIZE) state.SkipWithError("bare GET failed");
                fs::remove(path);
    };
    // The floor the aim is held to, and the same floor with the one fsync a whole-or-absent file
    // needs, to show what that costs on this disk.
    bench_pair::Pairs pairs, synced;
    // Each iteration makes four transfers, 1 GiB in all. The download runs once against each
    // floor, so each ratio compares two runs from the same round.
    for (auto _ : state) {
        pairs.round(download, [&] { bare(false); });
        synced.round(download, [&] { bare(true); });
    }
    pairs.report(state, "download_with_resume", "bare_stream", 1.2);
    // Only the unsynced pairs go through report; the synced ones show up as these two extra
    // counters.
    state.counters["bare_stream_fsync_us"] = bench_pair::median(synced.floor);
    state.counters["ratio_to_fsynced"] = bench_pair::median(synced.ratio);
}
BENCHMARK(BM_DownloadWithResumeBesideBareStream)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_SearchFromCacheBesideNlohmann(benchmark::State& state) {
    bench_tmp::Dir home("vellomar-search-bench");
    nlohmann::json models = nlohmann::json::array();
    // nlohmann turns a braced list into an object when every element is a pair starting with a
    // string, and into an array otherwise. So each model is an object, while its tags stay an
    // array. Entry 3 has 3000 downloads and two files.
    for (int i = 0; i < 20; ++i)
        models.push_back({{"modelId", "owner" + std::to_string(i) + "/Model-" + std::to_string(i) + "-7B-Instruct-GGUF"},
                          {"downloads", 1000 * i},
                          {"tags", {"gguf", "en", "zh", "license:apache-2.0", "text-generation", "conversational"}},
                          {"siblings",
                           {{{"rfilename", "model-" + std::to_string(i) + "-Q8_0.gguf"}, {"size", 8'000'000'000ull}},
                            {{"rfilename", "model-" + std::to_string(i) + "-Q4_K_M.gguf"}, {"size", 4'683'073'536ull}}}}});
    test::FakeHttpServer hub;
    hub.on("/api/models", test::FakeResponse{200, models.dump()});
    core::Runtime rt(1);
    registry::SearchOptions options;
    options.hub_base = hub.base_url();
    // This untimed search goes to the hub and fills the cache, so it must come before the loop.
    if (rt.block_on(registry::search_models("qwen", home.path, 16000, options)).size() != 20) state.SkipWithError("no cache");
    const auto cache = registry::search_cache_path(home.path);
    constexpr int CALLS = 50;
    bench_pair::Pairs pairs;
    for (auto _ : state) {
        pairs.round(
            [&] {
                // One coroutine makes all 50 calls, so the hop onto the runtime is paid once a
                // round and not once a search. The lambda captures by reference and must outlive
                // its coroutine; it does, because block_on returns only after the coroutine ends.
                rt.block_on([&]() -> boost::asio::awaitable<void> {
                    for (int i = 0; i < CALLS; ++i) {
                        auto found = co_await registry::search_models("qwen", home.path, 16000, options);
                        if (found.size() != 20) state.SkipWithError("cache missed");
                    }
                }());
            },
            [&] {
                for (int i = 0; i < CALLS; ++i) {
                    std::ifstream in(cache, std::ios::binary);
                    std::stringstream text;
                    text << in.rdbuf();
                    auto doc = nlohmann::json::parse(text.str());
                    // Keeps the compiler from dropping a parse whose result is not used.
                    benchmark::DoNotOptimize(doc);
                }
            });
    }
    // Finding 20 models does not tell where they came from, since the hub serves the same 20. The
    // single request is the one that filled the cache, so a second would mean a timed search had
    // left it.
    if (hub.requests().size() != 1) state.SkipWithError("the hub was asked again");
    pairs.report(state, "search_models", "nlohmann_read", 1.5);
}
BENCHMARK(BM_SearchFromCacheBesideNlohmann)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ModelListBesideLstat(benchmark::State& state) {
    bench_tmp::Dir home("vellomar-model-list-bench");
    const auto models = home.path / "models";
    fs::create_directories(models);
    for (int i = 0; i < 500; ++i) {
        const auto path = models / ("model-" + std::to_string(i) + "-7b-q4_k_m.gguf");
        // The temporary stream closes at the end of this statement, before the resize. In the
        // other order, opening the file would truncate it again.
        std::ofstream(path).put('x');
        // Extends the one-byte file without writing data, so where the filesystem supports sparse
        // files the 500 models take almost no space, though their sizes add up to about 2.3 TB.
        fs::resize_file(path, 4'683'073'536ull);
    }
    mcp::McpDispatcher dispatcher(home.path, "main", 1'000'000'000, 1e9);
    const auto who = mcp::default_principal();
    const auto ns = mcp::resolve(who);
    const nlohmann::json id = 1;
    const nlohmann::json params = {{"name", "model_list"}, {"arguments", nlohmann::json::object()}};
    bench_pair::Pairs pairs;
    for (auto _ : state) {
        pairs.round(
            [&] {
                auto answer = dispatcher.dispatch_tool_call(who, *ns, &id, &params);
                // The reference points into answer and avoids copying the listing; get_ref throws
                // if the value is not a string.
                const auto& text = answer["result"]["content"][0]["text"].get_ref<const std::string&>();
                if (!text.starts_with("Available models (500)")) state.SkipWithError("model_list failed");
            },
            [&] {
                std::size_t count = 0;
                DIR* d = ::opendir(models.c_str());
                while (auto* e = ::readdir(d)) {
                    struct stat st {};
                    // Skipping names that start with a dot leaves out the "." and ".." entries,
                    // which would otherwise make the count 502.
                    if (e->d_name[0] != '.' && ::lstat((models / e->d_name).c_str(), &st) == 0) ++count;
                }
                ::closedir(d);
                if (count != 500) state.SkipWithError("listing failed");
            });
    }
    pairs.report(state, "model_list", "bare_lstat", 3.0);
}
BENCHMARK(BM_ModelListBesideLstat)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
