// The local inference tools through `vellomar mcp-server` on a temporary home: the status report
// disabled and enabled (against a fake OpenAI-compatible server), the inference mode, the
// hardware report with a fake GPU probe first on PATH, the routing preview, the model listing
// with its estimates, and loading and unloading.
#include "fixture.hpp"

#include "fakes/fake_http_server.hpp"
#include "support/child_processes.hpp"
#include "support/free_port.hpp"
#include "support/stdio_child.hpp"
#include "support/regex_match.hpp"
#include "inference/hardware.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace vellomar::mcp::test {
namespace {

// Drives the inference tools through a stdio session and compares their whole answers with
// expected texts. Each test writes inference.toml, model files and probe scripts into its own
// temporary home, then asks for answers through one() or session(). Each of those calls opens a
// new session, so a config rewritten between two calls takes effect in the second. The fake HTTP
// server plays the OpenAI-compatible backend, and the scripts in the home's bin directory stand in
// for the GPU tools.
class InferenceTools : public ::testing::Test {
protected:
    InferenceTools() {
        // Probes that fail unless a test scripts a card, so the machine's own GPU never shows.
        script("nvidia-smi", "exit 1\n");
        script("rocm-smi", "exit 1\n");
    }
    // Writing the same name again replaces the earlier script, which is how a test turns the
    // failing probe of the constructor into a card and back.
    void script(const std::string& name, const std::string& body) {
        home.write("bin/" + name, "#!/bin/sh\n" + body);
        // A PATH search passes over a file it may not execute, so without this the probe could go
        // on to a real tool in /usr/bin.
        std::filesystem::permissions(home / ("bin/" + name), std::filesystem::perms::owner_all);
    }
    // The script looks only at its first argument: --query-gpu=name gets the card's name, anything
    // else gets total and available memory in MB. The hardware report shows the pair as 24564MB
    // total and 23012MB available.
    void fake_card() {
        script("nvidia-smi", "case \"$1\" in --query-gpu=name) echo 'Test Card 24G';; *) echo '24564, 23012';; esac\n");
    }
    void config(const std::string& toml) { home.write("inference.toml", toml); }
    // Ends inside the [openai_compat] table. Top-level keys such as enabled therefore have to come
    // before this text, since TOML would read them as part of the table if they followed it.
    std::string openai() const {
        return fmt::format("[openai_compat]\nbase_url = \"{}/v1\"\nmodel = \"remote-model\"\n", server.base_url());
    }
    // The home's bin directory comes first, so its scripts win over installed programs of the same
    // name. Answers are matched to calls by index.
    std::vector<ToolAnswer> session(const ToolCalls& calls) {
        return stdio_session(calls, {{"PATH", (home / "bin").string() + ":/usr/bin:/bin"}});
    }
    // For calls that must succeed; tests of error answers use session() and check is_error
    // themselves. The check is an EXPECT because gtest's ASSERT macros return without a value and
    // do not compile in a function that returns a string.
    std::string one(const std::string& tool, json args = json::object()) {
        auto a = session({{tool, std::move(args)}});
        EXPECT_FALSE(a[0].is_error) << a[0].text;
        return a[0].text;
    }

    vellomar::test::TempHome home;
    vellomar::test::FakeHttpServer server;
};

// The RAM figures move while the tests run; everything around them is fixed.
void expect_with_ram(const std::string& text, const std::string& pattern) {
    // The pattern is a regular expression for the whole text, so literal dots and parentheses in
    // it must be escaped, as in "llama\\.cpp" and "\\(NvidiaCuda\\)".
    EXPECT_TRUE(vellomar::test::full_match(text, pattern)) << text << "\n--- does not match ---\n" << pattern;
}

// With the engine disabled the report ends after the model count. Enabled, it adds the GPU, RAM
// and backend lines, and these stay the same whether or not the backend can be reached.
TEST_F(InferenceTools, StatusDisabledCountsTheModelsAndEnabledShowsTheHardware) {
    home.write("models/alpha-7b-q4_k_m.gguf", "x");
    home.write("models/beta-3b-q8_0.gguf", "x");
    // Not a .gguf file, so the count stays at 2.
    home.write("models/notes.txt", "x");
    EXPECT_EQ(one("inference_status"), "Inference Engine Status:\n  Enabled: false\n  Available: false\n  Models: 2 available, 0 loaded");

    fake_card();
    // Total RAM is read here because it differs between machines but holds still during the test,
    // so it can be matched exactly. Only the other RAM figure needs a digit pattern.
    const std::string total = std::to_string(inference::detect_ram().first);
    config("enabled = true\n" + openai());
    const std::string card = "  Models: 2 available, 0 loaded\n  GPU: Test Card 24G \\(NvidiaCuda\\)\n  RAM: [0-9]+MB / " + total +
                             "MB\n  Recommended backend: llama\\.cpp";
    expect_with_ram(one("inference_status"), "Inference Engine Status:\n  Enabled: true\n  Available: true\n" + card);
    // Shows that "Available: true" came with a real request to the server and not from the config
    // alone.
    EXPECT_TRUE(std::ranges::any_of(server.requests(), [](const auto& r) { return r.path() == "/v1/models"; }));

    // A server that does not answer, and a backend this build lacks: detected, not available.
    server.respond(503, "down");
    expect_with_ram(one("inference_status"), "Inference Engine Status:\n  Enabled: true\n  Available: false\n" + card);
    config("enabled = true\n");
    expect_with_ram(one("inference_status"), "Inference Engine Status:\n  Enabled: true\n  Available: false\n" + card);
}

// Switching a local server on in the config is not enough to change the mode; it also has to be
// there.
TEST_F(InferenceTools, ModeWithoutLocalServersIsCloudOnly) {
    const std::string cloud_only =
        "Inference Manager Status:\n\n  Current mode: cloud-only\n  Exo cluster: unavailable\n  llamafile: stopped\n  MLX bridge: unavailable";
    // The cases are an empty config, a llamafile whose default file does not exist, an Exo
    // endpoint on a port where no server is expected, and an MLX bridge that is merely enabled.
    // All four must give the same text.
    for (const std::string toml : {"", "[llamafile]\nenabled = true\ndefault_file = \"none.llamafile\"\n",
                                   "[exo]\nenabled = true\nendpoint = \"http://127.0.0.1:1\"\n", "[mlx]\nenabled = true\n"}) {
        config(toml);
        EXPECT_EQ(one("inference_mode"), cloud_only) << toml;
    }
}

TEST_F(InferenceTools, HardwareReportWithAndWithoutACard) {
    // Only the total goes into the expected text. The available figure can change between this
    // call and the tool's own reading, so the patterns accept any number there.
    const auto [total, available] = inference::detect_ram();
    (void)available;
    const auto cores = core::usable_cpus();
    fake_card();
    // With a card the largest model is a fixed 15.7GB, so it must not depend on the moving RAM
    // figure. The patterns pass through fmt::format, where a regex quantifier in braces would have
    // to be written with doubled braces.
    expect_with_ram(one("hardware_info"),
                    fmt::format("Hardware Detection Results:\n\n  GPU: Test Card 24G \\(NvidiaCuda\\)\n  VRAM: 24564MB total, 23012MB available\n"
                                "  RAM: {}MB total, [0-9]+MB available\n  CPU cores: {}\n  Recommended backend: llama\\.cpp\n"
                                "  Recommended max model: 15\\.7GB",
                                total, cores));
    // Now both probes fail, as rocm-smi has done since the constructor. The report falls back to
    // "CPU only" with zero VRAM, and the largest model becomes a pattern because no fixed card
    // memory stands behind it.
    script("nvidia-smi", "exit 1\n");
    expect_with_ram(one("hardware_info"),
                    fmt::format("Hardware Detection Results:\n\n  GPU: CPU only \\(None\\)\n  VRAM: 0MB total, 0MB available\n"
                                "  RAM: {}MB total, [0-9]+MB available\n  CPU cores: {}\n  Recommended backend: llama\\.cpp\n"
                                "  Recommended max model: [0-9]+\\.[0-9]GB",
                                total, cores));
}

TEST_F(InferenceTools, RoutingPreview) {
    // Builds the complete answer, so a case also fails on a changed label or a missing line. fmt
    // prints the bool as true or false.
    auto decision = [](std::string tier, std::string confidence, std::string model, std::string reason, bool enabled) {
        return fmt::format("Routing Decision:\n\n  Tier: {}\n  Confidence: {}\n  Model: {}\n  Reason: {}\n  Router enabled: {}", tier,
                           confidence, model, reason, enabled);
    };
    struct Case {
        std::string toml, prompt, want;
    };
    const std::string router = "[router]\nenabled = true\nfast_model = \"fast-1b\"\nstrong_model = \"strong-8b\"\n";
    // Without an enabled router nothing is scored: "refactor everything" stays local-strong at
    // 0.50 although 'refactor' is a cloud keyword. The model is then the default or strong model
    // if one is set, otherwise "(cloud api)". With the router on, keywords match inside words:
    // "refactor this architect" has no word "hi", yet 'hi' is found within "this" and "architect".
    // It is listed once, and the two cloud keywords still send the prompt to the cloud.
    const Case cases[] = {
        {"", "hello", decision("local-strong", "0.50", "(cloud api)", "No router configured", false)},
        {"default_model = \"qwen3-8b\"\n", "refactor everything", decision("local-strong", "0.50", "qwen3-8b", "No router configured", false)},
        {router, "good morning", decision("local-fast", "0.70", "fast-1b", "short prompt (<50 tokens)", true)},
        {router, "refactor this architect",
         decision("cloud-api", "0.30", "(cloud api)",
                  "cloud keyword: 'refactor', cloud keyword: 'architect', fast keyword: 'hi', short prompt (<50 tokens)", true)},
        {"[router]\nenabled = false\nstrong_model = \"strong-8b\"\n", "good morning",
         decision("local-strong", "0.50", "strong-8b", "Router disabled, using default local", false)},
    };
    for (const auto& c : cases) {
        config(c.toml);
        EXPECT_EQ(one("route_query", {{"prompt", c.prompt}}), c.want) << c.toml << c.prompt;
    }

    // The system prompt takes part in the scoring; a system prompt that is no string is none.
    config(router);
    auto a = session({{"route_query", {{"prompt", "good morning"}, {"system_prompt", "translate"}}},
                      {"route_query", {{"prompt", "good morning"}, {"system_prompt", 7}}},
                      {"route_query", {{"prompt", ""}}},
                      {"route_query", {{"prompt", 5}}},
                      {"route_query", json::object()}});
    // The keyword stands only in the system prompt and lifts the confidence from 0.70 to 0.90; the
    // length reason stays.
    EXPECT_EQ(a[0].text, decision("local-fast", "0.90", "fast-1b", "fast keyword: 'translate', short prompt (<50 tokens)", true));
    EXPECT_EQ(a[1].text, decision("local-fast", "0.70", "fast-1b", "short prompt (<50 tokens)", true));
    // Empty, non-string and absent prompts share one error. A wrong type is thus refused for the
    // required argument, while for the optional system prompt it is ignored.
    for (std::size_t i = 2; i < a.size(); ++i) {
        EXPECT_EQ(a[i].text, "prompt is required") << i;
        EXPECT_TRUE(a[i].is_error) << i;
    }
}

TEST_F(InferenceTools, ModelListSizesShardsAndEstimates) {
    // Growing an empty file with resize_file gives it the wanted length without writing gigabytes.
    // The content reads as zeros, so what the list shows about a model has to come from its name
    // and size.
    auto sparse = [this](const std::string& rel, std::uintmax_t size) {
        home.write(rel, "");
        std::filesystem::resize_file(home / rel, size);
    };
    constexpr std::uintmax_t GIB = 1ull << 30;
    // 4683073536 bytes are 4466.1MB, listed as 4466MB.
    sparse("models/qwen3-8b-q4_k_m.gguf", 4'683'073'536);
    // The two shards count as one model: the name loses its "-00001-of-00002" ending and the sizes
    // add up to 2048MB. That makes three models out of four .gguf files.
    sparse("models/big-70b-q4_0-00001-of-00002.gguf", GIB);
    sparse("models/big-70b-q4_0-00002-of-00002.gguf", GIB);
    // The name holds no architecture, parameter count or quantisation, so all three show as
    // unknown and the line has no KV estimate.
    sparse("models/mystery.gguf", GIB);
    home.write("models/readme.txt", "not a model");
    home.write("models/half.gguf.part", "not yet");
    // The engine lists in no particular order: the model lines are compared sorted.
    const std::string note = "\n  (KV cache estimates are approximate lower bounds for typical GQA models)";
    // Keeps the text up to and including the note as it is, so the header is still compared
    // exactly, and sorts only the lines after it. Blank lines in that part are dropped and so do
    // not affect the comparison.
    auto sorted_lines = [&note](std::string text) {
        const auto at = text.find(note);
        EXPECT_NE(at, std::string::npos) << text;
        // Adding note.size() to npos would wrap round to a small offset and sort the wrong part.
        // Returning the text unchanged lets the caller's comparison fail with readable output.
        if (at == std::string::npos) return text;
        std::vector<std::string> lines;
        std::istringstream in(text.substr(at + note.size()));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        std::ranges::sort(lines);
        text.resize(at + note.size());
        for (const auto& line : lines) text += "\n" + line;
        return text;
    };
    // The totals fit weights plus a tenth, cut to whole MB, plus the KV estimate: 2048 × 1.1 gives
    // 2252, and 2252 + 1280 = 3532. Without a KV estimate, 1024 × 1.1 gives 1126. The expected
    // model lines must be in sorted order.
    EXPECT_EQ(sorted_lines(one("model_list")), "Available models (3):\n" + note +
                                                   "\n  big-70b-q4_0 (unknown 70B Q4_0) — 2048MB weights, KV ~1280MB, total ~3532MB"
                                                   "\n  mystery (unknown unknown unknown) — 1024MB weights, total ~1126MB"
                                                   "\n  qwen3-8b-q4_k_m (qwen2 8B Q4_K_M) — 4466MB weights, KV ~512MB, total ~5424MB");

    // The effective context is sink plus window, 4 + 2048 = 2052. The reduced KV figures fit that
    // share of a 4096 context: 1280 × 2052 / 4096 = 641.25, shown as 641, and the total becomes
    // 2252 + 641 = 2893. The model without a KV estimate keeps its line unchanged.
    config("[streaming_llm]\nenabled = true\nsink_size = 4\nwindow_size = 2048\n");
    EXPECT_EQ(sorted_lines(one("model_list")),
              "Available models (3):\n\nStreamingLLM: ON (sink=4, window=2048, effective ctx=2052)\n" + note +
                  "\n  big-70b-q4_0 (unknown 70B Q4_0) — 2048MB weights, KV ~1280→~641MB, total ~3532→~2893MB"
                  "\n  mystery (unknown unknown unknown) — 1024MB weights, total ~1126MB"
                  "\n  qwen3-8b-q4_k_m (qwen2 8B Q4_K_M) — 4466MB weights, KV ~512→~256MB, total ~5424→~5168MB");
}

TEST_F(InferenceTools, ModelListWithoutModelsNamesTheHub) {
    // Only the host of the hub's address appears in the help, so the expected text has neither
    // scheme nor port.
    auto help = [](std::string host) {
        return "No models found in ~/.vellomar/models/\n\nTo get started:\n1. Download a GGUF model (e.g., from " + host +
               ")\n2. Place it in ~/.vellomar/models/\n3. Run model_list again";
    };
    // Missing, then empty (the first call creates it), then naming another directory.
    EXPECT_EQ(one("model_list"), help("huggingface.co"));
    EXPECT_TRUE(std::filesystem::is_directory(home / "models"));
    // Calls stdio_session directly because the hub address has to be passed in the environment.
    auto a = stdio_session({{"model_list", json::object()}}, {{"VELLOMAR_MODEL_HUB_BASE", server.base_url()}});
    EXPECT_EQ(a[0].text, help("127.0.0.1"));
    // A model in the default directory must not be listed once models_dir points elsewhere, which
    // shows that the setting replaces the default and does not add to it.
    home.write("models/elsewhere.gguf", "x");
    config("models_dir = \"" + (home / "empty").string() + "\"\n");
    EXPECT_EQ(one("model_list"), help("huggingface.co"));
}

TEST_F(InferenceTools, LoadAndUnload) {
    const std::string no_backend = "Backend unavailable: none — No backend initialized. Is inference enabled in inference.toml?";
    const std::string not_found = "Failed to load model: Model not found: ";
    // The model exists, so the first error below can only come from the absent backend.
    home.write("models/qwen3-8b-q4_k_m.gguf", "x");
    // Disabled: no backend is ever set. Names that could leave the models directory never reach one.
    auto a = session({{"model_load", {{"model_id", "qwen3-8b-q4_k_m"}}},
                      {"model_unload", json::object()},
                      {"model_load", {{"model_id", ""}}},
                      {"model_load", {{"model_id", 8}}},
                      {"model_load", json::object()},
                      {"model_load", {{"model_id", "../qwen3-8b-q4_k_m"}}},
                      {"model_load", {{"model_id", "sub/qwen3"}}},
                      {"model_load", {{"model_id", "sub\\qwen3"}}}});
    // The texts show how far each call got. A missing or non-string id is refused first, then an
    // id with a slash or backslash is reported as not found, and only a plain name gets as far as
    // the backend error.
    const std::vector<std::string> want = {"Failed to load model: " + no_backend, "Failed to unload: " + no_backend,
                                           "model_id is required",               "model_id is required",
                                           "model_id is required",               not_found + "../qwen3-8b-q4_k_m",
                                           not_found + "sub/qwen3",              not_found + "sub\\qwen3"};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(a[i].text, want[i]) << i;
        EXPECT_TRUE(a[i].is_error) << i;
    }

    // Through the OpenAI-compatible backend, whose model is the one the file names. Each call has
    // its own engine: later calls see nothing loaded, and unloading needs nothing loaded.
    config("enabled = true\n" +
           fmt::format("[openai_compat]\nbase_url = \"{}/v1\"\nmodel = \"qwen3-8b-q4_k_m\"\n", server.base_url()));
    // The requested id differs from the configured model on purpose: the answer names the
    // configured one.
    a = session({{"model_load", {{"model_id", "whatever-the-server-has"}}},
                 {"model_list", json::object()},
                 {"inference_status", json::object()},
                 {"model_unload", json::object()},
                 {"model_unload", json::object()}});
    EXPECT_EQ(a[0].text, "Model loaded: qwen3-8b-q4_k_m (remote unknown unknown)\nEstimated memory: 0MB\nContext length: 4096");
    // The configured model has the same name as the local file. With any other name, the absence
    // of the [LOADED] mark would not show that the engine of the first call is gone.
    EXPECT_EQ(a[1].text.find("[LOADED]"), std::string::npos) << a[1].text;
    EXPECT_NE(a[2].text.find("Models: 1 available, 0 loaded"), std::string::npos) << a[2].text;
    for (std::size_t i : {3, 4}) EXPECT_EQ(a[i].text, "Model unloaded successfully. Memory freed.");
    for (const auto& r : a) EXPECT_FALSE(r.is_error) << r.text;

    // Enabled with a backend this build lacks: the engine cannot start.
    config("enabled = true\n");
    const std::string init = "Failed to init inference engine: Backend unavailable: llama.cpp — the program must be built with "
                             "Metal, CUDA or Vulkan support to enable llama.cpp";
    // Unloading fails with the same text as loading, because the engine has to start before either
    // can do its work.
    a = session({{"model_load", {{"model_id", "qwen3-8b-q4_k_m"}}}, {"model_unload", json::object()}});
    EXPECT_EQ(a[0].text, init);
    EXPECT_EQ(a[1].text, init);
}

// `vellomar mcp-server` runs no guard for its children: the llamafile server it started is still
// gone after a `kill -9` of it, which leaves the server no time to stop anything.
TEST_F(InferenceTools, TheLlamafileServerGoesWithAKilledServer) {
    const auto started = home / "starts.jsonl";
    config(fmt::format("[llamafile]\nenabled = true\ndir = \"{}\"\nport = {}\n", (home / "lf").string(), vellomar::test::free_loopback_port()));
    std::filesystem::create_directories(home / "lf");
    std::filesystem::copy_file(vellomar::test::source_dir() / "tests/fakes/fake_llamafile.py", home / "lf/m.llamafile");
    // This local server is the MCP server process and hides the fixture's fake HTTP server of the
    // same name.
    vellomar::test::StdioChild server({(vellomar::test::build_dir() / "src" / "cli" / "vellomar").string(), "mcp-server"},
                                      {{"FAKE_LLAMAFILE_LOG", started.string()}}, {"VELLOMAR_LOG", "VELLOMAR_AGENT_ID"}, home / "server.err");
    const json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", "llamafile_start"}, {"arguments", {{"file", "m.llamafile"}}}}}};
    // dump() without an indent gives a single line, which suits the line-by-line exchange. The
    // call goes out as the first message, with no initialize request before it.
    ASSERT_TRUE(server.send(call.dump()));
    const auto answer = server.read_line(std::chrono::minutes(2));
    ASSERT_TRUE(answer) << server.err();
    ASSERT_NE(answer->find("llamafile server started successfully"), std::string::npos) << *answer << server.err();
    std::ifstream in(started);
    std::string line;
    // The log is read only after the tool has reported success, as the first line exists only once
    // the fake has started.
    ASSERT_TRUE(std::getline(in, line)) << server.err();
    const int pid = json::parse(line)["pid"].get<int>();
    // Without this check, a process that had never run would count as gone further down and the
    // test would pass for nothing.
    ASSERT_TRUE(vellomar::test::process_running(pid));
    server.signal(SIGKILL);
    // An exit by signal is reported the way a shell does it: 128 + 9 = 137.
    EXPECT_EQ(server.wait(std::chrono::minutes(1)), std::optional<int>(128 + SIGKILL));
    const bool gone = vellomar::test::process_gone(pid, std::chrono::minutes(1));
    // The result is stored before this kill, so cleaning up cannot hide the failure, and a failing
    // run leaves no process holding the port.
    if (!gone) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << "the llamafile server outlived its killed MCP server";
}

}  // namespace
}  // namespace vellomar::mcp::test
