// Redaction on the hot path: every tool result passes `redact`. Measured side by side with a bare
// PCRE2 JIT scan of the same patterns over the same text, so the cost of the engine, the overlap
// settling and the pipeline shows as a ratio; then tokens per second with the vault and the
// audit log on and off, and `restore`.
#include "redaction/audit.hpp"
#include "redaction/engine.hpp"
#include "redaction/manager.hpp"
#include "redaction/profiles.hpp"
#include "redaction/vault/store.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

// pcre2.h needs the width defined before it is included: 8 maps the generic names used below, such
// as pcre2_compile, to the functions for 8-bit code units, which fit UTF-8 held in a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace vellomar::redaction;

// Both the redaction pipeline and the bare scan take their rules from this list through
// all_profiles, so a change here moves both sides of the ratio together.
const std::vector<std::string> ALL_PROFILES = {"general", "taiwan_strict", "taiwan_minimal", "financial", "developer"};

// zh-TW and English prose with no PII: no addresses, keys, long digit runs or identifiers.
std::string clean_text(std::size_t bytes) {
    // A sentence added here must match no rule of any profile, because BM_RedactNoPii reports an
    // error as soon as one token appears. The digits present are short on purpose: 7, 3 and 12.
    static const char* sentences[] = {
        "今天下午的會議討論了新版本的發佈時程，大家都同意先完成測試再上線。",
        "The quarterly review covered onboarding, support tickets and the roadmap for next spring. ",
        "請記得在週五前更新文件，並把回饋整理成一份簡短的摘要。",
        "Our team moved the build to a faster machine, and the tests now finish in about 7 minutes. ",
        "台北的天氣轉涼了，早晚溫差大，出門記得多帶一件外套。",
        "Please keep the meeting notes short: decisions first, open questions second, owners last. ",
        "這個功能在繁體中文與英文混排的文字上都要正確運作，不能漏掉任何一段。",
        "Version 3 of the parser handles nested tables, inline arrays and 12 kinds of escapes. ",
    };
    std::string out;
    // Whole sentences are appended until the length reaches `bytes`, so the text never ends inside
    // a multibyte character but can run over by part of a sentence; the extra 256 bytes hold that
    // without another allocation.
    out.reserve(bytes + 256);
    for (std::size_t i = 0; out.size() < bytes; ++i) out += sentences[i % std::size(sentences)];
    return out;
}

// Owns a temporary directory for one benchmark run. Declare it before the manager that opens files
// in it: locals are destroyed in reverse order, so the directory is then removed last.
struct Home {
    std::filesystem::path path;
    Home() {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/vellomar-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Home() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

RedactionConfig all_profiles() {
    RedactionConfig c;
    c.enabled = true;
    c.profiles = ALL_PROFILES;
    return c;
}

std::shared_ptr<RedactionManager> open_manager(const Home& home, bool audit) {
    auto paths = ManagerPaths::under_home(home.path);
    // Clearing the optional path is the only difference between the audit and no-audit variants;
    // the other paths under the home stay as they are.
    if (!audit) paths.audit_log.reset();
    auto m = RedactionManager::open(all_profiles(), paths);
    if (!m) throw std::runtime_error(m.error().to_string());
    return *m;
}

void BM_RedactNoPii(benchmark::State& state) {
    Home home;
    auto m = open_manager(home, true);
    auto p = *m->pipeline("nova", "bench");
    const auto text = clean_text(1 << 20);
    for (auto _ : state) {
        auto r = p.redact(text, RedactSource::tool_result("fs_read"));
        if (!r || !r->tokens.empty()) state.SkipWithError("unexpected tokens in clean text");
        benchmark::DoNotOptimize(r);
    }
    // The same formula as in BM_RawPcre2Scan, over the same 1,048,576 bytes per iteration, so the
    // two bytes-per-second figures divide directly into a ratio.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["rules"] = static_cast<double>(m->rule_count());
}
BENCHMARK(BM_RedactNoPii)->Unit(benchmark::kMillisecond);

// The same patterns compiled straight with PCRE2 (UTF, UCP, JIT) and run over the text, every
// match found and dropped: the floor any redaction over these rules stands on.
void BM_RawPcre2Scan(benchmark::State& state) {
    std::vector<std::string> patterns;
    RedactionConfig c = all_profiles();
    const auto specs = gather_specs(c, "/nonexistent");
    // std::get demands that each gathered spec holds a RegexKind; a profile with another kind of
    // rule would throw here and not be left out of the scan.
    for (const auto& spec : *specs)
        patterns.push_back(std::get<RegexKind>(spec.kind).pattern);
    std::vector<pcre2_code*> codes;
    for (const auto& p : patterns) {
        int err = 0;
        PCRE2_SIZE off = 0;
        // Compilation and JIT happen before the timed loop, so the floor contains matching alone.
        auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        codes.push_back(code);
    }
    // Room for eight offset pairs. A match with more groups than fit returns 0, which the `>= 0`
    // test below still accepts, and only pair 0, the whole match, is read.
    auto* data = pcre2_match_data_create(8, nullptr);
    const auto text = clean_text(1 << 20);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    for (auto _ : state) {
        std::size_t found = 0;
        for (auto* code : codes) {
            PCRE2_SIZE pos = 0;
            while (pos <= text.size() && pcre2_jit_match(code, subject, text.size(), pos, 0, data, nullptr) >= 0) {
                const auto* ov = pcre2_get_ovector_pointer(data);
                ++found;
                // A match over 10 to 25 resumes at 25, while an empty match at 10 resumes at 11;
                // without that extra step the loop would find the same empty match for ever.
                pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    pcre2_match_data_free(data);
    for (auto* code : codes) pcre2_code_free(code);
}
BENCHMARK(BM_RawPcre2Scan)->Unit(benchmark::kMillisecond);

// 64 KB with one e-mail address per KB, each new in every iteration.
std::string pii_text(std::size_t kb, std::size_t round) {
    const auto filler = clean_text(1000);
    std::string out;
    for (std::size_t i = 0; i < kb; ++i) out += filler + fmt::format(" user{}x{}@example.com ", round, i);
    return out;
}

constexpr std::size_t PII_KB = 64;

// New addresses every round, made outside the timed part.
std::string fresh_pii_text(benchmark::State& state, std::size_t& round) {
    // `round` belongs to the caller and rises with each call, so no address repeats within a run
    // and each one is new to the vault.
    state.PauseTiming();
    auto text = pii_text(PII_KB, round++);
    state.ResumeTiming();
    return text;
}

void count_tokens(benchmark::State& state, std::size_t tokens) {
    // kIsRate divides the total by the elapsed time, so callers pass the sum over all iterations
    // and not an average.
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// The library may call a benchmark several times while it settles the iteration count. Each call
// opens a new home, so restarting `round` at 0 does not meet addresses stored by an earlier call.
void redact_tokens(benchmark::State& state, bool audit) {
    Home home;
    auto m = open_manager(home, audit);
    auto p = *m->pipeline("nova", "bench");
    std::size_t tokens = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        const auto text = fresh_pii_text(state, round);
        auto r = p.redact(text, RedactSource::tool_result("fs_read"));
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        else tokens += r->tokens.size();
    }
    count_tokens(state, tokens);
}

void BM_RedactTokensVaultAndAudit(benchmark::State& state) { redact_tokens(state, true); }
void BM_RedactTokensVaultNoAudit(benchmark::State& state) { redact_tokens(state, false); }
BENCHMARK(BM_RedactTokensVaultAndAudit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RedactTokensVaultNoAudit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Neither vault nor audit: matching, overlap settling, hashing and token text only.
void BM_RedactTokensNoVaultNoAudit(benchmark::State& state) {
    Home home;
    auto m = open_manager(home, false);
    // The key and the salt are derived once, outside the loop, so the timed part holds only the
    // per-token hashing.
    const auto key = *m->agent_key("nova");
    const auto salt = derive_session_salt(key, "bench");
    std::size_t tokens = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        const auto text = fresh_pii_text(state, round);
        auto spans = m->engine().apply(text, false);
        std::string out;
        out.reserve(text.size());
        std::size_t cursor = 0;
        // The copy relies on spans that come in ascending order and do not overlap, since `s.start
        // - cursor` is unsigned. With 40 bytes of text and one span from 10 to 25, it copies bytes
        // 0 to 9, adds the token, and the append after the loop copies 25 to 39.
        for (const auto& s : *spans) {
            out.append(text, cursor, s.start - cursor);
            out += Token::make(s.rule->category(), session_hash(salt, s.value))->text();
            cursor = s.end;
            ++tokens;
        }
        out.append(text, cursor);
        benchmark::DoNotOptimize(out);
    }
    count_tokens(state, tokens);
}
BENCHMARK(BM_RedactTokensNoVaultNoAudit)->Unit(benchmark::kMillisecond)->UseRealTime();

void restore_tokens(benchmark::State& state, bool audit) {
    Home home;
    auto m = open_manager(home, audit);
    auto p = *m->pipeline("nova", "bench");
    // Redacted once before timing, so every iteration restores the same masked text from entries
    // already stored.
    auto masked = p.redact(pii_text(PII_KB, 0), RedactSource::tool_result("fs_read"));
    const Caller owner{"nova", {}, true};
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto r = p.restore(masked->text, owner, RestoreTarget::user_channel());
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        // Counts the tokens of the masked input once per pass, which makes the rate comparable
        // with the redaction benchmarks.
        tokens += masked->tokens.size();
        benchmark::DoNotOptimize(r);
    }
    count_tokens(state, tokens);
}

void BM_RestoreTokensAudit(benchmark::State& state) { restore_tokens(state, true); }
void BM_RestoreTokensNoAudit(benchmark::State& state) { restore_tokens(state, false); }
BENCHMARK(BM_RestoreTokensAudit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreTokensNoAudit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
