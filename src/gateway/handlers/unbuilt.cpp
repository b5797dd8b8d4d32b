// The rows of the method families this build does not carry yet. Each has its real gate, so a
// caller who may not use the method hears "permission denied" as they will later, and everyone
// else hears plainly that it is missing. A family that lands replaces its rows here with its file.
#include "gateway/handlers/method.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace unbuilt {

Reply not_built(MethodCall& call) { return Reply::error(fmt::format("{} is not available in this build yet", call.method)); }

constexpr Gate ADMIN = Gate::admin();
constexpr Gate MANAGER = Gate::manager();
constexpr Gate OPEN = Gate::none();
constexpr Gate VIEWER = Gate::agent(auth::AccessLevel::Viewer);

constexpr MethodDef row(std::string_view name, Gate gate) { return {name, gate, Receives::Nothing, direct(not_built)}; }

constexpr MethodDef ROWS[] = {
    row("agents.delegate", Gate::agent(auth::AccessLevel::Operator)),
    row("agents.update", Gate::agent(auth::AccessLevel::Owner)),
    row("channels.add", ADMIN),
    row("channels.remove", ADMIN),
    row("skills.adopt", OPEN),
    row("skills.content", OPEN),
    row("skills.install", ADMIN),
    row("skills.list", OPEN),
    row("skills.search", OPEN),
    row("skills.share", OPEN),
    row("skills.shared", OPEN),
    row("skills.vet", ADMIN),
    row("cron.add", ADMIN),
    row("cron.list", ADMIN),
    row("cron.pause", ADMIN),
    row("cron.remove", ADMIN),
    row("cron.resume", ADMIN),
    row("cron.update", ADMIN),
    row("tasks.assign", OPEN),
    row("tasks.create", OPEN),
    row("tasks.list", OPEN),
    row("tasks.remove", OPEN),
    row("tasks.update", OPEN),
    row("activity.list", OPEN),
    row("autopilot.create", ADMIN),
    row("autopilot.history", ADMIN),
    row("autopilot.list", ADMIN),
    row("autopilot.remove", ADMIN),
    row("autopilot.update", ADMIN),
};

}  // namespace unbuilt

std::span<const MethodDef> unbuilt_methods() { return unbuilt::ROWS; }

}  // namespace vellomar::gateway::handlers
