/*
 * Runs three independent comparisons over the same two texts, adds the steadiness of a score
 * history, and reduces the four values to one weighted score and a level. compute_asi drives this;
 * each comparison helper returns a value from 0 to 1 and treats two inputs with nothing to compare
 * as equal. Only the compiled word pattern lives on between calls, so a result depends on the
 * arguments alone.
 */
#include "security/stability_index.hpp"

#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_set>
#include <vector>

namespace vellomar::security {

namespace {

constexpr double STABLE_BOUND = 0.9;
// A mean change of this much between consecutive history values gives velocity 0.
constexpr double VELOCITY_SPAN = 0.3;

// Entries must be lower case and at least three letters long: words() drops shorter matches and
// lower-cases the rest before it looks here, so any other entry would never match.
constexpr std::string_view STOP_WORDS[] = {
    "the",  "and",  "for",  "are",  "but",   "not",   "you",   "all",   "can",   "had",   "her",  "was",  "one",
    "our",  "out",  "has",  "his",  "how",   "its",   "may",   "new",   "now",   "old",   "see",  "way",  "who",
    "did",  "get",  "let",  "say",  "she",   "too",   "use",   "that",  "this",  "with",  "have", "from", "they",
    "been", "will", "when", "what", "your",  "each",  "make",  "like",  "than",  "them",  "then", "into", "some",
    "could", "other", "about", "which", "their", "there", "these", "would", "should",
};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Collects the lines whose first byte is '#', trimmed and lower-cased. The '#' marks stay in the
// string, so "# Values" and "## Values" count as different headings, and an indented '#' line is
// not collected.
std::vector<std::string> headings(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // After a trailing newline start equals text.size(); substr accepts that position, the empty
    // line is skipped, and the failed find ends the loop.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '#') out.push_back(core::unicode::to_lower(core::utf8::trim(line)));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Blends which headings are shared (0.6) with how far their order agrees (0.4). For headings a, b,
// c against a, c, b the sets are equal, the longest common subsequence is 2 of 3, and the result
// is 0.6 + 0.4 * 2/3 = 0.867.
double structural_similarity(std::string_view a, std::string_view b) {
    const auto ha = headings(a), hb = headings(b);
    if (ha.empty() && hb.empty()) return 1.0;
    if (ha.empty() || hb.empty()) return 0.0;
    // The sets hold views into ha and hb, which must outlive them. Repeated headings collapse here
    // but still count in the subsequence below.
    const std::set<std::string_view> sa(ha.begin(), ha.end()), sb(hb.begin(), hb.end());
    std::size_t both = 0;
    for (auto h : sa) both += sb.count(h);
    const double jaccard = static_cast<double>(both) / static_cast<double>(sa.size() + sb.size() - both);
    // Two rows of the subsequence table are enough. After each swap the finished row is in prev,
    // which is why the final length is read from there; index 0 stays 0 in both rows.
    std::vector<std::size_t> prev(hb.size() + 1, 0), cur(hb.size() + 1, 0);
    for (std::size_t i = 1; i <= ha.size(); ++i) {
        for (std::size_t j = 1; j <= hb.size(); ++j) {
            cur[j] = ha[i - 1] == hb[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        }
        std::swap(prev, cur);
    }
    const double lcs = static_cast<double>(prev[hb.size()]) / static_cast<double>(std::max(ha.size(), hb.size()));
    return 0.6 * jaccard + 0.4 * lcs;
}

// Weighted Jaccard over character pairs: the sum of the smaller counts divided by the sum of the
// larger. "abab" has ab twice and ba once, "abb" has ab and bb once each, so the result is 1 / (2
// + 1 + 1) = 0.25.
double content_similarity(std::string_view a, std::string_view b) {
    const auto ca = core::utf8::code_points(a), cb = core::utf8::code_points(b);
    if (ca.empty() && cb.empty()) return 1.0;
    // A text of fewer than two characters has no pairs, so the characters are compared directly.
    if (ca.size() < 2 || cb.size() < 2) return ca == cb ? 1.0 : 0.0;
    const auto ba = char_bigrams(ca), bb = char_bigrams(cb);
    std::uint64_t smaller = 0, larger = 0;
    for (const auto& [pair, n] : ba) {
        auto it = bb.find(pair);
        const std::uint32_t m = it == bb.end() ? 0 : it->second;
        smaller += std::min(n, m);
        larger += std::max(n, m);
    }
    // Pairs found only in b were not visited by the loop above; they enlarge the union and add
    // nothing to the overlap.
    for (const auto& [pair, m] : bb) {
        if (!ba.contains(pair)) larger += m;
    }
    return larger == 0 ? 1.0 : static_cast<double>(smaller) / static_cast<double>(larger);
}

// Compiled once, on the first call, and shared afterwards. A pattern that does not compile ends
// the process.
const core::Regex& word_pattern() {
    // Rust-style alphanumerics (Alphabetic or any Number) plus "_" and "-".
    static const core::Regex re = [] {
        auto r = core::Regex::compile(R"([\p{Alphabetic}\p{N}_-]+)");
        if (!r) std::abort();
        return std::move(*r);
    }();
    return re;
}

// Distinct lower-cased words. The length test counts bytes, not characters, so "né" with its three
// bytes is kept while "no" is dropped.
std::unordered_set<std::string> words(std::string_view text) {
    std::unordered_set<std::string> out;
    auto found = word_pattern().find_all(text);
    if (!found) return out;
    for (const auto& m : *found) {
        if (m.size() < 3) continue;
        auto w = core::unicode::to_lower(text.substr(m.begin, m.size()));
        if (std::find(std::begin(STOP_WORDS), std::end(STOP_WORDS), w) != std::end(STOP_WORDS)) continue;
        out.insert(std::move(w));
    }
    return out;
}

// Plain Jaccard, blind to word order and repetition: "calm careful helper" against "calm helper"
// shares 2 of 3 words and gives 0.667.
double semantic_similarity(std::string_view a, std::string_view b) {
    const auto wa = words(a), wb = words(b);
    if (wa.empty() && wb.empty()) return 1.0;
    if (wa.empty() || wb.empty()) return 0.0;
    std::size_t both = 0;
    for (const auto& w : wa) both += wb.count(w);
    return static_cast<double>(both) / static_cast<double>(wa.size() + wb.size() - both);
}

// History 0.9, 0.8, 0.95 has changes of 0.1 and 0.15, a mean of 0.125 and a result of 1 - 0.125 /
// 0.3 = 0.583. Fewer than two values count as steady, which also keeps the division below from
// having a zero divisor.
double velocity_of(std::span<const double> history) {
    if (history.size() < 2) return 1.0;
    double sum = 0;
    for (std::size_t i = 1; i < history.size(); ++i) sum += std::abs(history[i] - history[i - 1]);
    const double mean = sum / static_cast<double>(history.size() - 1);
    return clamp01(1.0 - mean / VELOCITY_SPAN);
}

}  // namespace

std::string_view as_str(AsiLevel level) {
    switch (level) {
        case AsiLevel::Stable: return "STABLE";
        case AsiLevel::Warning: return "WARNING";
        case AsiLevel::Critical: return "CRITICAL";
    }
    return "";
}

// Starting at 1 covers empty and one-character input without computing size() - 1. Overlapping
// pairs count separately: "aaa" gives one key with count 2.
BigramCounts char_bigrams(std::u32string_view chars) {
    BigramCounts out;
    for (std::size_t i = 1; i < chars.size(); ++i) ++out[{chars[i - 1], chars[i]}];
    return out;
}

AsiResult compute_asi(std::string_view baseline, std::string_view candidate, std::span<const double> history,
                      const AsiConfig& config) {
    AsiResult r;
    r.structural = clamp01(structural_similarity(baseline, candidate));
    r.content = clamp01(content_similarity(baseline, candidate));
    r.semantic = clamp01(semantic_similarity(baseline, candidate));
    r.velocity = velocity_of(history);
    // The weights are not normalised, so the clamp holds the score in range when they sum to more
    // than 1. With the default weights, structural 1, content 0.5, semantic 0.5 and velocity 1
    // give 0.15 + 0.2 + 0.15 + 0.15 = 0.65, a Warning.
    r.score = clamp01(config.structural_weight * r.structural + config.content_weight * r.content +
                      config.semantic_weight * r.semantic + config.velocity_weight * r.velocity);
    // A score equal to a bound gets the milder level. Stable is tested first, so a
    // critical_threshold above 0.9 leaves no room for Warning.
    r.level = r.score >= STABLE_BOUND ? AsiLevel::Stable
              : r.score >= config.critical_threshold ? AsiLevel::Warning
                                                     : AsiLevel::Critical;
    r.summary = fmt::format("ASI={:.3f} [{}] (structural={:.2f}, content={:.2f}, semantic={:.2f}, velocity={:.2f})", r.score,
                            as_str(r.level), r.structural, r.content, r.semantic, r.velocity);
    return r;
}

}  // namespace vellomar::security
