// The shared skill pool, <home>/shared/skills/<name>.md: a skill an agent shares behind a header
// of who shared it, when, and who adopted it how often. The agents' pool tools and the
// dashboard's skill methods both read and write it through these, so both keep one file format
// and take turns on the same lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

// <home>/shared/skills.
std::filesystem::path shared_skills_dir(const std::filesystem::path& home);

// Why an agent's own skill could not be read for sharing.
struct ShareSourceError {
    enum class Kind { NotFound, Link, Unreadable } kind = Kind::NotFound;
    std::string detail;  // Unreadable: the system's reason
};
// The text of <agent_dir>/SKILLS/<skill>.md, the file an agent shares. The name is joined with the
// checked join (no folder on the way may lead out of the agent) and the file is opened without
// following a link: a SKILLS/leak.md that links to config.toml would copy every secret into the
// pool, where anyone who may view skills reads it.
std::expected<std::string, ShareSourceError> read_skill_to_share(const std::filesystem::path& agent_dir, std::string_view skill);

// The pooled file: the sharing header (shared_by, shared_at, empty description, tags and
// adopted_by, usage_count 0) between lines of three hyphens, an empty line, then the skill's
// text as it was.
std::string shared_skill_text(std::string_view shared_by, std::string_view shared_at, std::string_view skill_text);

// The body after the leading front matter, left-trimmed; the left-trimmed text when there is none.
std::string strip_frontmatter(std::string_view text);

// The value of `key` in the leading front matter: the rest of the first line that starts with
// "key:", trimmed, quotes kept. Lines of the body never count.
std::optional<std::string> extract_frontmatter(std::string_view text, std::string_view key);

// The text with the leading front matter's `usage_count` line counted up by one, or its
// `adopted_by` line holding `adopter` once (appended when new); other keys are left alone.
// Lines are joined with single line feeds (no final one).
std::string update_frontmatter_field(std::string_view text, std::string_view key, std::string_view adopter);

// Comma-separated pieces, each trimmed, empty ones dropped.
std::vector<std::string> comma_list(std::string_view value);
// An optional sign and decimal digits in the signed 64-bit range, else 0.
std::int64_t signed_or_zero(std::string_view text);

// An exclusive advisory lock held for one pooled skill's read, update and replace. It is taken
// on a side file, because the replace gives the skill file a new inode that a later locker
// would lock independently of one still waiting on the old. Blocking.
class SharedSkillLock {
public:
    static std::expected<SharedSkillLock, std::string> acquire(const std::filesystem::path& dir, std::string_view skill);
    SharedSkillLock(SharedSkillLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SharedSkillLock& operator=(SharedSkillLock&&) = delete;
    ~SharedSkillLock();

private:
    explicit SharedSkillLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vellomar::agent
