// The community skill index: a catalogue of skills found through the code host's repository
// search, cached in <home>/skill_index.json and searched by keyword. Each request builds its own
// SkillRegistry; nothing stays in memory between requests.
#pragma once

#include "core/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::net {
class HttpClient;
}

namespace vellomar::agent {

struct SkillIndexEntry {
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::string author;
    std::string url;
    std::vector<std::string> compatible;
};

struct SkillIndex {
    std::string updated_at;
    std::string source;
    std::vector<SkillIndexEntry> skills;

    // Best first, at most `limit`: +10 per query word in the name, +5 in the description, +7 per
    // tag holding it (all lower-cased substring tests); entries scoring 0 are left out and equal
    // scores keep index order.
    std::vector<const SkillIndexEntry*> search(std::string_view query, std::size_t limit) const;
};

// The file's text as an index; the error names what was wrong (bad JSON, a missing required key,
// a value of the wrong type).
std::expected<SkillIndex, std::string> parse_skill_index(std::string_view text);
// Indented two spaces, keys in field order, lists always written.
std::string write_skill_index(const SkillIndex& index);

// Overrides the repository-search host (the public code host's API by default); http:// only
// for a loopback host.
inline constexpr std::string_view SKILL_SEARCH_BASE_VARIABLE = "VELLOMAR_SKILL_SEARCH_API_BASE";
inline constexpr std::string_view SKILL_SEARCH_DEFAULT_BASE = "https://api.github.com";
std::expected<std::string, std::string> skill_search_base();

// A search answer larger than this is refused rather than read.
inline constexpr std::size_t SKILL_SEARCH_MAX_BODY = std::size_t{5} << 20;
inline constexpr std::string_view SKILL_REGISTRY_USER_AGENT = "Vellomar-SkillRegistry/0.6";

// One repository search, its items mapped to entries. Errors: "Request: {}", "GitHub API
// returned {}", "JSON: {}".
boost::asio::awaitable<std::expected<std::vector<SkillIndexEntry>, std::string>> search_github_repos(
    const net::HttpClient& client, std::string base, std::string query);

// The entries of one search answer's `items` ("JSON: {}" for a body that is not JSON). Only
// https:// links are kept, since the dashboard shows them as links.
std::expected<std::vector<SkillIndexEntry>, std::string> entries_from_search_body(std::string_view body);

class SkillRegistry {
public:
    // Never fails: a missing or invalid file gives an empty index stamped now.
    static SkillRegistry load(const std::filesystem::path& home);

    // True for an empty index, or one refreshed more than a day before `now`.
    bool needs_refresh(core::Timestamp now = core::now_utc()) const;

    // Replaces the index from the repository search when it finds anything, and saves it.
    // Problems go to the log only.
    boost::asio::awaitable<void> refresh();
    boost::asio::awaitable<void> refresh(const net::HttpClient& client, std::string base);

    std::expected<void, std::string> save() const;

    std::vector<const SkillIndexEntry*> search(std::string_view query, std::size_t limit) const {
        return index_.search(query, limit);
    }

    const std::filesystem::path& path() const { return path_; }
    const SkillIndex& index() const { return index_; }

private:
    std::filesystem::path path_;
    SkillIndex index_;
};

}  // namespace vellomar::agent
