#include "security/unicode_normalizer.hpp"

#include "core/log.hpp"
#include "security/utf8.hpp"

#include <array>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

namespace vellomar::security {

namespace {

constexpr std::string_view UNICODE_NORMALIZER_TARGET = "vellomar::security::unicode_normalizer";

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
        if (i >= text.size()) break;
        const std::size_t start = i;
        const char32_t c = utf8::next(text, i);
        on_cp(c, text.substr(start, i - start));
    }
}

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

std::string normalize_whole(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode ec = U_ZERO_ERROR;
    const auto* norm = instance(ec);
    if (U_FAILURE(ec) || norm == nullptr) return std::string(text);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    norm->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr, ec);
    if (U_FAILURE(ec)) return std::string(text);
    return out;
}

UScriptCode script_of(char32_t c) {
    if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? USCRIPT_LATIN : USCRIPT_COMMON;
    UErrorCode ec = U_ZERO_ERROR;
    const UScriptCode sc = uscript_getScript(static_cast<UChar32>(c), &ec);
    return U_FAILURE(ec) ? USCRIPT_UNKNOWN : sc;
}

bool is_latin_lookalike(UScriptCode sc) {
    return sc == USCRIPT_CYRILLIC || sc == USCRIPT_GREEK || sc == USCRIPT_ARMENIAN || sc == USCRIPT_GEORGIAN;
}

bool confusable(UScriptCode dominant, UScriptCode found) {
    return (dominant == USCRIPT_LATIN && is_latin_lookalike(found)) || (is_latin_lookalike(dominant) && found == USCRIPT_LATIN);
}

std::size_t code_points(std::string_view bytes) {
    std::size_t n = 0;
    for (char ch : bytes) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

struct BreakIteratorFree {
    void operator()(icu::BreakIterator* b) const { delete b; }
};

// Creating a break iterator loads rules; each thread keeps one.
icu::BreakIterator* grapheme_iterator() {
    thread_local std::unique_ptr<icu::BreakIterator, BreakIteratorFree> it = [] {
        UErrorCode ec = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator, BreakIteratorFree> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), ec));
        if (U_FAILURE(ec)) b.reset();
        return b;
    }();
    return it.get();
}

struct UTextClose {
    void operator()(UText* t) const { utext_close(t); }
};

// True when no extended grapheme cluster of the text can hold more than `limit` code points.
// Segmenting is costly and nearly all text is made of one-code-point clusters, so this first
// looks for places where a cluster must end: before a code point of break class Other, Control,
// CR or LF that is not pictographic, unless the code point before it is one that may join what
// follows (Prepend, Extend, ZWJ, or CR before LF). No cluster spans such a place, so when every
// stretch between them is within the limit, so is every cluster.
bool clusters_within(std::string_view text, std::size_t limit) {
    std::size_t run = 0;
    bool prev_joins = false;  // the previous code point may join the next one
    bool prev_cr = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        bool starts;
        bool joins;
        bool cr;
        if (byte < 0x80) {
            ++i;
            cr = byte == '\r';
            starts = !prev_joins && !(byte == '\n' && prev_cr);
            joins = false;
        } else {
            const auto c = static_cast<UChar32>(utf8::next(text, i));
            const auto gcb = static_cast<UGraphemeClusterBreak>(u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK));
            cr = false;
            const bool plain = gcb == U_GCB_OTHER || gcb == U_GCB_CONTROL || gcb == U_GCB_CR || gcb == U_GCB_LF;
            starts = plain && !prev_joins && !u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC);
            joins = gcb == U_GCB_PREPEND || gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ;
        }
        run = (starts || run == 0) ? 1 : run + 1;
        if (run > limit) return false;
        prev_joins = joins;
        prev_cr = cr;
    }
    return true;
}

// With `cut` given, truncations are only counted there instead of listed as warnings.
GraphemeLimitResult grapheme_limit(std::string_view text, std::size_t limit, std::size_t* cut = nullptr) {
    GraphemeLimitResult result;
    if (clusters_within(text, limit)) {
        result.text.assign(text);
        return result;
    }
    auto* it = grapheme_iterator();
    UErrorCode ec = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextClose> ut(utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &ec));
    if (it == nullptr || U_FAILURE(ec)) {
        // Without segmentation rules every code point stands alone.
        result.text.assign(limit == 0 ? std::string_view{} : text);
        return result;
    }
    it->setText(ut.get(), ec);
    if (U_FAILURE(ec)) {
        result.text.assign(text);
        return result;
    }
    result.text.reserve(text.size());
    std::int32_t start = it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        const auto cluster = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        if (cluster.size() <= limit) {  // a cluster of n bytes has at most n code points
            result.text.append(cluster);
            continue;
        }
        const std::size_t count = code_points(cluster);
        if (count <= limit) {
            result.text.append(cluster);
            continue;
        }
        std::size_t keep = 0;
        for (std::size_t kept = 0; kept < limit;) {
            utf8::next(cluster, keep);
            ++kept;
        }
        result.text.append(cluster.substr(0, keep));
        if (cut != nullptr) {
            ++*cut;
        } else {
            result.warnings.push_back({static_cast<std::size_t>(start), count});
        }
    }
    // The iterator keeps a shallow reference to the text; drop it before the text goes.
    icu::UnicodeString empty;
    it->setText(empty);
    return result;
}

// With `found` given, the warnings are only counted there.
std::vector<MixedScriptWarning> mixed_script(std::string_view text, std::size_t* found = nullptr) {
    std::array<std::size_t, USCRIPT_CODE_LIMIT> counts{};
    std::size_t total = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf8::next(text, i);
        const UScriptCode sc = script_of(c);
        if (sc == USCRIPT_COMMON || sc == USCRIPT_INHERITED || sc < 0 || sc >= USCRIPT_CODE_LIMIT) continue;
        ++counts[static_cast<std::size_t>(sc)];
        ++total;
    }
    std::vector<MixedScriptWarning> warnings;
    if (total == 0) return warnings;
    std::size_t dominant = 0;
    for (std::size_t s = 1; s < counts.size(); ++s) {
        if (counts[s] > counts[dominant]) dominant = s;
    }
    const auto dom = static_cast<UScriptCode>(dominant);
    // Only Latin and its four look-alike scripts can produce a warning.
    if (dom != USCRIPT_LATIN && !is_latin_lookalike(dom)) return warnings;
    const std::string_view dominant_name = uscript_getName(dom);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = utf8::next(text, i);
        const UScriptCode sc = script_of(c);
        if (sc == dom || !confusable(dom, sc)) continue;
        if (found != nullptr) {
            ++*found;
        } else {
            warnings.push_back({dominant_name, uscript_getName(sc), at, c});
        }
    }
    return warnings;
}

std::string nfkc_preserve_cjk(std::string_view text) {
    UErrorCode ec = U_ZERO_ERROR;
    const auto* nfkc = icu::Normalizer2::getNFKCInstance(ec);
    if (U_FAILURE(ec) || nfkc == nullptr) return std::string(text);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    icu::UnicodeString mapping;
    for_each_non_ascii(text, out, [&](char32_t c, std::string_view bytes) {
        if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF65)) {
            out.append(bytes);
            return;
        }
        // Without a decomposition mapping a lone code point is its own NFKC form.
        if (!nfkc->getDecomposition(static_cast<UChar32>(c), mapping)) {
            out.append(bytes);
            return;
        }
        UErrorCode one = U_ZERO_ERROR;
        nfkc->normalizeUTF8(0, icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())), sink, nullptr, one);
        if (U_FAILURE(one)) out.append(bytes);
    });
    return out;
}

void log_count(std::string_view message, std::size_t count) {
    log::emit(log::Level::Warn, UNICODE_NORMALIZER_TARGET, message, {{"count", std::to_string(count)}});
}

}  // namespace

std::string UnicodeNormalizer::normalize_nfkc_preserve_cjk_fullwidth(std::string_view text) {
    return nfkc_preserve_cjk(utf8::make_valid(text));
}

std::vector<MixedScriptWarning> UnicodeNormalizer::detect_mixed_script(std::string_view text) {
    return mixed_script(utf8::make_valid(text));
}

GraphemeLimitResult UnicodeNormalizer::enforce_grapheme_cluster_limit(std::string_view text, std::size_t limit) {
    return grapheme_limit(utf8::make_valid(text), limit);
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
    stripped = escapes;

    if (config.strip_invisible) {
        std::size_t removed = 0;
        text = strip_invisible(text, removed);
        if (removed > 0) {
            log_count("Unicode sanitizer: stripped invisible characters", removed);
            if (warnings != nullptr) warnings->emplace_back(InvisibleCharsStripped{removed});
            stripped += removed;
        }
    }

    const bool preserve = config.form == NormalizationForm::NfkcPreserveCjk ||
                          (config.form == NormalizationForm::Nfkc && config.preserve_cjk_fullwidth);
    if (preserve) {
        text = nfkc_preserve_cjk(text);
    } else if (config.form == NormalizationForm::Nfc) {
        text = normalize_whole(text, &icu::Normalizer2::getNFCInstance);
    } else {
        text = normalize_whole(text, &icu::Normalizer2::getNFKCInstance);
    }

    if (config.detect_mixed_script) {
        std::size_t count = 0;
        auto found = mixed_script(text, warnings == nullptr ? &count : nullptr);
        if (warnings != nullptr) count = found.size();
        if (count > 0) {
            log_count("Unicode sanitizer: mixed script characters detected", count);
            if (warnings != nullptr) warnings->insert(warnings->end(), found.begin(), found.end());
        }
    }

    std::size_t cut = 0;
    auto limited = grapheme_limit(text, config.max_grapheme_len, warnings == nullptr ? &cut : nullptr);
    if (warnings != nullptr) cut = limited.warnings.size();
    if (cut > 0) {
        log_count("Unicode sanitizer: grapheme clusters truncated", cut);
        if (warnings != nullptr) warnings->insert(warnings->end(), limited.warnings.begin(), limited.warnings.end());
    }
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
