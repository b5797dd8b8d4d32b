#include "core/unicode.hpp"

#include "core/utf8.hpp"

#include <array>
#include <memory>
#include <optional>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

namespace vellomar::core::unicode {

static_assert(static_cast<int>(Script::Common) == USCRIPT_COMMON && static_cast<int>(Script::Inherited) == USCRIPT_INHERITED &&
              static_cast<int>(Script::Armenian) == USCRIPT_ARMENIAN && static_cast<int>(Script::Cyrillic) == USCRIPT_CYRILLIC &&
              static_cast<int>(Script::Georgian) == USCRIPT_GEORGIAN && static_cast<int>(Script::Greek) == USCRIPT_GREEK &&
              static_cast<int>(Script::Han) == USCRIPT_HAN && static_cast<int>(Script::Latin) == USCRIPT_LATIN &&
              static_cast<int>(Script::Unknown) == USCRIPT_UNKNOWN);
static_assert(USCRIPT_CODE_LIMIT <= static_cast<int>(SCRIPT_LIMIT));

namespace {

// ICU reads ill-formed UTF-8 by rules of its own; giving it valid text keeps the one answer.
// Valid text (nearly all of it) is not copied.
template <class F>
auto on_valid(std::string_view text, F&& f) {
    if (is_valid_utf8(text)) return f(text);
    const std::string valid = utf8_lossy(text);
    return f(std::string_view(valid));
}

icu::StringPiece piece(std::string_view text) { return {text.data(), static_cast<std::int32_t>(text.size())}; }

std::string normalize(std::string_view input, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    return on_valid(input, [&](std::string_view text) {
        UErrorCode ec = U_ZERO_ERROR;
        const auto* norm = instance(ec);
        if (U_FAILURE(ec) || norm == nullptr) return std::string(text);
        std::string out;
        out.reserve(text.size());
        icu::StringByteSink<std::string> sink(&out);
        norm->normalizeUTF8(0, piece(text), sink, nullptr, ec);
        if (U_FAILURE(ec)) return std::string(text);
        return out;
    });
}

struct BreakIteratorFree {
    void operator()(icu::BreakIterator* b) const { delete b; }
};

// Creating a break iterator loads rules; each thread keeps one.
icu::BreakIterator* grapheme_iterator() {
    thread_local std::unique_ptr<icu::BreakIterator, BreakIteratorFree> it = [] {
        UErrorCode ec = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator, BreakIteratorFree> b(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), ec));
        if (U_FAILURE(ec)) b.reset();
        return b;
    }();
    return it.get();
}

struct UTextClose {
    void operator()(UText* t) const { utext_close(t); }
};

void each_character(std::string_view text, const std::function<void(std::size_t, std::string_view)>& on_cluster) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        utf8::next(text, i);
        on_cluster(start, text.substr(start, i - start));
    }
}

}  // namespace

std::string to_lower(std::string_view input) {
    // One pass finds both answers: ASCII text (lower-cased without ICU) and ill-formed bytes.
    std::size_t ascii = 0;
    while (ascii < input.size() && static_cast<unsigned char>(input[ascii]) < 0x80) ++ascii;
    if (ascii == input.size()) return utf8::ascii_lower(input);
    const std::string repaired = utf8::first_invalid(input.substr(ascii)) ? utf8_lossy(input) : std::string();
    const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode ec = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, piece(text), sink, nullptr, ec);
    return U_FAILURE(ec) ? utf8::ascii_lower(text) : out;
}

std::string nfkc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFKCInstance); }
std::string nfc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFCInstance); }

void append_nfkc(std::string& out, std::string_view character) {
    static const icu::Normalizer2* const instance = [] {
        UErrorCode init = U_ZERO_ERROR;
        const auto* n = icu::Normalizer2::getNFKCInstance(init);
        return U_FAILURE(init) ? nullptr : n;
    }();
    std::size_t end = 0;
    const char32_t c = character.empty() ? 0 : utf8::next(character, end);
    // Without a decomposition mapping a lone code point is its own NFKC form. Asking costs far
    // less than normalising, and the answer is "none" for most text (CJK ideographs, letters).
    thread_local icu::UnicodeString mapping;
    if (instance == nullptr || character.empty() || !instance->getDecomposition(static_cast<UChar32>(c), mapping)) {
        out.append(character);
        return;
    }
    std::string valid;
    utf8::append(valid, c);
    const std::size_t before = out.size();
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode ec = U_ZERO_ERROR;
    instance->normalizeUTF8(0, piece(valid), sink, nullptr, ec);
    if (U_FAILURE(ec)) {
        out.resize(before);
        out += valid;
    }
}

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

Script script_of_non_ascii(char32_t c) {
    UErrorCode ec = U_ZERO_ERROR;
    // Held as an int: a newer ICU than the one we compiled against may answer a code past the
    // enumeration it declared.
    const int sc = uscript_getScript(static_cast<UChar32>(c), &ec);
    if (U_FAILURE(ec) || sc < 0 || sc >= static_cast<int>(SCRIPT_LIMIT)) return Script::Unknown;
    return static_cast<Script>(sc);
}

std::string_view script_name(Script script) {
    // Measured once: warnings name scripts in a loop, and ICU hands out C strings.
    static const auto names = [] {
        std::array<std::string_view, SCRIPT_LIMIT> all{};
        for (std::size_t i = 0; i < all.size(); ++i) {
            const char* name = i < USCRIPT_CODE_LIMIT ? uscript_getName(static_cast<UScriptCode>(i)) : nullptr;
            all[i] = name == nullptr ? std::string_view("Unknown") : std::string_view(name);
        }
        return all;
    }();
    const auto i = static_cast<std::size_t>(script);
    return i < names.size() ? names[i] : std::string_view("Unknown");
}

// Segmenting is costly and nearly all text is made of one-code-point clusters, so this looks for
// places where a cluster must end: before a code point of break class Other, Control, CR or LF
// that is not pictographic, unless the code point before it is one that may join what follows
// (Prepend, Extend, ZWJ, or CR before LF). No cluster spans such a place, so when every stretch
// between them is within the limit, so is every cluster.
bool graphemes_within(std::string_view text, std::size_t limit) {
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

void for_each_grapheme(std::string_view input, const std::function<void(std::size_t, std::string_view)>& on_cluster) {
    on_valid(input, [&](std::string_view text) {
        auto* it = grapheme_iterator();
        UErrorCode ec = U_ZERO_ERROR;
        std::unique_ptr<UText, UTextClose> ut(utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &ec));
        if (it == nullptr || U_FAILURE(ec)) return each_character(text, on_cluster);
        it->setText(ut.get(), ec);
        if (U_FAILURE(ec)) return each_character(text, on_cluster);
        // The iterator keeps a shallow reference to the text; it is dropped before the text goes,
        // also when the callback throws.
        struct Detach {
            icu::BreakIterator* it;
            ~Detach() {
                icu::UnicodeString empty;
                it->setText(empty);
            }
        } detach{it};
        std::int32_t start = it->first();
        for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
            on_cluster(static_cast<std::size_t>(start), text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        }
    });
}

std::size_t count_graphemes(std::string_view text) {
    if (graphemes_within(text, 1)) return utf8::count_chars(text);
    std::size_t n = 0;
    for_each_grapheme(text, [&](std::size_t, std::string_view) { ++n; });
    return n;
}

}  // namespace vellomar::core::unicode
