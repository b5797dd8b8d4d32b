// cron.output: what a scheduled task's last run answered (or the error it failed with), which the
// cron page shows beside the task.
#include "gateway/handlers/cron_deps.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/params_util.hpp"
#include "stores/cron_store.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace cron_output_family {

using nlohmann::json;

Reply output(MethodCall& call) {
    auto store = call.records.get<CronDeps>().store.load();
    if (!store) return Reply::error("Cron store not initialized yet — retry in a moment");
    const auto id = handlers::text(call.params.json(), "id");
    if (!id || id->empty()) return Reply::error("Missing 'id' parameter");
    auto last = store->last_output(*id);
    if (!last) return Reply::error(std::move(last.error()));
    if (!*last) return Reply::ok(json{{"finished_at", nullptr}, {"id", *id}, {"output", nullptr}});
    return Reply::ok(json{{"finished_at", (*last)->finished_at}, {"id", *id}, {"output", (*last)->output}});
}

constexpr MethodDef ROWS[] = {
    {"cron.output", Gate::admin(), Receives::Params, blocking(output)},
};

}  // namespace cron_output_family

std::span<const MethodDef> cron_output_methods() { return rows_of<cron_output_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
