// Turns untrusted text into a canonical, visible form before it is inspected: terminal escape
// sequences and invisible characters go, compatibility forms are normalised, confusable foreign
// letters are reported and over-long grapheme clusters are cut. The input guard runs every
// inbound text through `sanitize`. Every step costs time linear in the text, whatever the text.
//
// Input that is not valid UTF-8 is read with each broken sequence as U+FFFD, so every output is
// valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellomar::security {

enum class NormalizationForm { Nfkc, Nfc, NfkcPreserveCjk };

// The defaults are the input guard's settings.
struct NormalizerConfig {
    std::size_t max_grapheme_len = 8;  // code points kept of one grapheme cluster
    NormalizationForm form = NormalizationForm::Nfkc;
    bool strip_invisible = true;
    bool detect_mixed_script = true;
    bool preserve_cjk_fullwidth = true;  // with Nfkc: keep CJK punctuation and full-width forms
};

struct MixedScriptWarning {
    // Long Script property names, e.g. "Latin": static Unicode data, valid for the whole process.
    std::string_view dominant_script;
    std::string_view found_script;
    std::size_t position;  // byte offset in the normalised text
    char32_t character;
    friend bool operator==(const MixedScriptWarning&, const MixedScriptWarning&) = default;
};

struct InvisibleCharsStripped {
    std::size_t count;
    friend bool operator==(const InvisibleCharsStripped&, const InvisibleCharsStripped&) = default;
};
struct GraphemeClusterTruncated {
    std::size_t position;     // byte offset of the cluster in the text entering the step
    std::size_t code_points;  // the cluster's length before truncation
    friend bool operator==(const GraphemeClusterTruncated&, const GraphemeClusterTruncated&) = default;
};
struct AnsiEscapesStripped {
    std::size_t count;
    friend bool operator==(const AnsiEscapesStripped&, const AnsiEscapesStripped&) = default;
};
using SecurityWarning = std::variant<InvisibleCharsStripped, GraphemeClusterTruncated, AnsiEscapesStripped, MixedScriptWarning>;

struct SanitizeResult {
    std::string text;
    std::vector<SecurityWarning> warnings;  // in the order the steps produced them
    std::size_t stripped_count = 0;         // escape sequences plus invisible characters removed
};

struct AnsiStripResult {
    std::string text;
    std::size_t count;  // sequences removed
};

struct GraphemeLimitResult {
    std::string text;
    std::vector<GraphemeClusterTruncated> warnings;
};

class UnicodeNormalizer {
public:
    // Escapes, invisible characters (when asked), normalisation, mixed scripts (when asked) and
    // the grapheme limit, in that order; each step that finds something logs a warning.
    static SanitizeResult sanitize(std::string_view text, const NormalizerConfig& config);
    // The same text and log lines without building the warnings, for callers that discard them:
    // hostile text can carry a warning every few bytes.
    static std::string sanitize_text(std::string_view text, const NormalizerConfig& config);

    // Removes every match of (\x1b\[[0-9;]*[a-zA-Z]|\x1b\][^\x07]*\x07|\x1b[^\[\]]), left to right.
    static AnsiStripResult strip_ansi_escapes(std::string_view text);
    // NFKC of each code point on its own, except CJK symbols and punctuation (U+3000-U+303F) and
    // full-width forms (U+FF01-U+FF65), which are kept. Nothing composes across code points.
    static std::string normalize_nfkc_preserve_cjk_fullwidth(std::string_view text);
    // Letters of Cyrillic, Greek, Armenian or Georgian in Latin-dominant text, and Latin letters
    // in text dominated by one of those four, in text order.
    static std::vector<MixedScriptWarning> detect_mixed_script(std::string_view text);
    // Keeps the first `limit` code points of every extended grapheme cluster.
    static GraphemeLimitResult enforce_grapheme_cluster_limit(std::string_view text, std::size_t limit);
};

}  // namespace vellomar::security
