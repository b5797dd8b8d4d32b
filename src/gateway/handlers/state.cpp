#include "gateway/handlers/state.hpp"

#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/server/app_state.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace vellomar::gateway::handlers {

MemoryPagesEngine::MemoryPagesEngine(std::filesystem::path path) : path_(std::move(path)) {}

MemoryPagesEngine::~MemoryPagesEngine() = default;

std::expected<memory::SqliteMemoryEngine*, std::string> MemoryPagesEngine::get() {
    std::lock_guard lock(mu_);
    if (engine_) return engine_.get();
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return nullptr;
    auto opened = memory::SqliteMemoryEngine::open(path_);
    if (!opened) return std::unexpected(fmt::format("Failed to open memory db: {}", opened.error().to_string()));
    engine_ = std::move(*opened);
    return engine_.get();
}

void fill_state(server::AppState& app, std::shared_ptr<const agent::AgentRegistry> scanned) {
    app.dispatch = dispatch;
    app.agents = std::make_shared<AgentSnapshots>(app.home / "agents", std::move(scanned));
    app.memory_engine = std::make_shared<MemoryPagesEngine>(app.home / "memory.db");
    app.event_logs = std::make_shared<handlers::EventLogListing>();
    app.oauth_tokens = std::make_shared<server::OAuthTokenStore>(app.home);
}

void unfilled(std::string_view member) {
    throw std::logic_error(fmt::format("the dashboard state was built without its {}", member));
}

}  // namespace vellomar::gateway::handlers
