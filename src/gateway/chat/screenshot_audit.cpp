#include "gateway/chat/screenshot_audit.hpp"

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace vellomar::gateway::chat {

namespace {

constexpr std::string_view SCREENSHOT_AUDIT_TARGET = "vellomar_gateway::screenshot_audit";

std::expected<std::string, std::string> required_text(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!it->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", name));
    return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", name));
    return std::optional<std::string>(it->get<std::string>());
}

AuditError io_error(std::string cause) { return AuditError{AuditError::Kind::Io, std::move(cause)}; }

std::string errno_text(std::string_view what, const std::filesystem::path& path) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// Each missing folder from the top down is made 0700; an existing one is left as it is.
std::expected<void, AuditError> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path at;
    for (const auto& part : dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(errno_text("cannot create", at)));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(io_error("not a directory: " + dir.string()));
    return {};
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The last line of the file with text in it, as stored, without its line end. Reading stops at
// the first line that is not UTF-8; what was found before it counts.
std::optional<std::string> last_text_line(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::optional<std::string> last;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!core::is_valid_utf8(line)) break;
        if (!core::utf8::trim(line).empty()) last = std::move(line);
    }
    return last;
}

bool write_all(int fd, std::string_view bytes) {
    // One write for the whole line: O_APPEND puts it at the end in one piece.
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string AuditError::to_string() const {
    return fmt::format("{}: {}", kind == Kind::Io ? "audit I/O error" : "audit parse error", cause);
}

std::expected<AuditEntry, std::string> parse_entry(std::string_view line) {
    // nlohmann keeps the last of two equal keys; an entry saying two things is not trusted.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) open_objects.emplace_back();
        else if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
        else if (event == Event::key && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    auto doc = nlohmann::json::parse(line, watch, false);
    if (doc.is_discarded()) return std::unexpected("not valid JSON");
    if (repeated) return std::unexpected("a member is given twice");
    if (!doc.is_object()) return std::unexpected("not a JSON object");
    if (!doc.contains("details")) return std::unexpected("missing field `details`");

    AuditEntry entry;
    auto timestamp = required_text(doc, "timestamp");
    if (!timestamp) return std::unexpected(timestamp.error());
    auto when = core::parse_rfc3339(*timestamp);
    if (!when) return std::unexpected("field `timestamp` is not an RFC 3339 time");
    entry.timestamp = *when;
    for (auto [name, out] : {std::pair{"agent_id", &entry.agent_id}, {"tier", &entry.tier}, {"action", &entry.action}}) {
        auto text = required_text(doc, name);
        if (!text) return std::unexpected(text.error());
        *out = std::move(*text);
    }
    for (auto [name, out] : {std::pair{"url", &entry.url}, {"domain", &entry.domain}}) {
        auto text = optional_text(doc, name);
        if (!text) return std::unexpected(text.error());
        *out = std::move(*text);
    }
    auto shot = optional_text(doc, "screenshot_path");
    if (!shot) return std::unexpected(shot.error());
    if (*shot) entry.screenshot_path = std::filesystem::path(**shot);
    entry.details = doc["details"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return entry;
}

BrowserAuditLog::BrowserAuditLog(const std::filesystem::path& home) : dir_(home / "audit" / "browser") {}

std::expected<void, AuditError> BrowserAuditLog::log_action(const AuditEntry& entry) const {
    if (auto made = make_private_dirs(dir_); !made) return std::unexpected(made.error());

    auto details = nlohmann::json::parse(entry.details, nullptr, false);
    if (details.is_discarded()) return std::unexpected(AuditError{AuditError::Kind::Json, "details are not valid JSON"});
    const auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json shot = nullptr;
    if (entry.screenshot_path) {
        const auto text = entry.screenshot_path->string();
        if (!core::is_valid_utf8(text))
            return std::unexpected(AuditError{AuditError::Kind::Json, "path contains invalid UTF-8 characters"});
        shot = text;
    }
    // nlohmann's object keeps its members in byte order of the keys, "_prev_hash" first.
    nlohmann::json line = {{"action", entry.action},
                           {"agent_id", entry.agent_id},
                           {"details", std::move(details)},
                           {"domain", optional(entry.domain)},
                           {"screenshot_path", std::move(shot)},
                           {"tier", entry.tier},
                           {"timestamp", core::to_rfc3339(entry.timestamp, core::SecondsFormat::AutoSi, true)},
                           {"url", optional(entry.url)}};

    const auto path = dir_ / "audit.jsonl";
    const auto lock_path = dir_ / "audit.jsonl.lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return std::unexpected(io_error(errno_text("cannot open", lock_path)));
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return std::unexpected(io_error(errno_text("cannot lock", lock_path)));

    const auto previous = last_text_line(path);
    line["_prev_hash"] = previous ? core::sha256_hex(*previous) : std::string(64, '0');
    std::string text;
    try {
        text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(AuditError{AuditError::Kind::Json, e.what()});
    }
    text += '\n';
    Fd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(io_error(errno_text("cannot open", path)));
    if (!write_all(out.get(), text)) return std::unexpected(io_error(errno_text("cannot write", path)));
    log::emit(log::Level::Info, SCREENSHOT_AUDIT_TARGET, "browser audit logged",
              {{"agent_id", entry.agent_id}, {"tier", entry.tier}, {"action", entry.action}});
    return {};
}

std::expected<std::filesystem::path, AuditError> BrowserAuditLog::save_screenshot(std::string_view agent_id,
                                                                                  std::string_view png) const {
    std::string folder;
    for (char c : agent_id) folder += (c == '.' || c == '/' || c == '\\' || c == '\0') ? '_' : c;
    const auto agent_dir = dir_ / "screenshots" / folder;
    if (auto made = make_private_dirs(agent_dir); !made) return std::unexpected(made.error());

    // 2025-06-01T08:15:30.123Z -> 20250601T081530.123Z
    auto stamp = core::to_rfc3339(core::now_utc(), core::SecondsFormat::Millis, true);
    std::erase(stamp, '-');
    std::erase(stamp, ':');
    const auto path = agent_dir / (stamp + ".png");
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return std::unexpected(io_error(errno_text("cannot open", path)));
    if (!write_all(out.get(), png)) return std::unexpected(io_error(errno_text("cannot write", path)));
    log::emit(log::Level::Info, SCREENSHOT_AUDIT_TARGET, "screenshot saved", {{"agent_id", std::string(agent_id)}, {"path", path.string()}});
    return path;
}

std::expected<std::vector<AuditEntry>, AuditError> BrowserAuditLog::read_all_entries() const {
    const auto path = dir_ / "audit.jsonl";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return std::unexpected(AuditError{AuditError::Kind::Io, ec.message()});
        return std::vector<AuditEntry>{};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(AuditError{AuditError::Kind::Io, "cannot open " + path.string()});
    std::vector<AuditEntry> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!core::is_valid_utf8(line))
            return std::unexpected(AuditError{AuditError::Kind::Io, "stream did not contain valid UTF-8"});
        if (core::utf8::trim(line).empty()) continue;
        auto entry = parse_entry(line);
        if (!entry) {
            log::emit(log::Level::Warn, SCREENSHOT_AUDIT_TARGET, "skipping malformed audit line", {{"error", entry.error()}});
            continue;
        }
        out.push_back(std::move(*entry));
    }
    if (in.bad()) return std::unexpected(AuditError{AuditError::Kind::Io, "read failed: " + path.string()});
    return out;
}

std::expected<std::vector<AuditEntry>, AuditError> BrowserAuditLog::entries_for_agent(std::string_view agent_id,
                                                                                     std::size_t limit) const {
    auto all = read_all_entries();
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<AuditEntry> mine;
    for (auto& e : *all)
        if (e.agent_id == agent_id) mine.push_back(std::move(e));
    if (mine.size() > limit) mine.erase(mine.begin(), mine.end() - static_cast<std::ptrdiff_t>(limit));
    return mine;
}

}  // namespace vellomar::gateway::chat
