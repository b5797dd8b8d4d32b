/*
 * Turns an evolution proposal into a new SOUL.md, or refuses it with a reason. Updater::apply
 * scans the proposal's content field, takes the agent's lock, reads the current text, builds the
 * next one by structured patch or by appending, and holds the result against size limits and a
 * stability score. It then records a version row and writes a synced temp file, checks that
 * SOUL.md is still what it read, and renames the temp file over it. A failure after the row is
 * committed marks that row rolled back, so the store does not show a version under observation
 * that never took effect.
 */
#include "gateway/gvu/updater.hpp"

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "security/input_guard.hpp"
#include "security/soul_guard.hpp"
#include "security/soul_scanner.hpp"
#include "security/stability_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>
#include <system_error>

namespace vellomar::gateway::gvu {

namespace {

constexpr std::string_view UPDATER_TARGET = "vellomar_gateway::gvu::updater";
constexpr std::uint32_t INPUT_SCAN_THRESHOLD = 60;
constexpr std::uint32_t HIDDEN_CONTENT_BLOCK = 70;
constexpr std::size_t SUMMARY_CHARS = 200;

// Entries must be lower case, because is_meta_header compares them with a lowercased title.
constexpr std::array<std::string_view, 16> META_KEYWORDS = {
    "analysis",      "diagnosis",        "rationale", "expected_improvement", "expected improvement", "wiki_proposals",
    "wiki proposals", "implementation note", "診斷",      "分析",                 "提議修改",             "提案",
    "預期改善",      "預期改進",         "expected_improvement", "proposed_changes"};

// Lower case as well: these are searched for in text that fold_for_markers has lowercased.
constexpr std::array<std::string_view, 3> CONTRACT_MARKERS = {"must_not", "must_always", "contract.toml"};

// The views point into text, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", and empty text gives no lines. A '\r' is dropped only in front of
// a newline.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// Joins the half-open range from..to, with no newline after the last line; an empty range gives an
// empty string.
std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string_view trim_end(std::string_view s) { return core::utf8::trim_end(s); }
std::string_view trim_start(std::string_view s) { return core::utf8::trim_start(s); }
std::string_view trim(std::string_view s) { return core::utf8::trim(s); }

// "### " does not count as a heading here, so subsections belong to the section above them and are
// replaced or kept along with it.
bool starts_with_heading(std::string_view line) {
    auto t = trim_start(line);
    return t.starts_with("## ") || t.starts_with("# ");
}

// Folds what could hide a marker from a substring check: compatibility forms, invisible
// characters, case.
std::string fold_for_markers(std::string_view text) {
    // Normalization turns full-width letters into plain ones, then invisible characters are
    // dropped and case is folded. "MUST", a zero-width space and "_NOT" thus become "must_not",
    // which a plain search finds.
    const auto normal = core::unicode::nfkc(text);
    std::string kept;
    kept.reserve(normal.size());
    std::size_t i = 0;
    while (i < normal.size()) {
        const std::size_t start = i;
        const char32_t c = core::utf8::next(normal, i);
        const bool invisible = c == 0x00A0 || c == 0x00AD || c == 0xFEFF || (c >= 0x200B && c <= 0x200F);
        if (!invisible) kept.append(normal, start, i - start);
    }
    return core::unicode::to_lower(kept);
}

std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        out += names[i];
        out += '"';
    }
    return out + "]";
}

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::size_t count_soul_lines(std::string_view text) { return split_lines(text).size(); }

bool is_meta_header(std::string_view line) {
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    const auto title = core::unicode::to_lower(trim(line));
    for (auto kw : META_KEYWORDS) {
        if (title == kw) return true;
        // After the keyword only a colon or a space may follow, so "## Analysis: tone" is meta but
        // "## Analyses" is not. The size test comes first and keeps the index within the title.
        if (title.size() > kw.size() && title.starts_with(kw) && (title[kw.size()] == ':' || title[kw.size()] == ' ')) return true;
    }
    return false;
}

// One flag carries the state from line to line. A level one or two heading sets it afresh, while a
// level three heading can switch skipping on but not off. From "## Analysis", "x", "### Detail",
// "y", "## Tone", "z" only "## Tone" and "z" remain.
std::string strip_proposal_meta(std::string_view proposal) {
    std::vector<std::string_view> kept;
    bool skipping = false;
    for (auto line : split_lines(proposal)) {
        const auto t = trim_start(line);
        if (t.starts_with("# ") || t.starts_with("## ")) {
            skipping = is_meta_header(line);
            if (!skipping) kept.push_back(line);
        } else if (t.starts_with("### ")) {
            if (is_meta_header(line)) skipping = true;
            else if (!skipping) kept.push_back(line);
        } else if (!skipping) {
            kept.push_back(line);
        }
    }
    const auto joined = join(kept, 0, kept.size());
    std::string out;
    bool in_blank_run = false;
    // Removing sections can leave several blank lines in a row; each run shrinks to one, so
    // "a\n\n\n\nb" becomes "a\n\nb".
    for (auto line : split_lines(joined)) {
        if (!trim(line).empty()) {
            out += line;
            out += '\n';
            in_blank_run = false;
        } else if (!in_blank_run) {
            out += '\n';
            in_blank_run = true;
        }
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Works on text alone and touches no file. The section is matched by its exact "## name" line,
// case included and trailing space ignored, and the first match is used.
std::expected<std::string, std::string> apply_patch_to_soul(std::string_view current, const SoulPatch& patch) {
    const auto name = trim(patch.section);
    if (name.empty()) return std::unexpected(std::string("SoulPatch.section is empty"));
    // The name is pasted into a heading line, so a newline or "##" in it could create further
    // headings.
    if (name.find('\n') != std::string_view::npos || name.find("##") != std::string_view::npos)
        return std::unexpected(std::string("SoulPatch.section contains forbidden characters"));
    if (patch.content.size() > SOUL_PATCH_BUDGET) return std::unexpected(std::string("SoulPatch.content exceeds 4KB per-patch budget"));

    const auto lines = split_lines(current);
    const std::string header = "## " + std::string(name);
    std::size_t h = 0;
    while (h < lines.size() && trim_end(lines[h]) != header) ++h;
    const auto content = trim_end(patch.content);

    // Only AddSection may create a section. Adding "Tone" with "Calm" to "Be kind.\n" gives "Be
    // kind.\n\n## Tone\n\nCalm\n"; on an empty file the new heading comes first, without leading
    // blank lines.
    if (h == lines.size()) {
        if (patch.op != SoulPatchOp::AddSection)
            return std::unexpected("SoulPatch target section '" + std::string(name) + "' not found in SOUL.md");
        std::string out(trim_end(current));
        if (!out.empty()) out += "\n\n";
        out += header;
        out += "\n\n";
        out += content;
        out += '\n';
        return out;
    }

    // The body runs up to the next level one or two heading, or to the end of the file.
    std::size_t end = h + 1;
    while (end < lines.size() && !starts_with_heading(lines[end])) ++end;
    const bool has_body = end > h + 1;

    std::string body;
    switch (patch.op) {
        case SoulPatchOp::Replace:
        // AddSection on a section that already exists acts as Replace, so applying the same patch
        // twice does not duplicate the heading. Each body starts with a newline because it is
        // glued straight onto the heading line below.
        case SoulPatchOp::AddSection:
            body = "\n" + std::string(content) + "\n";
            break;
        case SoulPatchOp::AppendWithin: {
            const auto joined = join(lines, h + 1, end);
            const auto existing = trim_end(joined);
            // join puts no newline in front of the first body line, so this one ends the heading
            // line. A body of a blank line and "A", with "B" appended, comes out as "##
            // Tone\n\nA\n\nB\n".
            if (has_body) body += '\n';
            body += existing.empty() ? std::string("\n") : std::string(existing) + "\n\n";
            body += content;
            body += '\n';
            break;
        }
        case SoulPatchOp::PrependWithin: {
            const auto joined = join(lines, h + 1, end);
            // Leading newlines of the old body are dropped so that exactly one blank line
            // separates the new text from it: "B" put before "A" gives "## Tone\nB\n\nA\n".
            std::string_view rest = joined;
            while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
            body = "\n" + std::string(content);
            if (!rest.empty()) {
                body += "\n\n";
                body += trim_end(rest);
            }
            body += '\n';
            break;
        }
        case SoulPatchOp::Consolidate: {
            const auto joined = join(lines, h + 1, end);
            const auto existing = trim(joined);
            if (existing.empty()) return std::unexpected(std::string("Consolidate target section has no body to compress"));
            const auto shorter = trim(patch.content);
            // Both sides are trimmed first, so cutting outer whitespace does not count as
            // shrinking. Sizes are bytes and must strictly fall: for a body of 120 bytes, 120 is
            // refused and 119 accepted.
            if (shorter.size() >= existing.size())
                return std::unexpected(fmt::format("Consolidate must shrink the section — new content is {} bytes but existing body is {} bytes",
                                                   shorter.size(), existing.size()));
            body = "\n" + std::string(shorter) + "\n";
            break;
        }
    }

    std::string out;
    // With the heading on the first line there is nothing before it, and adding the newline anyway
    // would open the file with a blank line.
    if (h > 0) {
        out += join(lines, 0, h);
        out += '\n';
    }
    out += lines[h];
    // Trailing whitespace is cut and put back as one newline, plus one blank line before a
    // following heading, so repeated patches do not pile up blank lines.
    out += trim_end(body);
    out += '\n';
    if (end < lines.size()) {
        out += '\n';
        out += join(lines, end, lines.size());
    }
    std::string result(trim_end(out));
    result += '\n';
    return result;
}

std::expected<SoulLock, std::string> SoulLock::acquire(const std::filesystem::path& agent_dir) {
    const auto path = agent_dir / FILE_NAME;
    // O_NOFOLLOW refuses a symlink as the lock file. O_CLOEXEC keeps the descriptor out of
    // programs the process starts, which could otherwise hold the lock after this object is gone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    if (auto ec = core::platform::flock_exclusive(fd)) {
        ::close(fd);
        return std::unexpected(ec.message());
    }
    return SoulLock(fd);
}

SoulLock::~SoulLock() {
    // Closing the descriptor releases the lock; a negative value means this object holds none.
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::filesystem::path, std::string> write_sibling_temp(const std::filesystem::path& target, std::string_view tag,
                                                                     std::string_view content) {
    unsigned mode = 0644;
    struct stat st {};
    // The new file takes over the permissions of the one it will replace; 0644 serves when there
    // is no target yet.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::uint32_t salt = 0;
    core::random_bytes(&salt, sizeof salt);
    auto temp = target;
    temp += fmt::format(".{}.{}-{:08x}", tag, ::getpid(), salt);
    // The temp file sits beside the target because rename is atomic only within one file system.
    // O_EXCL makes an existing name an error, so no other writer's temp file is reused.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    // open applies the umask to the mode, fchmod does not: with a target of 0664 and a umask of
    // 022, open creates 0644 and this restores 0664. From here the first error is kept and the
    // later steps are skipped, except for close.
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (err == 0) err = core::write_all(fd, content);
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an empty or partial file.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::unexpected(os_error_text(err));
    }
    return temp;
}

std::error_code replace_with(const std::filesystem::path& temp, const std::filesystem::path& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // errno is saved before the cleanup, which may overwrite it.
        const std::error_code ec(errno, std::generic_category());
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return ec;
    }
    // Syncing the directory makes the rename itself durable; syncing the file does not cover its
    // name.
    core::fsync_dir(target.parent_path());
    return {};
}

// The result has two parts. An error in renamed means SOUL.md was not replaced and the temp file
// has been cleaned up; an error in accepted means the new file is in place but its history copy or
// fingerprint was not stored.
SoulInstall install_soul(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view agent_id,
                         std::string_view bytes) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const std::error_code ec(errno, std::generic_category());
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return {ec, {}};
    }
    // The history copy does not depend on the rename being durable, so the directory sync runs
    // beside it; the fingerprint is stored only after both, so it never names a SOUL.md that a
    // crash could still undo.
    const auto agent_dir = target.parent_path();
    std::future<void> dir_synced;
    // std::async throws when no thread can be started, and the sync then runs inline, leaving the
    // future invalid. The task's reference to agent_dir holds even if an exception leaves this
    // function, since the future is destroyed first and waits for the task.
    try {
        dir_synced = std::async(std::launch::async, [&agent_dir] { core::fsync_dir(agent_dir); });
    } catch (const std::system_error&) {
        core::fsync_dir(agent_dir);
    }
    auto kept = security::keep_soul_version(agent_dir, bytes);
    if (dir_synced.valid()) dir_synced.get();
    if (!kept) return {{}, std::unexpected(kept.error().to_string())};
    const auto fingerprint = core::sha256_hex(bytes);
    if (auto stored = security::store_hash(agent_dir, fingerprint); !stored)
        return {{}, std::unexpected(stored.error().to_string())};
    log::emit(log::Level::Info, UPDATER_TARGET, "SOUL.md change accepted, hash updated",
              {{"agent", std::string(agent_id)}, {"hash", fingerprint}});
    return {};
}

std::expected<SoulVersion, std::string> Updater::apply(const EvolutionProposal& proposal, const std::filesystem::path& agent_dir,
                                                       const VersionMetrics& pre_metrics) const {
    const auto& agent = proposal.agent_id;
    // An absurd window would record a version that never expires or expires at once.
    if (!(observation_hours_ >= MIN_OBSERVATION_HOURS && observation_hours_ <= MAX_OBSERVATION_HOURS))
        return std::unexpected(fmt::format("observation_hours {} is outside {}-{}", observation_hours_, MIN_OBSERVATION_HOURS,
                                           MAX_OBSERVATION_HOURS));
    const auto target = agent_dir / "SOUL.md";

    const auto scan = security::scan_input(proposal.content, INPUT_SCAN_THRESHOLD);
    if (scan.blocked) {
        log::emit(log::Level::Warn, UPDATER_TARGET, "GVU proposal blocked by content safety scan",
                  {{"agent", agent}, {"score", std::to_string(scan.score)}, {"rules", debug_list(scan.matched_rules)}});
        return std::unexpected(fmt::format("GVU proposal contains unsafe content (score {}): {}", scan.score, debug_list(scan.matched_rules)));
    }

    const auto hidden = security::scan_soul(proposal.content);
    if (!hidden.clean) {
        std::uint32_t worst = 0;
        // The worst single finding decides, not the total: two findings of 40 are logged and let
        // through, one of 70 blocks.
        for (const auto& f : hidden.findings) worst = std::max(worst, f.score);
        if (worst >= HIDDEN_CONTENT_BLOCK) {
            log::emit(log::Level::Warn, UPDATER_TARGET, "GVU proposal blocked by SOUL.md scanner",
                      {{"agent", agent},
                       {"threat_score", std::to_string(hidden.threat_score)},
                       {"findings", std::to_string(hidden.findings.size())}});
            return std::unexpected(
                fmt::format("GVU proposal contains hidden content (threat score {}/100): {}", hidden.threat_score, hidden.summary));
        }
        log::emit(log::Level::Info, UPDATER_TARGET, "GVU proposal has low-severity SOUL.md scanner findings — allowing",
                  {{"agent", agent}, {"threat_score", std::to_string(hidden.threat_score)}});
    }

    const auto folded = fold_for_markers(proposal.content);
    for (auto marker : CONTRACT_MARKERS)
        if (folded.find(marker) != std::string::npos) return std::unexpected(std::string("GVU proposal cannot modify behavioral contracts"));

    // From here to the rename no other updater or rollback of this agent may write SOUL.md.
    auto lock = SoulLock::acquire(agent_dir);
    // The lock object lives until the function returns, so it also covers the second read and the
    // rename.
    if (!lock) return std::unexpected("Failed to lock SOUL.md: " + lock.error());

    auto read = core::read_bytes(target, core::AGENT_FILE_READ_LIMIT);
    if (!read) return std::unexpected("Failed to read SOUL.md: " + read.error().message());
    if (!core::is_valid_utf8(*read)) return std::unexpected(std::string("Failed to read SOUL.md: stream did not contain valid UTF-8"));
    // A reference into read, used up to the comparison before the rename, so read must not be
    // reassigned or moved from.
    const std::string& current = *read;

    std::string next;
    if (proposal.soul_patch) {
        auto patched = apply_patch_to_soul(current, *proposal.soul_patch);
        if (!patched) return std::unexpected("Structured patch failed: " + patched.error());
        next = std::move(*patched);
    } else {
        const auto stripped = strip_proposal_meta(proposal.content);
        const auto kept = trim(stripped);
        if (kept.empty())
            return std::unexpected(std::string(
                "GVU proposal contained only meta-discussion (diagnosis / rationale / expected_improvement) — no behavioral changes to apply"));
        // Without a structured patch the text is appended whole under a dated comment. A one-line
        // file without a final newline and a one-line proposal give four lines: old text, blank,
        // comment, new text. All of them count toward the cap below.
        next = current + "\n\n<!-- Evolution update (" + core::utc_date(core::now_utc()) + ") -->\n" + std::string(kept);
    }

    if (trim(next).empty()) return std::unexpected(std::string("Resulting SOUL.md would be empty"));
    // The limits apply to the whole resulting file, not to the proposal, and a result exactly at a
    // limit still passes.
    if (next.size() > SOUL_MAX_BYTES_ABSOLUTE) return std::unexpected(std::string("Resulting SOUL.md exceeds 50KB limit"));
    if (const auto lines = count_soul_lines(next); lines > SOUL_LINE_CAP) {
        log::emit(log::Level::Warn, UPDATER_TARGET, "GVU proposal rejected: SOUL.md line-count cap exceeded",
                  {{"agent", agent}, {"projected_lines", std::to_string(lines)}, {"cap", std::to_string(SOUL_LINE_CAP)}});
        return std::unexpected(fmt::format(
            "Applying this proposal would push SOUL.md to {} lines, exceeding the {}-line cap. Manual review required — SOUL.md may "
            "have accumulated stale evolution increments and need consolidation.",
            lines, SOUL_LINE_CAP));
    }
    if (next.size() > SOUL_BYTE_CAP) {
        log::emit(log::Level::Warn, UPDATER_TARGET, "GVU proposal rejected: SOUL.md byte-size cap exceeded",
                  {{"agent", agent}, {"projected_bytes", std::to_string(next.size())}, {"cap", std::to_string(SOUL_BYTE_CAP)}});
        return std::unexpected(fmt::format(
            "Applying this proposal would push SOUL.md to {} bytes, exceeding the {}-byte cap. Manual review required.", next.size(),
            SOUL_BYTE_CAP));
    }

    namespace si = security;
    // The size of the current text picks the settings, not that of the new one: 1023 bytes takes
    // the first set, 1024 the second.
    const si::AsiConfig config = current.size() < 1024 ? si::AsiConfig{0.2, 0.2, 0.45, 0.15, 0.45, 0.25}
                                                       : si::AsiConfig{0.15, 0.4, 0.3, 0.15, 0.7, 0.5};
    const auto asi = si::compute_asi(current, next, {}, config);
    if (asi.level == si::AsiLevel::Critical) {
        log::emit(log::Level::Warn, UPDATER_TARGET, "GVU proposal rejected: ASI below critical threshold",
                  {{"agent", agent}, {"asi", fmt::format("{:.3}", asi.score)}, {"summary", asi.summary}});
        return std::unexpected(fmt::format("GVU proposal would cause critical identity drift (ASI={:.3f}): {}", asi.score, asi.summary));
    }
    if (asi.level == si::AsiLevel::Warning)
        log::emit(log::Level::Warn, UPDATER_TARGET, "GVU proposal triggers ASI warning — proceeding with caution",
                  {{"agent", agent}, {"asi", fmt::format("{:.3}", asi.score)}, {"summary", asi.summary}});

    SoulVersion version;
    version.version_id = core::uuid_v4();
    version.agent_id = agent;
    version.soul_hash = core::sha256_hex(next);
    version.soul_summary = std::string(core::utf8::first_chars(next, SUMMARY_CHARS));
    version.applied_at = core::now_utc();
    // The fraction of a second is cut: 1.2505 hours are 4501.8 seconds and give 4501. The range
    // check at the top is written as a negated conjunction, so it also refuses NaN, which could
    // not be converted to an integer here.
    version.observation_end =
        version.applied_at + std::chrono::seconds(static_cast<std::int64_t>(std::trunc(observation_hours_ * 3600.0)));
    version.status = VersionStatus::Observing;
    version.pre_metrics = pre_metrics;
    version.proposal_id = proposal.id;
    // Despite its name the field holds the complete previous text, not a diff.
    version.rollback_diff = current;

    // The row's commit and the temp file's sync wait on the disk each; both must be done before
    // the rename, not one before the other.
    std::future<std::expected<void, std::string>> recording;
    // If no thread can be started, the deferred form runs the insert inside get(), after the temp
    // file is written. The task reads version by reference, so version must not change until get()
    // has returned.
    try {
        recording = std::async(std::launch::async, [&] { return store_.record_version(version); });
    } catch (const std::system_error&) {
        recording = std::async(std::launch::deferred, [&] { return store_.record_version(version); });
    }
    auto temp = write_sibling_temp(target, "gvu_tmp", next);
    const auto recorded = recording.get();
    // Does nothing when no temp file was made. Errors are ignored, so a second removal of a file
    // that is already gone does no harm.
    auto drop_temp = [&] {
        std::error_code ignored;
        if (temp) std::filesystem::remove(*temp, ignored);
    };
    if (!recorded) {
        drop_temp();
        return std::unexpected("Failed to record version: " + recorded.error());
    }
    // The row is already committed at this point, so it is marked rolled back instead of staying
    // under observation.
    if (!temp) {
        (void)store_.mark_rolled_back(version.version_id, "temp write failed");
        return std::unexpected("Failed to write temp SOUL.md: " + temp.error());
    }

    // A person may have edited SOUL.md while the run was generating and checking: replacing it
    // now would lose that edit without a trace.
    if (hooks_.before_recheck) hooks_.before_recheck();
    auto again = core::read_bytes(target, core::AGENT_FILE_READ_LIMIT);
    // A file that can no longer be read counts as changed. The comparison is with the text the
    // proposal was built on, not with the new one.
    if (!again || core::sha256_hex(*again) != core::sha256_hex(current)) {
        drop_temp();
        (void)store_.mark_rolled_back(version.version_id, "SOUL.md changed during the run");
        log::emit(log::Level::Warn, UPDATER_TARGET, "SOUL.md changed during the run — proposal not applied", {{"agent", agent}});
        return std::unexpected(std::string("SOUL.md changed during the run"));
    }

    SoulInstall installed;
    if (hooks_.rename) {
        installed.renamed = hooks_.rename(*temp, target);
        // renamed is an error code, so it tests true on failure; the new file is accepted only
        // after the hook has succeeded.
        if (!installed.renamed)
            if (auto accepted = security::accept_soul_change(agent, agent_dir); !accepted)
                installed.accepted = std::unexpected(accepted.error().to_string());
    } else {
        installed = install_soul(*temp, target, agent, next);
    }
    if (installed.renamed) {
        drop_temp();
        (void)store_.mark_rolled_back(version.version_id, "rename failed");
        return std::unexpected("Failed to rename SOUL.md: " + installed.renamed.message());
    }
    // Only a warning: SOUL.md has already been replaced, and returning an error would tell the
    // caller that the change was not applied.
    if (!installed.accepted)
        log::emit(log::Level::Warn, UPDATER_TARGET,
                  fmt::format("Failed to update soul hash after apply: {} — soul_guard will detect drift on next heartbeat",
                              installed.accepted.error()),
                  {{"agent", agent}});

    log::emit(log::Level::Info, UPDATER_TARGET, "SOUL.md updated atomically, observation period started",
              {{"agent", agent}, {"version", version.version_id}, {"observation_end", core::to_rfc3339(version.observation_end)}});
    return version;
}

}  // namespace vellomar::gateway::gvu
