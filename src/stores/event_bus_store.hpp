// `events.db`: the small bus by which other processes (the MCP tools) tell the gateway that the
// board changed. Writers append rows; the gateway's poller reads those above the last id seen.
#pragma once

#include "core/async.hpp"
#include "stores/task_store.hpp"

namespace vellomar::stores {

struct EventRow {
    std::int64_t id = 0;
    std::string event;
    std::string payload;
    std::string ts;
};

class EventBusStore {
public:
    static BoardResult<std::shared_ptr<EventBusStore>> open(const std::filesystem::path& home);
    ~EventBusStore();
    EventBusStore(const EventBusStore&) = delete;
    EventBusStore& operator=(const EventBusStore&) = delete;

    BoardResult<void> append(std::string_view event, std::string_view payload);
    // Rows with an id above `last_id`, ascending, at most `limit`.
    BoardResult<std::vector<EventRow>> fetch_since(std::int64_t last_id, std::int64_t limit);
    // The largest id present, 0 for an empty table.
    BoardResult<std::int64_t> max_id();
    // Deletes rows whose `ts` is strictly before the cut-off; the number deleted.
    BoardResult<std::int64_t> prune_before(std::string_view cutoff);

private:
    explicit EventBusStore(std::unique_ptr<core::SqliteStore> store);
    std::unique_ptr<core::SqliteStore> store_;
};

// Rung by every append in this process, so the gateway's poller, which otherwise waits long
// between passes over a quiet table, reads a row written here at once.
const core::Doorbell& event_bus_doorbell();

// Appends one event for the gateway; a failure is logged, never returned, so the change that
// caused it stands.
void append_bus_event(const std::filesystem::path& home, std::string_view event, const nlohmann::json& payload);

}  // namespace vellomar::stores
