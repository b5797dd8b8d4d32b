/*
 * Turns an agent id into a branch name of the form wt/segment/adjective-noun and checks such names
 * before git gets them. The id is reduced to a plain lower-case segment, while its raw bytes and
 * the clock feed a hash that picks the two words. Nothing here looks for an existing branch, so
 * the caller has to handle a clash.
 */
#include "gateway/dispatch/worktree_branch.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>

namespace vellomar::gateway::dispatch {

namespace {

// The size must match the % 50 in generate_branch_name; with fewer words listed, the rest would be
// empty views.
constexpr std::array<std::string_view, 50> BRANCH_ADJECTIVES{
    "swift", "calm",  "bright", "bold",  "crisp", "eager", "fair",  "gentle", "happy", "keen",  "light", "merry",  "neat",
    "proud", "quick", "sharp",  "smart", "steady", "warm", "wise",  "amber",  "azure", "coral", "dusk",  "frost",  "golden",
    "ivory", "jade",  "lunar",  "maple", "noble", "ocean", "pearl", "quiet",  "ruby",  "sage",  "tidal", "ultra",  "vivid",
    "zen",   "agile", "brave",  "clear", "deep",  "fresh", "grand", "humble", "iron",  "lush",  "prime"};
constexpr std::array<std::string_view, 50> BRANCH_NOUNS{
    "fox",  "river", "peak",  "pine", "hawk",  "stone", "wave", "cloud", "leaf",  "star", "brook", "crane", "delta",
    "ember", "flint", "grove", "heron", "isle", "jewel", "knoll", "lark", "mesa", "nest", "oak",  "petal", "quill",
    "reed", "sage",  "trail", "vale", "whirl", "yarn",  "arch", "bay",   "cove",  "dawn", "elm",   "fern",  "glade",
    "hill", "ink",   "jade",  "kite", "lynx",  "moss",  "node", "orbit", "pond",  "rift", "spark"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Runs of other characters collapse into one "-", and hyphens at the ends are cut: "My  Bot!"
// becomes "my-bot-" and then "my-bot". An id with no ASCII letter or digit is an error.
std::expected<std::string, std::string> sanitize_agent_id(std::string_view agent_id) {
    std::string out;
    for (std::size_t i = 0; i < agent_id.size(); ++i) {
        const char c = agent_id[i];
        // A character of several bytes becomes one "-": its continuation bytes add nothing.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        if (ascii_alnum(c)) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        else if (out.empty() || out.back() != '-') out += '-';
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos)
        return std::unexpected(fmt::format("agent_id '{}' produces empty branch segment after sanitization", agent_id));
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::expected<std::string, std::string> generate_branch_name(std::string_view agent_id, unsigned __int128 now_nanos) {
    auto segment = sanitize_agent_id(agent_id);
    if (!segment) return std::unexpected(std::move(segment.error()));
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](unsigned char b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    };
    // Hashes the id as given, so "My Bot" and "my-bot" share a segment but usually get different
    // words.
    for (char c : agent_id) mix(static_cast<unsigned char>(c));
    // Feeds all 16 bytes, lowest first, by shifting, so the result does not depend on the
    // machine's byte order.
    for (int i = 0; i < 16; ++i) mix(static_cast<unsigned char>(now_nanos >> (8 * i)));
    // The noun uses the hash shifted by 16 bits, so it does not simply follow the adjective. There
    // are 2,500 pairs.
    return fmt::format("wt/{}/{}-{}", *segment, BRANCH_ADJECTIVES[h % 50], BRANCH_NOUNS[(h >> 16) % 50]);
}

std::expected<std::string, std::string> generate_branch_name(std::string_view agent_id) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before the epoch counts as 0, not as a huge unsigned number.
    return generate_branch_name(agent_id, nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0);
}

std::expected<void, std::string> validate_wt_branch(std::string_view branch) {
    if (!branch.starts_with("wt/")) return std::unexpected(fmt::format("Branch '{}' is not a wt/ branch", branch));
    for (std::size_t start = 0; start <= branch.size();) {
        const auto end = std::min(branch.find('/', start), branch.size());
        // In "wt/a/-b" the third segment is refused. end > start keeps branch[start] from being
        // read past the end after a trailing slash.
        if (end > start && branch[start] == '-') return std::unexpected(fmt::format("Branch segment starts with hyphen: {}", branch));
        start = end + 1;
    }
    if (branch.find("..") != std::string_view::npos) return std::unexpected(fmt::format("Branch contains '..': {}", branch));
    return {};
}

}  // namespace vellomar::gateway::dispatch
