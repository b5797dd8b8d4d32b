// Terminal escape stripping for the normaliser, with process-wide compiled patterns.
#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "security/unicode_normalizer.hpp"

#include <cstring>

namespace vellomar::security {

namespace {

// An operating-system command runs to the next BEL. Tried at every "ESC ]" of a text with no
// BEL after it, that alternative would scan to the end each time and make the strip quadratic;
// so past the last BEL the same pattern without it is used, which cannot change any match.
constexpr std::string_view ANSI_PATTERN = R"((\x1b\[[0-9;]*[a-zA-Z]|\x1b\][^\x07]*\x07|\x1b[^\[\]]))";
constexpr std::string_view ANSI_PATTERN_NO_OSC = R"((\x1b\[[0-9;]*[a-zA-Z]|\x1b[^\[\]]))";

struct AnsiRe {
    std::optional<core::Regex> full;
    std::optional<core::Regex> no_osc;
};

std::optional<core::Regex> compile(std::string_view pattern) {
    auto re = core::Regex::compile(pattern);
    return re ? std::optional<core::Regex>(std::move(*re)) : std::nullopt;
}

// Built once under the static-initialisation guard, then shared read-only by every thread.
const AnsiRe& ansi_re() {
    static const AnsiRe re{compile(ANSI_PATTERN), compile(ANSI_PATTERN_NO_OSC)};
    return re;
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
    if (std::memchr(input.data(), 0x1b, input.size()) == nullptr) return {core::utf8_lossy(input), 0};
    const std::string valid = core::utf8_lossy(input);
    const std::string_view text = valid;

    const auto& re = ansi_re();
    std::string out;
    out.reserve(text.size());
    std::size_t count = 0;
    std::size_t copied = 0;  // text before this offset is already in `out` or removed
    if (!re.full || !re.no_osc) {
        drop_escapes(text, 0, out, count);
        return {std::move(out), count};
    }

    const auto last_bel = text.rfind('\x07');
    const std::size_t osc_end = last_bel == std::string_view::npos ? 0 : last_bel + 1;
    // Matches are looked for in text[copied, end) only.
    auto run = [&](const core::Regex& code, std::size_t end) -> bool {
        const std::string_view subject = text.substr(0, end);
        while (copied < end) {
            const auto m = code.find(subject, copied);
            if (!m) return false;
            if (!*m) return true;
            out.append(text.substr(copied, (*m)->begin - copied));
            copied = (*m)->end;
            ++count;
        }
        return true;
    };
    // No match spans the last BEL: it ends an OSC or is the character after an ESC.
    bool ok = run(*re.full, osc_end);
    if (ok) {
        out.append(text.substr(copied, std::max(copied, osc_end) - copied));
        copied = std::max(copied, osc_end);
        ok = run(*re.no_osc, text.size());
    }
    if (!ok) {
        drop_escapes(text, copied, out, count);
        return {std::move(out), count};
    }
    out.append(text.substr(copied));
    return {std::move(out), count};
}

}  // namespace vellomar::security
