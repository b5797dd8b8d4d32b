#include "gateway/chat/screenshot_audit.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace vellomar::gateway::screenshot_audit {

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
    return entry;
}

BrowserAuditLog::BrowserAuditLog(const std::filesystem::path& home) : dir_(home / "audit" / "browser") {}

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

}  // namespace vellomar::gateway::screenshot_audit
