/*
 * Prepares an agent's skill for sharing and maintains the header of fields that a shared copy
 * carries between two "---" lines. read_skill_to_share fetches the source, shared_skill_text puts
 * a new header before it, and the other text functions read, strip or rewrite that header in
 * memory, leaving the writing to their caller. SharedSkillLock is for holding off other processes
 * meanwhile; none of the functions here takes it by itself.
 */
#include "agent/shared_skills.hpp"

#include "core/fs.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::agent {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) { return core::utf8::split_lines(text); }

}  // namespace

std::filesystem::path shared_skills_dir(const std::filesystem::path& home) { return home / "shared" / "skills"; }

std::expected<std::string, ShareSourceError> read_skill_to_share(const std::filesystem::path& agent_dir, std::string_view skill) {
    using Kind = ShareSourceError::Kind;
    auto source = core::checked_join(agent_dir, "SKILLS/" + std::string(skill) + ".md");
    if (!source) {
        // A folder on the way that leads out of the agent is a link as well.
        if (source.error() == core::JoinError::Escapes) return std::unexpected(ShareSourceError{Kind::Link, {}});
        return std::unexpected(ShareSourceError{Kind::NotFound, {}});
    }
    // The join deals with folders on the way; refusing a link at the last step covers the skill
    // file itself, which then fails with ELOOP and is reported as a link below.
    auto text = core::read_bytes(*source, core::DEFAULT_READ_LIMIT, core::LastLink::Refuse);
    if (text) return std::move(*text);
    const auto& e = text.error();
    if (e.kind == core::ReadError::Kind::System && e.code.value() == ENOENT) return std::unexpected(ShareSourceError{Kind::NotFound, {}});
    if (e.kind == core::ReadError::Kind::System && e.code.value() == ELOOP) return std::unexpected(ShareSourceError{Kind::Link, {}});
    // A folder named like the skill file counts as no skill, not as an unreadable one.
    if (e.kind == core::ReadError::Kind::System && e.code.value() == EISDIR) return std::unexpected(ShareSourceError{Kind::NotFound, {}});
    return std::unexpected(ShareSourceError{Kind::Unreadable, e.message()});
}

// The blank fields must be there from the start: update_frontmatter_field rewrites a line it finds
// and never adds one. A header already in skill_text stays below as part of the body.
std::string shared_skill_text(std::string_view shared_by, std::string_view shared_at, std::string_view skill_text) {
    return fmt::format("---\nshared_by: {}\nshared_at: {}\ndescription: \ntags: \nadopted_by: \nusage_count: 0\n---\n\n{}",
                       shared_by, shared_at, skill_text);
}

// Removes only the first header, so a later "---" in the body survives: "---\na:
// 1\n---\n\nHi\n---\nx" gives "Hi\n---\nx". Without a closing line the text is returned whole,
// apart from its leading whitespace.
std::string strip_frontmatter(std::string_view text) {
    const auto trimmed = core::utf8::trim_start(text);
    if (!trimmed.starts_with("---")) return std::string(trimmed);
    const auto lines = lines_of(trimmed);
    std::optional<std::size_t> open, close;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (core::utf8::trim(lines[i]) != "---") continue;
        if (!open) open = i;
        else {
            close = i;
            break;
        }
    }
    if (!close) return std::string(trimmed);
    std::string body;
    for (std::size_t i = *close + 1; i < lines.size(); ++i) {
        if (i > *close + 1) body += '\n';
        body.append(lines[i]);
    }
    return std::string(core::utf8::trim_start(body));
}

// The header must open on the very first line, and a key must start its line. A field that is
// present but blank gives an empty string, a missing one nullopt; the first match wins.
std::optional<std::string> extract_frontmatter(std::string_view text, std::string_view key) {
    const auto lines = lines_of(text);
    if (lines.empty() || core::utf8::trim(lines[0]) != "---") return std::nullopt;
    const std::string prefix = fmt::format("{}:", key);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (core::utf8::trim(lines[i]) == "---") break;
        if (lines[i].starts_with(prefix)) return std::string(core::utf8::trim(lines[i].substr(prefix.size())));
    }
    return std::nullopt;
}

std::vector<std::string> comma_list(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `<=` lets a trailing comma make one last, empty pass: "a, ,b," gives "a" and "b", the blank
    // pieces being dropped.
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        auto item = core::utf8::trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::int64_t signed_or_zero(std::string_view text) {
    // from_chars does not accept a leading plus. Text left over counts as no number, so "12x"
    // gives 0, as do empty and out-of-range values.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? v : 0;
}

// Changes the field only within the header: `inside` can be set on the first line alone, so a body
// line starting with the same key is copied as it is.
std::string update_frontmatter_field(std::string_view text, std::string_view key, std::string_view adopter) {
    const std::string prefix = fmt::format("{}:", key);
    auto lines = lines_of(text);
    std::vector<std::string> out;
    out.reserve(lines.size());
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (i == 0 && core::utf8::trim(line) == "---") {
            inside = true;
        } else if (inside && core::utf8::trim(line) == "---") {
            inside = false;
        } else if (inside && line.starts_with(prefix)) {
            const auto old = core::utf8::trim(line.substr(prefix.size()));
            std::string value;
            if (key == "usage_count") {
                // The adopter plays no part in the count: "4" becomes 5, and a blank or unreadable
                // value becomes 1.
                value = std::to_string(signed_or_zero(old) + 1);
            } else {
                auto items = comma_list(old);
                // Adopting twice leaves one entry: "a, b" stays so for b and becomes "a, b, c" for
                // c.
                if (std::ranges::find(items, adopter) == items.end()) items.emplace_back(adopter);
                for (const auto& item : items) value += value.empty() ? item : ", " + item;
            }
            out.push_back(fmt::format("{} {}", prefix, value));
            continue;
        }
        out.emplace_back(line);
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += out[i];
    }
    return joined;
}

// Locks a file of its own beside the skill, so replacing the skill file does not disturb the lock.
// The lock file is created on first use and left in place on release.
std::expected<SharedSkillLock, std::string> SharedSkillLock::acquire(const std::filesystem::path& dir, std::string_view skill) {
    const auto path = dir / fmt::format(".{}.lock", skill);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (auto ec = core::platform::flock_exclusive(fd)) {
        ::close(fd);
        return std::unexpected(ec.message());
    }
    return SharedSkillLock(fd);
}

// Closing the descriptor gives up the lock; O_CLOEXEC at the open keeps a program started
// meanwhile from holding it on.
SharedSkillLock::~SharedSkillLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vellomar::agent
