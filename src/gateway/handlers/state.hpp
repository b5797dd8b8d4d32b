// What the method table reads of the state beyond the server's own routes: the agent snapshots,
// the memory pages' engine, the listing of the evolution audit files and the OAuth token store. Whoever builds a state
// (the start at its registry step, a test, a benchmark) fills them once with fill_state before
// the state serves; no handler creates or replaces them, so two first requests at once find the
// same objects.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vellomar::agent {
class AgentRegistry;
}
namespace vellomar::memory {
class SqliteMemoryEngine;
}
namespace vellomar::gateway::server {
struct AppState;
}

namespace vellomar::gateway::handlers {

// <home>/memory.db for the memory pages, opened by the first of them that finds the file:
// looking must not create it.
class MemoryPagesEngine {
public:
    static constexpr std::string_view NAME = "memory engine";

    explicit MemoryPagesEngine(std::filesystem::path path);
    ~MemoryPagesEngine();

    // The engine; none while the file is not there; the error text when it did not open (the
    // next call tries again).
    std::expected<memory::SqliteMemoryEngine*, std::string> get();

private:
    std::filesystem::path path_;
    std::mutex mu_;
    std::shared_ptr<memory::SqliteMemoryEngine> engine_;
};

// Puts each family's record the state lacks, as it stands without a gateway around it: no
// scheduler, stores or bots published yet, a private account rotator per call from config.toml,
// the cost records of <home>/cost_telemetry.db once the file is there. The assembly calls it
// when it makes the state and then fills in what the gateway has. `app.home` must be set first.
void put_family_records(server::AppState& app);

// Sets the dispatch entry, the records put_family_records makes, the agent snapshots over
// <home>/agents (from `scanned`, else from an empty registry that the first rescan fills), the
// memory pages' engine, the audit listing and the MCP OAuth token store (which the OAuth
// callback route shares). `app.home` must be set first.
void fill_state(server::AppState& app, std::shared_ptr<const agent::AgentRegistry> scanned = nullptr);

// A member fill_state sets. A state built without it is a fault of its builder: the request
// fails (the method table answers an internal error) rather than one handler making it.
[[noreturn]] void unfilled(std::string_view member);
template <class T>
T& filled(const std::shared_ptr<T>& member, std::string_view name) {
    if (!member) unfilled(name);
    return *member;
}

}  // namespace vellomar::gateway::handlers
