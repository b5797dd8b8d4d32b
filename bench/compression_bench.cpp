// compress_text with the meta-token strategy on 256 KiB of this program's own C++ sources,
// through the MCP dispatch (arguments read, the codec, the report and its JSON answer), beside
// meta_token::compress of the same text.
#include "inference/compression/meta_token.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/keys.hpp"
#include "side_by_side.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace vellomar;
using nlohmann::json;

constexpr std::size_t TEXT_BYTES = 256 * 1024;

// Source files in name order until 256 KiB: the kind of text the codec is meant for.
std::string source_text() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(VELLOMAR_SOURCE_DIR) / "src/mcp"))
        if (e.path().extension() == ".cpp") files.push_back(e.path());
    std::ranges::sort(files);
    std::string text;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        text += s.str();
        if (text.size() >= TEXT_BYTES) break;
    }
    text.resize(TEXT_BYTES);
    // Cut back to a character boundary, so the text is valid UTF-8 for the JSON argument.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.pop_back();
    return text;
}

void BM_CompressTextBesideCodec(benchmark::State& state) {
    bench_tmp::Dir home("compression-bench");
    mcp::McpDispatcher dispatcher(home.path, "main", 1'000'000'000, 1e9);
    const auto who = mcp::default_principal();
    const auto ns = *mcp::resolve(who);
    const auto text = source_text();
    const json params = {{"name", "compress_text"}, {"arguments", {{"text", text}, {"strategy", "meta_token"}}}};
    const json id = 1;

    bench_pair::Pairs pairs;
    std::size_t compressed = 0;
    for (auto _ : state) {
        pairs.round(
            [&] {
                auto answer = dispatcher.dispatch_tool_call(who, ns, &id, &params);
                if (answer["result"].contains("isError")) std::abort();
            },
            [&] {
                auto [out, stats] = inference::compression::compress(text);
                compressed = stats.compressed_size;
                benchmark::DoNotOptimize(out);
            });
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.counters["compressed_bytes"] = static_cast<double>(compressed);
    pairs.report(state, "compress_text", "meta_token_compress", 1.3);
}
BENCHMARK(BM_CompressTextBesideCodec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
