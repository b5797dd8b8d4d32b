// The last stage of a soul evolution run: screens an accepted proposal once more, computes the
// new SOUL.md (a structured section patch or an appended update block), enforces the size caps
// and the identity-drift limit, records the version that opens the observation window and
// replaces the file. Every failure is a message text; nothing reaches SOUL.md unless every check
// passed.
#pragma once

#include "gateway/gvu/proposal.hpp"
#include "gateway/gvu/version_store.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace vellomar::gateway::gvu {

inline constexpr std::size_t SOUL_MAX_BYTES_ABSOLUTE = 50'000;
inline constexpr std::size_t SOUL_LINE_CAP = 150;
inline constexpr std::size_t SOUL_BYTE_CAP = 8'192;
inline constexpr std::size_t SOUL_PATCH_BUDGET = 4'096;
inline constexpr double MIN_OBSERVATION_HOURS = 1.0;
inline constexpr double MAX_OBSERVATION_HOURS = 720.0;

// The section-level edit on the complete text; the new complete text, always ending in exactly
// one newline.
std::expected<std::string, std::string> apply_patch_to_soul(std::string_view current, const SoulPatch& patch);

// The proposal with its diagnosis / rationale / expected-improvement sections taken out.
std::string strip_proposal_meta(std::string_view proposal);
bool is_meta_header(std::string_view line);

// Lines as a line iterator counts them: a trailing newline adds no empty line.
std::size_t count_soul_lines(std::string_view text);

// One writer of an agent's SOUL.md at a time, across processes: the updater, a rollback and the
// command-line sweep all take this advisory lock on <agent dir>/.soul.lock.
class SoulLock {
public:
    static constexpr std::string_view FILE_NAME = ".soul.lock";
    // Blocks until granted. The error is the system's text.
    static std::expected<SoulLock, std::string> acquire(const std::filesystem::path& agent_dir);
    SoulLock(SoulLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SoulLock& operator=(SoulLock&&) = delete;
    ~SoulLock();

private:
    explicit SoulLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Writes the content, fsynced, to a new file beside `target` named "<target name>.<tag>.<pid>-<8
// hex>", so two writers never share a temp file. The file keeps the target's permission bits.
// On failure nothing is left behind.
std::expected<std::filesystem::path, std::string> write_sibling_temp(const std::filesystem::path& target, std::string_view tag,
                                                                     std::string_view content);
// rename(2) and the directory fsync; the temp file is removed when the rename fails.
std::error_code replace_with(const std::filesystem::path& temp, const std::filesystem::path& target);

// Puts an fsynced temp file holding `bytes` in place of the agent's SOUL.md (as replace_with)
// and has the integrity guard accept them: a history copy, then the fingerprint. `accepted`
// carries a failure of the guard's files, which the caller logs.
struct SoulInstall {
    std::error_code renamed;
    std::expected<void, std::string> accepted;
};
SoulInstall install_soul(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view agent_id,
                         std::string_view bytes);

class Updater {
public:
    Updater(VersionStore store, double observation_hours) : store_(std::move(store)), observation_hours_(observation_hours) {}

    // Points where a test can act between the steps of apply: a hand edit just before the final
    // re-read, a rename that fails.
    struct Hooks {
        std::function<void()> before_recheck;
        std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    };
    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

    // `agent_dir` holds SOUL.md; callers resolve it from the agent id through the checked join.
    std::expected<SoulVersion, std::string> apply(const EvolutionProposal& proposal, const std::filesystem::path& agent_dir,
                                                  const VersionMetrics& pre_metrics) const;

    const VersionStore& store() const { return store_; }
    double observation_hours() const { return observation_hours_; }

private:
    VersionStore store_;
    double observation_hours_;
    Hooks hooks_;
};

}  // namespace vellomar::gateway::gvu
