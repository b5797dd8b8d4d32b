// `autopilot.db`: the operator's automation rules and the history of their firings. The
// dashboard edits rules, the gateway's engine reads them for every event, and the MCP server
// lists them, each through its own connection to the one file.
#pragma once

#include "gateway/board/task_store.hpp"

namespace vellomar::board {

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

class AutopilotStore {
public:
    static BoardResult<std::shared_ptr<AutopilotStore>> open(const std::filesystem::path& home);
    ~AutopilotStore();
    AutopilotStore(const AutopilotStore&) = delete;
    AutopilotStore& operator=(const AutopilotStore&) = delete;

    // Every rule, enabled or not, oldest `created_at` first.
    BoardResult<std::vector<AutopilotRuleRow>> list_rules();
    BoardResult<void> insert_rule(const AutopilotRuleRow& rule);
    // The history row and its rule's counter and last firing move together or not at all.
    BoardResult<void> append_history(const AutopilotHistoryRow& row);
    // Newest first; all rules when `rule_id` is none.
    BoardResult<std::vector<AutopilotHistoryRow>> list_history(const std::optional<std::string>& rule_id,
                                                               std::int64_t limit);

private:
    explicit AutopilotStore(std::unique_ptr<core::SqliteStore> store);
    std::unique_ptr<core::SqliteStore> store_;
};

}  // namespace vellomar::board
