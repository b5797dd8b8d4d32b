/*
 * Scores a request from its text alone and maps the score to a tier. A score of 0.5 is moved by
 * fixed amounts for keywords, length, questions, code and step words, clamped, and then compared
 * with two configured thresholds. Each adjustment also leaves a reason, and these are joined into
 * the decision's explanation. Keywords are lowercased once at construction, to match the
 * lowercased text that route searches.
 */
#include "inference/router.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "inference/util.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

namespace vellomar::inference {

namespace {

constexpr std::string_view ROUTER_TARGET = "vellomar_inference::router";

// Searched as plain substrings of the lowercased text, so each entry must itself be lowercase.
constexpr std::array<std::string_view, 8> STEP_MARKERS = {"first", "then", "next", "finally", "step", "1.", "2.", "3."};

std::vector<std::string> lowered(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& w : words) out.push_back(core::unicode::to_lower(w));
    return out;
}

}  // namespace

// The lists are built from config_, which works because config_ is declared before them and
// members are initialised in declaration order.
ConfidenceRouter::ConfidenceRouter(RouterConfig config)
    : config_(std::move(config)), cloud_lower_(lowered(config_.cloud_keywords)), fast_lower_(lowered(config_.fast_keywords)) {}

RoutingDecision ConfidenceRouter::route(std::string_view system_prompt, std::string_view prompt) const {
    if (!config_.enabled) return {RoutingTier::LocalStrong, 0.5f, config_.strong_model, "Router disabled, using default local"};

    std::string joined;
    joined.reserve(system_prompt.size() + 1 + prompt.size());
    // The space keeps the last word of the system prompt and the first of the prompt from fusing
    // into a false match.
    joined.append(system_prompt).append(" ").append(prompt);
    const std::string text = core::unicode::to_lower(joined);
    // Length is judged on the prompt alone; the system prompt has its own test further down.
    const std::uint64_t tokens = estimate_tokens(prompt);

    // Every adjustment is one addition in 32-bit floats, so the thresholds' edges fall where the
    // defaults put them (0.5 + 0.2 is exactly the fast threshold).
    float score = 0.5f;
    std::vector<std::string> reasons;
    // A keyword counts once however often it occurs, but different keywords add up: two matches
    // take 0.6 off. An empty keyword would match every text.
    for (const auto& k : cloud_lower_) {
        if (text.find(k) == std::string::npos) continue;
        score += -0.3f;
        reasons.push_back(fmt::format("cloud keyword: '{}'", k));
    }
    for (const auto& k : fast_lower_) {
        if (text.find(k) == std::string::npos) continue;
        score += 0.2f;
        reasons.push_back(fmt::format("fast keyword: '{}'", k));
    }
    // Prompts of 51 to 200 tokens change nothing. With max_fast_prompt_tokens at 500, a prompt of
    // 300 tokens loses 0.1 and one of 600 loses 0.25; a limit below 200 acts like 200.
    if (tokens <= 50) {
        score += 0.2f;
        reasons.emplace_back("short prompt (<50 tokens)");
    } else if (tokens > 200 && tokens > config_.max_fast_prompt_tokens) {
        score += -0.25f;
        reasons.push_back(fmt::format("long prompt ({} tokens)", tokens));
    } else if (tokens > 200) {
        score += -0.1f;
        reasons.push_back(fmt::format("medium prompt ({} tokens)", tokens));
    }
    const auto questions = static_cast<std::size_t>(std::count(prompt.begin(), prompt.end(), '?'));
    if (questions > 2) {
        score += -0.15f;
        reasons.push_back(fmt::format("{} questions", questions));
    }
    // Looks in the prompt as written, not in the lowercased text, and the three signs together
    // count once.
    if (prompt.find("```") != std::string_view::npos || prompt.find("fn ") != std::string_view::npos ||
        prompt.find("def ") != std::string_view::npos) {
        score += -0.1f;
        reasons.emplace_back("contains code");
    }
    std::size_t steps = 0;
    // Counts distinct markers, not occurrences: "step by step" gives 1, while "First open it, then
    // close it" gives 2 and lowers the score.
    for (auto marker : STEP_MARKERS)
        if (text.find(marker) != std::string::npos) ++steps;
    if (steps >= 2) {
        score += -0.2f;
        reasons.push_back(fmt::format("{} step indicators", steps));
    }
    if (estimate_tokens(system_prompt) > 500) {
        score += -0.1f;
        reasons.emplace_back("complex system prompt");
    }
    // Clamped only after all the sums: three cloud keywords and a short prompt give 0.5 - 0.9 +
    // 0.2 = -0.2, which becomes 0.
    score = std::clamp(score, 0.0f, 1.0f);

    RoutingDecision decision;
    decision.confidence = score;
    // Tested from the higher tier down, and a score equal to a threshold reaches that tier. The
    // cloud branch names no model.
    if (score >= config_.fast_threshold) {
        decision.tier = RoutingTier::LocalFast;
        decision.model = config_.fast_model;
    } else if (score >= config_.strong_threshold) {
        decision.tier = RoutingTier::LocalStrong;
        decision.model = config_.strong_model;
    } else {
        decision.tier = RoutingTier::CloudApi;
    }
    if (reasons.empty()) {
        decision.reason = "baseline heuristic";
    } else {
        for (std::size_t i = 0; i < reasons.size(); ++i) {
            if (i > 0) decision.reason += ", ";
            decision.reason += reasons[i];
        }
    }
    // The level is checked first so that the fields are not formatted when nobody would see them.
    if (log::enabled(log::Level::Info, ROUTER_TARGET))
        log::emit(log::Level::Info, ROUTER_TARGET, "Query routed",
                  {{"tier", std::string(to_string(decision.tier))},
                   {"confidence", fmt::format("{:.2f}", score)},
                   {"reason", decision.reason}});
    return decision;
}

}  // namespace vellomar::inference
