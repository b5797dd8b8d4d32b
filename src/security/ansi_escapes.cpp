// Terminal escape stripping for the normaliser, with one process-wide compiled pattern.
#include "security/unicode_normalizer.hpp"
#include "security/utf8.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <memory>

namespace vellomar::security {

namespace {

// An operating-system command runs to the next BEL. Tried at every "ESC ]" of a text with no
// BEL after it, that alternative would scan to the end each time and make the strip quadratic;
// so past the last BEL the same pattern without it is used, which cannot change any match.
constexpr char ANSI_PATTERN[] = R"((\x1b\[[0-9;]*[a-zA-Z]|\x1b\][^\x07]*\x07|\x1b[^\[\]]))";
constexpr char ANSI_PATTERN_NO_OSC[] = R"((\x1b\[[0-9;]*[a-zA-Z]|\x1b[^\[\]]))";

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct ContextFree {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct DataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

struct AnsiRe {
    std::unique_ptr<pcre2_code, CodeFree> full;
    std::unique_ptr<pcre2_code, CodeFree> no_osc;
    std::unique_ptr<pcre2_match_context, ContextFree> context;
};

std::unique_ptr<pcre2_code, CodeFree> compile(const char* pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                     &err, &offset, nullptr);
    if (code != nullptr) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter still works if JIT is unavailable
    return std::unique_ptr<pcre2_code, CodeFree>(code);
}

// Built once under the static-initialisation guard, then shared read-only by every thread.
const AnsiRe& ansi_re() {
    static const AnsiRe re = [] {
        AnsiRe r{compile(ANSI_PATTERN), compile(ANSI_PATTERN_NO_OSC),
                 std::unique_ptr<pcre2_match_context, ContextFree>(pcre2_match_context_create(nullptr))};
        if (r.context) {
            pcre2_set_match_limit(r.context.get(), 10'000'000);
            pcre2_set_depth_limit(r.context.get(), 10'000);
        }
        return r;
    }();
    return re;
}

pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create(2, nullptr));
    return data.get();
}

// Without a usable pattern (or should a match ever exceed its limits) every ESC is dropped on
// its own: an escape must never survive into the text the guards inspect.
void drop_escapes(std::string_view text, std::size_t from, std::string& out, std::size_t& count) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            ++count;
        } else {
            out.push_back(text[i]);
        }
    }
}

}  // namespace

AnsiStripResult UnicodeNormalizer::strip_ansi_escapes(std::string_view input) {
    if (std::memchr(input.data(), 0x1b, input.size()) == nullptr) return {utf8::make_valid(input), 0};
    const std::string valid = utf8::make_valid(input);
    const std::string_view text = valid;

    const auto& re = ansi_re();
    auto* data = thread_match_data();
    std::string out;
    out.reserve(text.size());
    std::size_t count = 0;
    std::size_t copied = 0;  // text before this offset is already in `out` or removed
    if (!re.full || !re.no_osc || !re.context || data == nullptr) {
        drop_escapes(text, 0, out, count);
        return {std::move(out), count};
    }

    const auto last_bel = text.rfind('\x07');
    const std::size_t osc_end = last_bel == std::string_view::npos ? 0 : last_bel + 1;
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    auto run = [&](const pcre2_code* code, std::size_t end) -> bool {
        while (copied < end) {
            const int rc = pcre2_match(code, subject, end, copied, PCRE2_NO_UTF_CHECK, data, re.context.get());
            if (rc == PCRE2_ERROR_NOMATCH) return true;
            if (rc < 0) return false;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
            out.append(text.substr(copied, ov[0] - copied));
            copied = ov[1];
            ++count;
        }
        return true;
    };
    // No match spans the last BEL: it ends an OSC or is the character after an ESC.
    bool ok = run(re.full.get(), osc_end);
    if (ok) {
        out.append(text.substr(copied, std::max(copied, osc_end) - copied));
        copied = std::max(copied, osc_end);
        ok = run(re.no_osc.get(), text.size());
    }
    if (!ok) {
        drop_escapes(text, copied, out, count);
        return {std::move(out), count};
    }
    out.append(text.substr(copied));
    return {std::move(out), count};
}

}  // namespace vellomar::security
