// CronStore: the scheduled agent tasks of the installation in `<home>/cron_tasks.db`. The
// gateway's scheduler, the dashboard and the MCP server (a process of its own) share the file.
// Operations block; callers on I/O threads run them through core::on_blocking_pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {
class SqliteStore;
}

namespace vellomar::stores {

// Failures are the operation's prefix and the database's text.
template <class T>
using CronResult = std::expected<T, std::string>;

struct CronTaskRow {
    std::string id;
    std::string name;
    std::string agent_id;
    std::string cron;
    std::string task;
    bool enabled = true;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_run_at;
    std::optional<std::string> last_status;
    std::optional<std::string> last_error;
    std::int64_t run_count = 0;
    std::int64_t failure_count = 0;
    std::optional<std::string> notify_channel;
    std::optional<std::string> notify_chat_id;
    std::optional<std::string> notify_thread_id;
    std::optional<std::string> cron_timezone;

    // Enabled, created and updated now, never run.
    static CronTaskRow make(std::string id, std::string name, std::string agent_id, std::string cron, std::string task);
};

// The form the cron parser reads: "0 " ahead of an expression of exactly five fields (a seconds
// field of 0), any other expression unchanged. Stored expressions keep the user's own form.
std::string normalise_cron(std::string_view expression);
// The parser's error for the normalised expression, or nothing when it is accepted.
std::optional<std::string> check_cron(std::string_view expression);

struct CronOutput {
    std::string output;
    std::string finished_at;
};

class CronStore {
public:
    static CronResult<std::shared_ptr<CronStore>> open(const std::filesystem::path& home);
    ~CronStore();

    const std::filesystem::path& db_path() const { return db_path_; }

    CronResult<std::optional<CronTaskRow>> get(std::string_view id);
    CronResult<std::optional<CronTaskRow>> get_by_name(std::string_view name);
    // Oldest first.
    CronResult<std::vector<CronTaskRow>> list_enabled();
    CronResult<std::vector<CronTaskRow>> list_all();
    CronResult<void> insert(const CronTaskRow& row);
    // Inserts the row unless a task already has its name, the look-up and the insert in one
    // transaction, so two adds of one name never both land; false when the name is taken.
    // A failure says which step failed ("get_by_name: {}" or "insert cron task: {}").
    struct InsertFailure {
        enum class Step { Lookup, Insert } step;
        std::string text;
    };
    std::expected<bool, InsertFailure> insert_unique_name(const CronTaskRow& row);
    // Name, agent, schedule, prompt and the enabled flag; true when a row changed.
    CronResult<bool> update_fields(const CronTaskRow& row);
    CronResult<void> update_notify(std::string_view id, const std::optional<std::string>& channel,
                                   const std::optional<std::string>& chat_id,
                                   const std::optional<std::string>& thread_id);
    CronResult<void> update_cron_timezone(std::string_view id, const std::optional<std::string>& zone);
    CronResult<bool> set_enabled(std::string_view id, bool enabled);
    CronResult<bool> set_enabled_by_name(std::string_view name, bool enabled);
    CronResult<bool> remove(std::string_view id);
    // How many rows of that name went.
    CronResult<std::size_t> remove_by_name(std::string_view name);
    // One finished run in one transaction: its end time, status and error, the counters, and
    // what it answered (or the error it failed with), kept to MAX_OUTPUT_CHARS so the dashboard
    // can show it.
    static constexpr std::size_t MAX_OUTPUT_CHARS = 20'000;
    CronResult<void> record_run(std::string_view id, bool success, const std::optional<std::string>& error,
                                std::string_view output);
    // The last run's output; none before the first run.
    CronResult<std::optional<CronOutput>> last_output(std::string_view id);
    // Moves the tasks of an older `cron_tasks.jsonl` into the database once, then archives the
    // file as `cron_tasks.jsonl.migrated`; returns how many rows were added.
    CronResult<std::size_t> migrate_from_jsonl(const std::filesystem::path& home);

    struct Key {};
    CronStore(Key, std::filesystem::path path, std::unique_ptr<core::SqliteStore> store);

private:
    std::filesystem::path db_path_;
    std::unique_ptr<core::SqliteStore> store_;
};

}  // namespace vellomar::stores
