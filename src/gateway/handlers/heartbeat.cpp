// The dashboard's view of the heartbeat: each agent's schedule and runs, and a run started now.
#include "gateway/handlers/heartbeat_deps.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/heartbeat/heartbeat.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers::heartbeat_family {

// What trigger reads its parameters into; the Schema below ties the field to its key.
struct TriggerParams {
    std::string agent_id;
};

}  // namespace vellomar::gateway::handlers::heartbeat_family

// A specialization cannot be written inside the handlers' namespace, so that one is closed above
// and opened again below. It has to stand before trigger, whose read<TriggerParams> uses it.
template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::heartbeat_family::TriggerParams> {
    using P = gateway::handlers::heartbeat_family::TriggerParams;
    static constexpr std::string_view name = "TriggerParams";
    // The field is optional here, so a call without agent_id leaves the text empty and trigger
    // answers with its own message for that.
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id")};
};

namespace vellomar::gateway::handlers {

namespace heartbeat_family {

constexpr std::string_view NOT_RUNNING = "Heartbeat scheduler not running";

// Gives the caller a share of its own, keeping the scheduler alive through the call; null while
// none is published.
std::shared_ptr<heartbeat::HeartbeatScheduler> scheduler_of(const MethodCall& call) {
    return call.records.get<HeartbeatDeps>().scheduler.load();
}

Reply status(MethodCall& call) {
    auto scheduler = scheduler_of(call);
    if (!scheduler) return Reply::error(std::string(NOT_RUNNING));
    // The dashboard's reply object orders keys itself; the snapshot's own order is kept in text.
    return Reply::ok(nlohmann::json::parse(scheduler->status().dump()));
}

// The parameters are checked before the scheduler, so a call without an id hears of that even when
// nothing is running.
Reply trigger(MethodCall& call) {
    auto p = call.params.read<TriggerParams>();
    // A failed read already holds a finished reply, passed on as it is.
    if (!p) return std::move(p.error());
    if (p->agent_id.empty()) return Reply::error(std::string(MISSING_AGENT_ID));
    auto scheduler = scheduler_of(call);
    if (!scheduler) return Reply::error(std::string(NOT_RUNNING));
    if (!scheduler->trigger(p->agent_id)) return Reply::error(fmt::format("Agent '{}' not found", p->agent_id));
    return Reply::ok(nlohmann::json{{"agent_id", p->agent_id}, {"triggered", true}});
}

constexpr MethodDef ROWS[] = {
    {"heartbeat.status", Gate::manager(), Receives::Nothing, direct(status)},
    {"heartbeat.trigger", Gate::manager(), Receives::Params, direct(trigger)},
};

}  // namespace heartbeat_family

std::span<const MethodDef> heartbeat_methods() { return rows_of<heartbeat_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
