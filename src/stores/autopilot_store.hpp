// `autopilot.db`: the operator's automation rules and the history of their firings. The
// dashboard edits rules, the gateway's engine reads them for every event, and the MCP server
// lists them, each through its own connection to the one file.
#pragma once

#include "stores/task_store.hpp"

namespace vellomar::stores {

struct AutopilotRuleRow {
    std::string id;
    std::string name;
    bool enabled = true;
    std::string trigger_event;
    std::string conditions = "{}";
    std::string action = "{}";
    std::string created_at;
    std::optional<std::string> last_triggered_at;
    std::int64_t trigger_count = 0;
};

struct AutopilotHistoryRow {
    std::string id;
    std::string rule_id;
    std::string rule_name;
    std::string triggered_at;
    std::string result;
    std::optional<std::string> details;
};

// The members of a rule that an edit sets; those left empty keep their stored value.
struct AutopilotRuleChanges {
    std::optional<std::string> name;
    std::optional<bool> enabled;
    std::optional<std::string> trigger_event;
    std::optional<std::string> conditions;  // compact JSON text
    std::optional<std::string> action;      // compact JSON text

    bool empty() const { return !name && !enabled && !trigger_event && !conditions && !action; }
};

class AutopilotStore {
public:
    static BoardResult<std::shared_ptr<AutopilotStore>> open(const std::filesystem::path& home);
    ~AutopilotStore();
    AutopilotStore(const AutopilotStore&) = delete;
    AutopilotStore& operator=(const AutopilotStore&) = delete;

    // Every rule, enabled or not, oldest `created_at` first.
    BoardResult<std::vector<AutopilotRuleRow>> list_rules();
    BoardResult<void> insert_rule(const AutopilotRuleRow& rule);
    // Sets the given members and reads the rule back in one transaction, so the answer is the
    // rule as this edit left it; none when no rule has the id. "update rule: {}", "get rule: {}".
    BoardResult<std::optional<AutopilotRuleRow>> update_rule(std::string_view id, const AutopilotRuleChanges& changes);
    // Deletes the rule and every history row of its id together; false when no rule had the id
    // (its history rows go all the same). "remove rule: {}".
    BoardResult<bool> remove_rule(std::string_view id);
    // The history row and its rule's counter and last firing move together or not at all.
    BoardResult<void> append_history(const AutopilotHistoryRow& row);
    // Newest first; all rules when `rule_id` is none.
    BoardResult<std::vector<AutopilotHistoryRow>> list_history(const std::optional<std::string>& rule_id,
                                                               std::int64_t limit);

private:
    explicit AutopilotStore(std::unique_ptr<core::SqliteStore> store);
    std::unique_ptr<core::SqliteStore> store_;
};

}  // namespace vellomar::stores
