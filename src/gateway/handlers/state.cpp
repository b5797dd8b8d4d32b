/*
 * Builds the objects that the method handlers look up in the application state, and defines how
 * the memory pages reach their database. fill_state sets the two dispatch entries, has
 * put_family_records add a record for each family that lacks one, then stores three further
 * records and the token store. The memory engine comes later than its holder: the first get that
 * finds the file opens it under a mutex, and later calls share it. Paths come from app.home, so it
 * has to be set before either fill function runs.
 */
#include "gateway/handlers/state.hpp"

#include "gateway/handlers/accounts_deps.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/agents_deps.hpp"
#include "gateway/handlers/analytics_deps.hpp"
#include "gateway/handlers/board_deps.hpp"
#include "gateway/handlers/channel_edits_deps.hpp"
#include "gateway/handlers/cron_deps.hpp"
#include "gateway/handlers/delegate_deps.hpp"
#include "gateway/handlers/heartbeat_deps.hpp"
#include "gateway/handlers/redaction_deps.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/handlers/system_deps.hpp"
#include "gateway/handlers/wiki_deps.hpp"
#include "gateway/server/app_state.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace vellomar::gateway::handlers {

MemoryPagesEngine::MemoryPagesEngine(std::filesystem::path path) : path_(std::move(path)) {}

MemoryPagesEngine::~MemoryPagesEngine() = default;

// The lock spans the check, the open and the store, so calls arriving together cannot open the
// file twice. The pointer stays owned by this object: callers must not delete it or keep it beyond
// the holder's life.
std::expected<memory::SqliteMemoryEngine*, std::string> MemoryPagesEngine::get() {
    std::lock_guard lock(mu_);
    if (engine_) return engine_.get();
    std::error_code ec;
    // symlink_status does not follow a link, so a link whose target is gone counts as present and
    // goes on to open. With the error code passed, a path that cannot be examined yields nullptr
    // instead of an exception.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return nullptr;
    auto opened = memory::SqliteMemoryEngine::open(path_);
    if (!opened) return std::unexpected(fmt::format("Failed to open memory db: {}", opened.error().to_string()));
    engine_ = std::move(*opened);
    return engine_.get();
}

namespace {

template <class R>
void put_missing(server::FamilyRecords& records, std::shared_ptr<R> (*make)(const std::filesystem::path&),
                 const std::filesystem::path& home) {
    // A record already in place is kept and its maker is not even called, so a caller may put its
    // own record first.
    if (!records.find<R>()) records.put(make(home));
}

template <class R>
std::shared_ptr<R> empty_record(const std::filesystem::path&) {
    return std::make_shared<R>();
}

std::shared_ptr<AnalyticsDeps> cost_records_file(const std::filesystem::path& home) { return AnalyticsDeps::found_in(home); }

}  // namespace

void put_family_records(server::AppState& app) {
    auto& r = app.families;
    put_missing(r, empty_record<AccountsDeps>, app.home);
    put_missing(r, empty_record<AgentsDeps>, app.home);
    put_missing(r, cost_records_file, app.home);
    put_missing(r, empty_record<BoardDeps>, app.home);
    put_missing(r, empty_record<ChannelEditsDeps>, app.home);
    put_missing(r, empty_record<CronDeps>, app.home);
    put_missing(r, empty_record<DelegateDeps>, app.home);
    put_missing(r, empty_record<HeartbeatDeps>, app.home);
    put_missing(r, empty_record<RedactionDeps>, app.home);
    put_missing(r, empty_record<SystemDeps>, app.home);
    put_missing(r, empty_record<WikiDeps>, app.home);
}

void fill_state(server::AppState& app, std::shared_ptr<const agent::AgentRegistry> scanned) {
    app.dispatch = dispatch;
    app.dispatch_now = dispatch_now;
    put_family_records(app);
    // Unlike the family records, these are put without looking for an existing one.
    app.families.put(std::make_shared<AgentSnapshots>(app.home / "agents", std::move(scanned)));
    app.families.put(std::make_shared<MemoryPagesEngine>(app.home / "memory.db"));
    app.families.put(std::make_shared<handlers::EventLogListing>());
    app.oauth_tokens = std::make_shared<server::OAuthTokenStore>(app.home);
}

void unfilled(std::string_view member) {
    throw std::logic_error(fmt::format("the dashboard state was built without its {}", member));
}

}  // namespace vellomar::gateway::handlers
