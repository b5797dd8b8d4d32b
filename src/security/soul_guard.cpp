#include "security/soul_guard.hpp"

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/stat.h>

namespace vellomar::security {

namespace {

constexpr std::string_view SOUL_GUARD_TARGET = "vellomar_security::soul_guard";
constexpr std::string_view SOUL_FILE = "SOUL.md";
constexpr std::string_view LEGACY_HASH_FILE = ".soul_hash";
constexpr std::string_view HISTORY_DIR = ".soul_history";
// Far above any SOUL.md a person writes; a larger file is not hashed.
constexpr std::size_t SOUL_READ_LIMIT = std::size_t{64} << 20;

namespace fs = std::filesystem;

std::optional<std::string> read_soul(const fs::path& agent_dir) {
    auto bytes = core::read_bytes(agent_dir / SOUL_FILE, SOUL_READ_LIMIT);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool is_fingerprint(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The mode of an existing file, so a rewrite keeps what a person set; `fallback` for a new one.
unsigned mode_of(const fs::path& path, unsigned fallback) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : fallback;
}

std::string history_stamp() {
    const auto now = core::now_utc();
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
    const auto days = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss hms{secs - days};
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{:03}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), millis);
}

// The kept versions, oldest first (their names sort in time order).
core::Result<std::vector<fs::path>> history_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return core::fail(core::io_error("cannot list", dir, ec.value()));
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".md") out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The accepted version the stored fingerprint stands for: the newest kept copy with that
// fingerprint, else the newest copy. Drift is measured from the last accepted text, not from
// the oldest one still kept.
std::optional<std::string> accepted_text(const fs::path& agent_dir, std::string_view stored) {
    auto kept = history_files(agent_dir / HISTORY_DIR);
    if (!kept || kept->empty()) return std::nullopt;
    std::optional<std::string> newest;
    for (auto it = kept->rbegin(); it != kept->rend(); ++it) {
        auto bytes = core::read_bytes(*it, SOUL_READ_LIMIT);
        if (!bytes || !core::is_valid_utf8(*bytes)) continue;
        if (core::sha256_hex(*bytes) == stored) return std::move(*bytes);
        if (!newest) newest = std::move(*bytes);
    }
    return newest;
}

}  // namespace

core::Result<void> keep_soul_version(const fs::path& agent_dir, std::string_view bytes) {
    const auto dir = agent_dir / HISTORY_DIR;
    if (auto r = core::create_dirs(dir); !r) return r;
    const auto file = dir / fmt::format("SOUL_{}.md", history_stamp());
    const core::AtomicWriteOptions options{.mode = mode_of(agent_dir / SOUL_FILE, 0644)};
    if (auto r = core::atomic_write(file, bytes, options); !r) return r;
    auto kept = history_files(dir);
    if (!kept) return core::fail(std::move(kept.error()));
    for (std::size_t i = 0; i + SOUL_HISTORY_KEEP < kept->size(); ++i) {
        std::error_code ec;
        fs::remove((*kept)[i], ec);
        if (ec) return core::fail(core::io_error("cannot remove", (*kept)[i], ec.value()));
    }
    log::emit(log::Level::Info, SOUL_GUARD_TARGET, "SOUL.md version saved", {{"backup", file.string()}});
    return {};
}

fs::path hash_path(const fs::path& agent_dir) {
    // "agents/x" has the (empty) grandparent of a relative path; "x" and "/x" have none.
    const auto parent = agent_dir.parent_path();
    const bool has_grandparent = !parent.empty() && parent != parent.root_path();
    const fs::path dir = has_grandparent ? parent.parent_path() / "soul_hashes" : agent_dir / ".soul_hashes";
    (void)core::create_dirs(dir, 0700);
    return dir / fmt::format("{}.hash", agent_dir.filename().string());
}

std::optional<std::string> fingerprint_soul(const fs::path& agent_dir) {
    auto bytes = read_soul(agent_dir);
    if (!bytes) return std::nullopt;
    return core::sha256_hex(*bytes);
}

core::Result<void> store_hash(const fs::path& agent_dir, std::string_view fingerprint) {
    const auto path = hash_path(agent_dir);
    // Temp file and rename: a crash leaves the old fingerprint or the new one, never an empty
    // file that the next check would take for a first run.
    // Owner-only, as every file under the home; a narrower mode set by hand is kept.
    const core::AtomicWriteOptions options{.mode = mode_of(path, 0600) & 0600u};
    if (auto r = core::atomic_write(path, fingerprint, options); !r) return r;
    std::error_code ec;
    fs::remove(agent_dir / LEGACY_HASH_FILE, ec);
    return {};
}

StoredHash read_stored_hash(const fs::path& agent_dir) {
    for (const auto& path : {hash_path(agent_dir), agent_dir / LEGACY_HASH_FILE}) {
        auto bytes = core::read_bytes(path, 4096);
        if (!bytes) {
            if (bytes.error().kind == core::ReadError::Kind::System && bytes.error().code.value() == ENOENT) continue;
            return {StoredHash::State::Corrupt, {}};
        }
        auto text = std::string(core::utf8::trim(*bytes));
        if (!is_fingerprint(text)) return {StoredHash::State::Corrupt, std::move(text)};
        return {StoredHash::State::Valid, std::move(text)};
    }
    return {};
}

core::Result<void> accept_soul_change(std::string_view agent_id, const fs::path& agent_dir) {
    auto bytes = read_soul(agent_dir);
    if (!bytes) return {};
    const auto fingerprint = core::sha256_hex(*bytes);
    if (auto r = keep_soul_version(agent_dir, *bytes); !r) return r;
    if (auto r = store_hash(agent_dir, fingerprint); !r) return r;
    log::emit(log::Level::Info, SOUL_GUARD_TARGET, "SOUL.md change accepted, hash updated",
              {{"agent", std::string(agent_id)}, {"hash", fingerprint}});
    return {};
}

SoulCheckResult check_soul_integrity(std::string_view agent_id, const fs::path& agent_dir) {
    SoulCheckResult r;
    r.agent_id = std::string(agent_id);
    auto read = core::read_bytes(agent_dir / SOUL_FILE, SOUL_READ_LIMIT);
    if (!read) {
        // Only a path with nothing at it and no fingerprint kept is an agent without a SOUL.md.
        // Anything else there that cannot be read (a folder, a file past the limit, a link that
        // leads nowhere) cannot be verified, and a SOUL.md removed after it was accepted has
        // changed: both fail, and nothing is stored.
        struct stat st {};
        const bool nothing_there = ::lstat((agent_dir / SOUL_FILE).c_str(), &st) != 0 && errno == ENOENT;
        const auto stored = read_stored_hash(agent_dir);
        if (nothing_there && stored.state == StoredHash::State::Missing) {
            r.message = "No SOUL.md file (optional)";
            return r;
        }
        r.intact = false;
        r.expected_hash = stored.value;
        const std::string expected = stored.state == StoredHash::State::Missing ? std::string("none stored") : stored.value;
        r.message = nothing_there ? fmt::format("SOUL.md is missing but its fingerprint is stored! Expected hash: {}", expected)
                                  : fmt::format("SOUL.md cannot be read ({}), cannot verify! Expected hash: {}",
                                                read.error().message(), expected);
        log::emit(log::Level::Warn, SOUL_GUARD_TARGET, "SOUL.md cannot be verified", {{"agent", r.agent_id}, {"reason", r.message}});
        return r;
    }
    std::optional<std::string> bytes = std::move(*read);
    r.current_hash = core::sha256_hex(*bytes);
    const bool is_text = core::is_valid_utf8(*bytes);
    if (is_text) {
        r.scan = security::scan_soul(*bytes);
        if (!r.scan->clean) {
            log::emit(log::Level::Warn, SOUL_GUARD_TARGET, "SOUL.md content scan detected issues",
                      {{"agent", r.agent_id},
                       {"threat_score", std::to_string(r.scan->threat_score)},
                       {"findings", std::to_string(r.scan->findings.size())}});
        }
    }

    const auto stored = read_stored_hash(agent_dir);
    if (stored.state == StoredHash::State::Missing) {
        if (auto w = store_hash(agent_dir, r.current_hash); !w) {
            log::emit(log::Level::Warn, SOUL_GUARD_TARGET,
                      fmt::format("Failed to store initial SOUL hash: {}", w.error().to_string()),
                      {{"agent", r.agent_id}});
        } else {
            log::emit(log::Level::Info, SOUL_GUARD_TARGET, "SOUL.md fingerprint initialized",
                      {{"agent", r.agent_id}, {"hash", r.current_hash}});
        }
        r.expected_hash = r.current_hash;
        r.message = "SOUL.md fingerprint initialized (first run)";
        return r;
    }
    r.expected_hash = stored.value;
    if (stored.state == StoredHash::State::Corrupt) {
        // Re-baselining here would bless whatever SOUL.md holds now; only an accepted change may.
        log::emit(log::Level::Warn, SOUL_GUARD_TARGET, "SOUL.md hash file is unreadable or corrupt",
                  {{"agent", r.agent_id}, {"current", r.current_hash}});
        r.intact = false;
        r.message = fmt::format("SOUL.md hash file is unreadable or corrupt, cannot verify! Got: {}", r.current_hash);
        return r;
    }
    if (stored.value == r.current_hash) {
        r.message = "SOUL.md integrity verified";
        return r;
    }

    log::emit(log::Level::Warn, SOUL_GUARD_TARGET, "SOUL.md drift detected!",
              {{"agent", r.agent_id}, {"expected", stored.value}, {"current", r.current_hash}});
    if (is_text) {
        if (auto baseline = accepted_text(agent_dir, stored.value)) {
            r.asi = security::compute_asi(*baseline, *bytes, {}, security::SOUL_GUARD_ASI_CONFIG);
        }
    }
    std::string asi_part;
    if (r.asi) asi_part = fmt::format(" (ASI={:.3f} [{}])", r.asi->score, security::as_str(r.asi->level));
    r.message = fmt::format("SOUL.md content changed! Expected hash: {}, got: {}{}", stored.value, r.current_hash, asi_part);
    r.intact = false;
    return r;
}

}  // namespace vellomar::security
