/*
 * Passes text through a chain of steps in which each reads the output of the one before, so
 * reported offsets refer to text that earlier steps have already changed. run_sanitize holds the
 * chain; the two public sanitize methods are wrappers that differ in whether they hand it a vector
 * for warnings. The methods that offer normalisation, script detection and the cluster limit on
 * their own repair broken UTF-8 first, because the local helpers do not. No state is kept between
 * calls.
 */
#include "security/unicode_normalizer.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <array>

namespace vellomar::security {

namespace {

namespace utf8 = core::utf8;
namespace unicode = core::unicode;
using unicode::Script;

constexpr std::string_view UNICODE_NORMALIZER_TARGET = "vellomar_security::unicode_normalizer";

// Every value here lies above ASCII, so the ASCII shortcut in for_each_non_ascii cannot skip one.
// The set includes the zero-width joiner U+200D and the variation selectors, so removing them
// splits a joined emoji into its parts.
bool is_invisible(char32_t c) {
    return c == 0x00AD || c == 0x034F || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || (c >= 0x206A && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Runs of ASCII are copied whole; only the rest is decoded.
template <class OnCodePoint>
void for_each_non_ascii(std::string_view text, std::string& out, OnCodePoint&& on_cp) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
        out.append(text.substr(i, run - i));
        i = run;
        // Text may end in an ASCII run, and next must not be called at the end of the text.
        if (i >= text.size()) break;
        // The callback gets the original bytes beside the decoded value and must append whatever
        // should survive; what it leaves out is missing from the output.
        const std::size_t start = i;
        const char32_t c = utf8::next(text, i);
        on_cp(c, text.substr(start, i - start));
    }
}

// Adds to removed without resetting it, so the caller sets it to zero first.
std::string strip_invisible(std::string_view text, std::size_t& removed) {
    std::string out;
    out.reserve(text.size());
    for_each_non_ascii(text, out, [&](char32_t c, std::string_view bytes) {
        if (is_invisible(c)) {
            ++removed;
        } else {
            out.append(bytes);
        }
    });
    return out;
}

bool is_latin_lookalike(Script sc) {
    return sc == Script::Cyrillic || sc == Script::Greek || sc == Script::Armenian || sc == Script::Georgian;
}

// One side has to be Latin. A Greek letter in Cyrillic text is not reported, nor is a Cyrillic one
// in Greek text.
bool confusable(Script dominant, Script found) {
    return (dominant == Script::Latin && is_latin_lookalike(found)) || (is_latin_lookalike(dominant) && found == Script::Latin);
}

// With `cut` given, truncations are only counted there instead of listed as warnings.
GraphemeLimitResult grapheme_limit(std::string_view text, std::size_t limit, std::size_t* cut = nullptr) {
    GraphemeLimitResult result;
    if (unicode::graphemes_within(text, limit)) {
        result.text.assign(text);
        return result;
    }
    result.text.reserve(text.size());
    unicode::for_each_grapheme(text, [&](std::size_t start, std::string_view cluster) {
        // A cluster of n bytes has at most n code points.
        const std::size_t count = cluster.size() <= limit ? 0 : utf8::count_chars(cluster);
        // A count of 0 means the cluster was too short in bytes to need counting. With limit 8, a
        // letter followed by eleven two-byte combining marks has 23 bytes and is counted: 12 code
        // points, of which the first 8 are kept and 12 is reported.
        if (count <= limit) {
            result.text.append(cluster);
            return;
        }
        result.text.append(utf8::first_chars(cluster, limit));
        if (cut != nullptr) {
            ++*cut;
        } else {
            result.warnings.push_back({start, count});
        }
    });
    return result;
}

// With `found` given, the warnings are only counted there.
std::vector<MixedScriptWarning> mixed_script(std::string_view text, std::size_t* found = nullptr) {
    // Indexed by the numeric value of Script, so SCRIPT_LIMIT has to be greater than every value
    // script_of can return.
    std::array<std::size_t, unicode::SCRIPT_LIMIT> counts{};
    std::size_t total = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Script sc = unicode::script_of(utf8::next(text, i));
        // Digits, punctuation and combining marks belong to no single script; counted, they could
        // outvote the letters.
        if (sc == Script::Common || sc == Script::Inherited) continue;
        ++counts[static_cast<std::size_t>(sc)];
        ++total;
    }
    std::vector<MixedScriptWarning> warnings;
    if (total == 0) return warnings;
    // The strict comparison settles a tie in favour of the script with the lower enum value.
    std::size_t dominant = 0;
    for (std::size_t s = 1; s < counts.size(); ++s) {
        if (counts[s] > counts[dominant]) dominant = s;
    }
    const auto dom = static_cast<Script>(dominant);
    // Only Latin and its four look-alike scripts can produce a warning.
    if (dom != Script::Latin && !is_latin_lookalike(dom)) return warnings;
    const std::string_view dominant_name = unicode::script_name(dom);
    // A second walk is needed because the dominant script is known only after the whole text was
    // counted. In "paypal" with its first a replaced by Cyrillic U+0430, Latin leads 5 to 1 and
    // one warning is given, at offset 1.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = utf8::next(text, i);
        const Script sc = unicode::script_of(c);
        if (sc == dom || !confusable(dom, sc)) continue;
        // In counting mode the returned vector stays empty, so the caller has to read the counter
        // instead.
        if (found != nullptr) {
            ++*found;
        } else {
            warnings.push_back({dominant_name, unicode::script_name(sc), at, c});
        }
    }
    return warnings;
}

// Since ASCII is copied and the rest is normalised one code point at a time, "e" followed by
// U+0301 stays two code points here, while unicode::nfkc would join them.
std::string nfkc_preserve_cjk(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_non_ascii(text, out, [&](char32_t c, std::string_view bytes) {
        if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF65)) {
            out.append(bytes);
        } else {
            unicode::append_nfkc(out, bytes);
        }
    });
    return out;
}

void log_count(std::string_view message, std::size_t count) {
    log::emit(log::Level::Warn, UNICODE_NORMALIZER_TARGET, message, {{"count", std::to_string(count)}});
}

}  // namespace

std::string UnicodeNormalizer::normalize_nfkc_preserve_cjk_fullwidth(std::string_view text) {
    return nfkc_preserve_cjk(core::utf8_lossy(text));
}

// The repaired text only has to last for the call: a warning holds an offset, a character and
// views of static script names, nothing that points into the text.
std::vector<MixedScriptWarning> UnicodeNormalizer::detect_mixed_script(std::string_view text) {
    return mixed_script(core::utf8_lossy(text));
}

GraphemeLimitResult UnicodeNormalizer::enforce_grapheme_cluster_limit(std::string_view text, std::size_t limit) {
    return grapheme_limit(core::utf8_lossy(text), limit);
}

namespace {

// The steps of sanitize; with `warnings` null the findings are only counted (for the log lines).
std::string run_sanitize(std::string_view input, const NormalizerConfig& config, std::vector<SecurityWarning>* warnings,
                         std::size_t& stripped) {
    auto [text, escapes] = UnicodeNormalizer::strip_ansi_escapes(input);
    if (escapes > 0) {
        log_count("Unicode sanitizer: stripped ANSI escape sequences", escapes);
        if (warnings != nullptr) warnings->emplace_back(AnsiEscapesStripped{escapes});
    }
    // Assigned, not added, so whatever the caller had in stripped is overwritten. Two escape
    // sequences and three invisible characters end up as 5.
    stripped = escapes;

    if (config.strip_invisible) {
        std::size_t removed = 0;
        // Has to come before normalisation: once U+200B is gone from between "e" and U+0301, a
        // composing form can join the two.
        text = strip_invisible(text, removed);
        if (removed > 0) {
            log_count("Unicode sanitizer: stripped invisible characters", removed);
            if (warnings != nullptr) warnings->emplace_back(InvisibleCharsStripped{removed});
            stripped += removed;
        }
    }

    // Two settings lead to the same path, NfkcPreserveCjk and Nfkc with the flag set, so the
    // default configuration lands here. Nfc ignores the flag.
    const bool preserve = config.form == NormalizationForm::NfkcPreserveCjk ||
                          (config.form == NormalizationForm::Nfkc && config.preserve_cjk_fullwidth);
    if (preserve) {
        text = nfkc_preserve_cjk(text);
    } else if (config.form == NormalizationForm::Nfc) {
        text = unicode::nfc(text);
    } else {
        text = unicode::nfkc(text);
    }

    // Only reports; the text goes on unchanged. It reads normalised text, so letters that
    // normalisation has already turned into plain Latin raise no warning.
    if (config.detect_mixed_script) {
        std::size_t count = 0;
        // Exactly one of the two ways of counting is active, and both give the same number for the
        // log line.
        auto found = mixed_script(text, warnings == nullptr ? &count : nullptr);
        if (warnings != nullptr) count = found.size();
        if (count > 0) {
            log_count("Unicode sanitizer: mixed script characters detected", count);
            if (warnings != nullptr) warnings->insert(warnings->end(), found.begin(), found.end());
        }
    }

    // Comes last because normalisation changes the length of a cluster: a composed é is one code
    // point, "e" with U+0301 is two.
    std::size_t cut = 0;
    auto limited = grapheme_limit(text, config.max_grapheme_len, warnings == nullptr ? &cut : nullptr);
    if (warnings != nullptr) cut = limited.warnings.size();
    if (cut > 0) {
        log_count("Unicode sanitizer: grapheme clusters truncated", cut);
        if (warnings != nullptr) warnings->insert(warnings->end(), limited.warnings.begin(), limited.warnings.end());
    }
    // A member of a local object is not moved implicitly on return, so without std::move the text
    // would be copied.
    return std::move(limited.text);
}

}  // namespace

SanitizeResult UnicodeNormalizer::sanitize(std::string_view input, const NormalizerConfig& config) {
    SanitizeResult result;
    result.text = run_sanitize(input, config, &result.warnings, result.stripped_count);
    return result;
}

std::string UnicodeNormalizer::sanitize_text(std::string_view input, const NormalizerConfig& config) {
    std::size_t stripped = 0;
    return run_sanitize(input, config, nullptr, stripped);
}

}  // namespace vellomar::security
