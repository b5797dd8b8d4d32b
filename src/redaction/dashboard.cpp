/*
 * Gathers the state of a RedactionManager into plain response structs and turns those into JSON.
 * The handlers read the vault, the configuration, the audit file and the override flag; the
 * to_json overloads touch only the struct they are given. nlohmann::json finds these overloads by
 * argument type when a response is converted. The audit entries stay text between the two steps,
 * and the handler's syntax check is what lets the conversion parse them again.
 */
#include "redaction/dashboard.hpp"

#include "core/fs.hpp"
#include "redaction/audit.hpp"
#include "redaction/manager.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vellomar::redaction {

namespace {

constexpr std::uint64_t MAX_AUDIT_LIMIT = 500;

}  // namespace

std::expected<StatsResponse, RedactionError> handle_stats(redaction::RedactionManager& manager) {
    auto stats = manager.vault()->stats();
    if (!stats) return std::unexpected(std::move(stats.error()));
    // The values are matched to the struct by position, so this order must follow the member order
    // of StatsResponse.
    return StatsResponse{std::move(*stats), manager.rule_count(), manager.config().enabled,
                         manager.config().vault_ttl_hours};
}

std::expected<RecentAuditResponse, RedactionError> handle_recent_audit(const redaction::RedactionManager& manager,
                                                                       std::uint64_t limit) {
    RecentAuditResponse out;
    const auto& path = manager.paths().audit_log;
    std::error_code ec;
    // No audit path, or no file yet, is an empty list and not an error. Only the current file is
    // read, so shortly after a rotation fewer entries than asked for may come back.
    if (!path || !std::filesystem::exists(*path, ec)) return out;
    // The current file is at most the rotation threshold plus one line.
    auto text = core::read_file(*path, 2 * redaction::JsonlAuditSink::DEFAULT_MAX_BYTES);
    if (!text) return std::unexpected(RedactionError::io(text.error().detail()));
    // A limit of 0 becomes 1 and 9999 becomes 500.
    limit = std::clamp<std::uint64_t>(limit, 1, MAX_AUDIT_LIMIT);

    std::string_view rest = *text;
    // Without this the first step backwards would find an empty line behind the last newline and
    // spend one of the limit on it.
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    // Walks from the end, which gives newest first: "A\nB\nC\n" with limit 2 yields C, then B. The
    // first line of the file has no newline before it and leaves rest empty, which ends the loop.
    for (std::uint64_t taken = 0; taken < limit && !rest.empty(); ++taken) {
        const auto nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A line the sink is still appending, or any other damage, is dropped but still counted.
        if (nlohmann::json::accept(line)) out.entries.emplace_back(line);
    }
    return out;
}

PolicyStatusResponse handle_policy_status(const redaction::RedactionManager& manager) {
    const auto& c = manager.config();
    return PolicyStatusResponse{c.enabled, c.vault_ttl_hours, c.purge_after_expire_days, manager.rule_count(),
                                redaction::ForceOverrideFlag(manager.paths().override_flag).active()};
}

// A failure to get the banner or the record fails the whole answer, even though active is already
// known.
std::expected<OverrideStatusResponse, RedactionError> handle_override_status(const redaction::RedactionManager& manager) {
    const redaction::ForceOverrideFlag flag(manager.paths().override_flag);
    OverrideStatusResponse out;
    out.active = flag.active();
    auto banner = redaction::override_banner(flag);
    if (!banner) return std::unexpected(std::move(banner.error()));
    out.banner = std::move(*banner);
    auto record = flag.read();
    if (!record) return std::unexpected(std::move(record.error()));
    out.record = std::move(*record);
    return out;
}

void to_json(nlohmann::json& out, const StatsResponse& r) {
    // Starts as an array so that an empty vault gives [] and not null. Each element is a two-item
    // array of category and count, not an object.
    nlohmann::json by_category = nlohmann::json::array();
    for (const auto& [category, count] : r.vault.by_category) by_category.push_back({category, count});
    out = {{"config_enabled", r.config_enabled},
           {"rule_count", r.rule_count},
           {"vault",
            {{"active", r.vault.active}, {"by_category", by_category}, {"expired", r.vault.expired}, {"total", r.vault.total}}},
           {"vault_ttl_hours", r.vault_ttl_hours}};
}

void to_json(nlohmann::json& out, const RecentAuditResponse& r) {
    nlohmann::json entries = nlohmann::json::array();
    // parse throws on invalid text, so entries must hold only lines that have passed accept, as
    // handle_recent_audit ensures.
    for (const auto& line : r.entries) entries.push_back(nlohmann::json::parse(line));
    out = {{"entries", std::move(entries)}};
}

void to_json(nlohmann::json& out, const PolicyStatusResponse& r) {
    out = {{"config_enabled", r.config_enabled},
           {"override_active", r.override_active},
           {"purge_after_expire_days", r.purge_after_expire_days},
           {"rule_count", r.rule_count},
           {"vault_ttl_hours", r.vault_ttl_hours}};
}

void to_json(nlohmann::json& out, const OverrideStatusResponse& r) {
    // All three keys are sent even when nothing is set; an absent banner or record is null.
    nlohmann::json record = nullptr;
    if (r.record)
        record = {{"channels", r.record->channels},
                  {"operator", r.record->operator_name},
                  {"reason", r.record->reason},
                  {"started_at", r.record->started_at}};
    out = {{"active", r.active},
           {"banner", r.banner ? nlohmann::json(*r.banner) : nlohmann::json(nullptr)},
           {"record", std::move(record)}};
}

}  // namespace vellomar::redaction
