// inference.toml: every reading problem gives the defaults and one warning that never quotes the
// file; tables fill their missing keys with their own defaults.
#include "inference/config.hpp"

#include "core/log.hpp"
#include "inference/util.hpp"
#include "security/config_crypto.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using inference::InferenceConfig;

namespace {

// Keeps the settings together with what was logged while they were read, so a case can check both
// from one load.
struct Loaded {
    InferenceConfig config;
    std::vector<std::string> lines;
};

// Removes the file left by the previous case before writing, so nullopt means no file at all while
// an empty string means an empty file. The capture starts after the write and covers the load
// only.
Loaded load(const test::TempHome& home, std::optional<std::string> text) {
    std::filesystem::remove(home / "inference.toml");
    if (text) home.write("inference.toml", *text);
    log::Capture logs;
    auto config = InferenceConfig::load_blocking(home.path());
    return {std::move(config), logs.lines()};
}

// Counts lines that hold the text, not occurrences: a line that holds it twice still adds one.
std::size_t count(const std::vector<std::string>& lines, std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

TEST(InferenceConfigFile, FileTextToSettingsOrOneWarning) {
    test::TempHome home;
    struct Case {
        std::optional<std::string> text;
        bool warns;
        bool enabled;
    };
    // Nearly every warning row also sets enabled = true, so reading false back shows that the
    // whole file was dropped and not just the bad key. Top-level keys stand before the first table
    // header, since TOML would otherwise put them in that table. A negative max_tokens is refused
    // while gpu_layers = -1 is a valid setting, and 5000000000 is refused rather than wrapped to
    // 32 bits. Unknown keys, "Enabled" with a capital among them, are ignored without a warning.
    const Case cases[] = {
        {std::nullopt, false, false},
        {"", false, false},
        {"enabled = true\n", false, true},
        {"enabled = \"true\"\n", true, false},
        {"enabled = true\nbackend = \"llama.cpp\"\n", true, false},
        {"enabled = true\nbackend = \"openai-compat\"\n", true, false},
        {"enabled = true\nbackend = \"llama_cpp\"\n", false, true},
        {"enabled = true\n[generation]\nmax_tokens = -1\n", true, false},
        {"enabled = true\nmax_memory_mb = -1\n", true, false},
        {"enabled = true\n[generation]\nmax_tokens = 5000000000\n", true, false},
        {"enabled = true\n[generation]\ngpu_layers = -1\n", false, true},
        {"enabled = true\n[generation]\nmax_tokens = 2048.0\n", true, false},
        {"enabled = true\nenabled = false\n", true, false},
        {"enabled = true\n[openai_compat]\nbase_url = \"http://127.0.0.1:1/v1\"\n", true, false},
        {"enabled = true\n[mistralrs.speculative]\nmethod = \"Draft\"\n", true, false},
        {"enabled = true\n[mistralrs.speculative]\nmethod = \"draft\"\n", false, true},
        {"enabled = true\n[llamafile]\nport = 70000\n", true, false},
        {"Enabled = true\nsomething_else = 1\n[generation]\nnew_key = \"x\"\n", false, false},
        {"enabled = true\n[router]\nfast_keywords = \"hi\"\n", true, false},
        {"enabled = true\n[embedding]\nmax_history = -5\n", true, false},
        {"enabled = true\nbackend = ", true, false},
    };
    for (const auto& c : cases) {
        const auto [config, lines] = load(home, c.text);
        const auto label = c.text.value_or("(no file)");
        // The file name may appear in one line only, so a second warning about the same problem
        // fails here even if its wording differs from the prefix checked next.
        EXPECT_EQ(count(lines, "inference.toml"), c.warns ? 1u : 0u) << label;
        if (c.warns) EXPECT_EQ(count(lines, "Failed to parse inference.toml: "), 1u) << label;
        EXPECT_EQ(config.enabled, c.enabled) << label;
        // The defaults hold none of these optional tables, so a table that was read before the
        // error must not survive. The row with a base_url and no model would otherwise leave a
        // half-filled one.
        if (c.warns) EXPECT_FALSE(config.openai_compat || config.router || config.mistralrs) << label;
    }
}

TEST(InferenceConfigFile, TablesTakeTheirOwnDefaultsAndEveryNotation) {
    test::TempHome home;
    // Header, inline table and dotted key are three TOML spellings of one table. Each sets
    // max_tokens alone, so every other value checked below has to come from the defaults.
    for (const auto* text : {"[generation]\nmax_tokens = 512\n", "generation = { max_tokens = 512 }\n", "generation.max_tokens = 512\n"}) {
        const auto [config, lines] = load(home, text);
        EXPECT_TRUE(lines.empty()) << text;
        EXPECT_EQ(config.generation.max_tokens, 512u);
        EXPECT_EQ(config.generation.temperature, 0.7f);
        EXPECT_EQ(config.generation.top_p, 0.9f);
        EXPECT_TRUE(config.generation.stop.empty());
        EXPECT_EQ(config.generation.gpu_layers, -1);
        EXPECT_EQ(config.generation.context_size, 4096u);
    }
    // An integer is accepted for a floating-point setting, but not the reverse: max_tokens =
    // 2048.0 is one of the warning rows above.
    auto c = load(home, "[generation]\ntemperature = 1\n").config;
    EXPECT_EQ(c.generation.temperature, 1.0f);

    // An empty header is enough to create a table with its defaults. Voice is left out of this
    // text on purpose of the last check: a table that is not named stays unset.
    c = load(home, "[router]\nenabled = true\n[streaming_llm]\n[mistralrs]\n[mlx]\n[exo]\n[llamafile]\n[embedding]\n").config;
    ASSERT_TRUE(c.router && c.streaming_llm && c.mistralrs && c.mlx && c.exo && c.llamafile && c.embedding);
    EXPECT_TRUE(c.router->enabled);
    EXPECT_EQ(c.router->fast_threshold, 0.7f);
    EXPECT_EQ(c.router->strong_threshold, 0.35f);
    EXPECT_EQ(c.router->max_fast_prompt_tokens, 1000u);
    EXPECT_EQ(c.router->cloud_keywords.size(), 4u);
    // The size is asserted first because back() on an empty vector is undefined. The last entry is
    // not ASCII, so the comparison also covers the UTF-8 bytes.
    ASSERT_EQ(c.router->fast_keywords.size(), 23u);
    EXPECT_EQ(c.router->fast_keywords.back(), "改寫");
    EXPECT_EQ(c.streaming_llm->window_size, 2048u);
    EXPECT_EQ(c.streaming_llm->eviction_threshold, 4096u);
    EXPECT_EQ(c.mistralrs->isq_bits, 4);
    EXPECT_TRUE(c.mistralrs->paged_attention);
    EXPECT_EQ(c.mlx->model, "mlx-community/Qwen2.5-7B-Instruct-4bit");
    EXPECT_EQ(c.exo->model, "qwen3-8b");
    EXPECT_EQ(c.llamafile->port, 8079);
    EXPECT_EQ(c.embedding->model, "bge-small-zh");
    EXPECT_FALSE(c.voice);

    // A list in the file replaces the default list and is not merged with it, and an empty list
    // stays empty. Only a list that is absent gets the 23 defaults, as the next load shows.
    c = load(home, "[router]\ncloud_keywords = [\"deploy\"]\nfast_keywords = []\n").config;
    EXPECT_EQ(c.router->cloud_keywords, std::vector<std::string>{"deploy"});
    EXPECT_TRUE(c.router->fast_keywords.empty());
    c = load(home, "[router]\ncloud_keywords = [\"deploy\"]\n").config;
    EXPECT_EQ(c.router->fast_keywords.size(), 23u);

    // Naming the nested table creates its parent too, so mistralrs is set here without a header of
    // its own.
    c = load(home, "[mistralrs.speculative]\nmethod = \"draft\"\n").config;
    EXPECT_FALSE(c.mistralrs->speculative->draft_model);
    EXPECT_EQ(c.mistralrs->speculative->num_tokens, 5u);
}

TEST(InferenceConfigFile, VoiceIsValidated) {
    test::TempHome home;
    struct Case {
        std::string table;
        std::string asr, tts, language;
        std::size_t warnings;
    };
    // A wrong provider costs only that field: in the third row asr_provider is kept while
    // tts_provider goes back to auto. The match is case-sensitive, which is why "Whisper-API"
    // fails. The language is cleaned without a warning: zh_TW loses its underscore, and 中文 ends as
    // the default zh.
    const Case cases[] = {
        {"", "auto", "auto", "zh", 0},
        {"asr_provider = \"Whisper-API\"", "auto", "auto", "zh", 1},
        {"asr_provider = \"whisper-api\"\ntts_provider = \"edge\"", "whisper-api", "auto", "zh", 1},
        {"asr_language = \"zh-TW\"", "auto", "auto", "zh-TW", 0},
        {"asr_language = \"zh_TW\"", "auto", "auto", "zhTW", 0},
        {"asr_language = \"中文\"", "auto", "auto", "zh", 0},
    };
    for (const auto& c : cases) {
        const auto [config, lines] = load(home, "[voice]\n" + c.table + "\n");
        ASSERT_TRUE(config.voice) << c.table;
        EXPECT_EQ(config.voice->asr_provider, c.asr) << c.table;
        EXPECT_EQ(config.voice->tts_provider, c.tts) << c.table;
        EXPECT_EQ(config.voice->asr_language, c.language) << c.table;
        // Counts all captured lines, so the rows with 0 also show that nothing else was logged.
        EXPECT_EQ(lines.size(), c.warnings) << c.table;
    }
    // This warning does show the refused value, unlike the ones for a file that fails to parse.
    const auto [config, lines] = load(home, "[voice]\nasr_provider = \"Whisper-API\"\n");
    EXPECT_EQ(count(lines, "Unknown ASR provider, falling back to auto provider=Whisper-API"), 1u) << lines.front();
}

TEST(InferenceConfigFile, TheWarningNamesThePlaceAndNeverQuotesTheFile) {
    test::TempHome home;
    // The key is on the fourth line and "api_key = " takes ten characters, so the value starts at
    // column 11. The model is given so that the wrong type is the only error.
    const auto key = load(home, "[openai_compat]\nbase_url = \"http://127.0.0.1:1\"\nmodel = \"m\"\napi_key = 12345\n").lines;
    ASSERT_EQ(key.size(), 1u);
    EXPECT_NE(key[0].find("api_key"), std::string::npos) << key[0];
    EXPECT_NE(key[0].find("line 4 column 11"), std::string::npos) << key[0];
    EXPECT_EQ(key[0].find("12345"), std::string::npos) << key[0];
    EXPECT_NE(key[0].find("invalid type: integer, expected a string"), std::string::npos) << key[0];

    const auto variant = load(home, "backend = \"llama.cpp\"\n").lines;
    ASSERT_EQ(variant.size(), 1u);
    EXPECT_NE(variant[0].find("unknown variant, expected one of `llama_cpp`"), std::string::npos) << variant[0];

    // A secret typed into the wrong field must stay out of the log too, so the type error may name
    // the types but not the text.
    const auto text = load(home, "enabled = \"sk-secret-value\"\n").lines;
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].find("sk-secret-value"), std::string::npos) << text[0];

    // Without quotes the value is a syntax error, found before any field is known. Searching for
    // the shorter "sk-secret" also catches a message that quotes just part of the value.
    const auto syntax = load(home, "api_key = sk-secret-value\n").lines;
    ASSERT_EQ(syntax.size(), 1u);
    EXPECT_NE(syntax[0].find("line 1"), std::string::npos) << syntax[0];
    EXPECT_EQ(syntax[0].find("sk-secret"), std::string::npos) << syntax[0];

    // The model has no default, so this table cannot be completed the way the others are and the
    // whole file is refused.
    const auto missing = load(home, "[openai_compat]\nbase_url = \"http://127.0.0.1:1\"\n").lines;
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].find("missing field `model`"), std::string::npos) << missing[0];

    const auto table = load(home, "generation = 5\n").lines;
    ASSERT_EQ(table.size(), 1u);
    EXPECT_NE(table[0].find("struct GenerationParams"), std::string::npos) << table[0];
}

TEST(InferenceConfigFile, TheSealedKeyIsReadFirst) {
    test::TempHome home;
    const std::string base = "[openai_compat]\nbase_url = \"http://127.0.0.1:1\"\nmodel = \"m\"\n";
    EXPECT_FALSE(load(home, base).config.openai_compat->api_key);
    EXPECT_EQ(load(home, base + "api_key = \"plain\"\n").config.openai_compat->api_key, "plain");
    // The key file has to exist before a value is sealed. Sealing and loading are given the same
    // home, so the load can open what was sealed here.
    ASSERT_TRUE(security::load_or_create_keyfile(home.path()));
    const auto sealed = security::encrypt_value("sealed-key", home.path());
    ASSERT_TRUE(sealed);
    // With both forms present the sealed one wins. After the load it sits in api_key and
    // api_key_enc is empty, so callers have one field to read.
    auto c = load(home, base + "api_key = \"plain\"\napi_key_enc = \"" + *sealed + "\"\n").config;
    EXPECT_EQ(c.openai_compat->api_key, "sealed-key");
    EXPECT_FALSE(c.openai_compat->api_key_enc);
    c = load(home, base + "api_key = \"plain\"\napi_key_enc = \"not-sealed\"\n").config;
    EXPECT_EQ(c.openai_compat->api_key, "plain") << "a sealed value that does not open falls back to the plain key";
}

TEST(InferenceConfigFile, OneModelsDirectory) {
    test::TempHome home;
    test::ScopedEnv user_home("HOME", "/home/someone");
    // No file, a refused file and a file without models_dir all lead to the same directory under
    // the home that was loaded. The defaults used after an error must therefore still know that
    // home.
    EXPECT_EQ(load(home, std::nullopt).config.models_path(), home / "models");
    EXPECT_EQ(load(home, "enabled = \"x\"\n").config.models_path(), home / "models");
    EXPECT_EQ(load(home, "enabled = true\n").config.models_path(), home / "models");
    // The setting is kept as written, and the tilde is expanded from HOME only when models_path()
    // is called.
    auto c = load(home, "models_dir = \"~/m\"\n").config;
    EXPECT_EQ(c.models_dir, "~/m");
    EXPECT_EQ(c.models_path(), std::filesystem::path("/home/someone/m"));
    EXPECT_EQ(load(home, "models_dir = \"/srv/models\"\n").config.models_path(), std::filesystem::path("/srv/models"));
    // A config that was never loaded has no home to build on, so its path comes from HOME.
    EXPECT_EQ(InferenceConfig{}.models_path(), std::filesystem::path("/home/someone/.vellomar/models"));
}

TEST(InferenceConfigFile, UnreadableFileWarnsOnce) {
    test::TempHome home;
    // A directory under the file's name makes the read fail whatever the user's rights are, so the
    // test does not depend on file permissions.
    std::filesystem::create_directories(home / "inference.toml");
    log::Capture logs;
    auto c = InferenceConfig::load_blocking(home.path());
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(count(logs.lines(), "Failed to read inference.toml: "), 1u);
    std::filesystem::remove(home / "inference.toml");
    // The byte 0xff never occurs in UTF-8. It sits in a comment after a valid setting, so enabled
    // staying false shows that the text is refused before it is parsed.
    home.write("inference.toml", "enabled = true\n# \xff\n");
    log::Capture invalid;
    EXPECT_FALSE(InferenceConfig::load_blocking(home.path()).enabled);
    EXPECT_EQ(count(invalid.lines(), "Failed to read inference.toml: "), 1u);
}

}  // namespace
