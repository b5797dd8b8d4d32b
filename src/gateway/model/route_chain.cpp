/*
 * Awaits the rows one at a time, handing each failure to the next attempt, until one answers or a
 * failed row refuses to go on.
 */
#include "gateway/model/route_chain.hpp"

namespace vellomar::gateway::model {

boost::asio::awaitable<ChainEnd> run_route_chain(std::vector<ChainStep> steps) {
    ChainEnd end{std::unexpected(ModelError(std::string("no route applies to this call"), CallOutcome::Unknown)), std::nullopt};
    std::optional<ModelError> before;
    for (auto& step : steps) {
        if (!step.attempt) continue;
        auto result = co_await step.attempt(before);
        end.route = step.route;
        if (result) {
            end.result = std::move(result);
            co_return end;
        }
        const bool goes_on = !step.goes_on || step.goes_on(result.error());
        // Copied while `result` still holds its error: the move below leaves that error
        // moved-from.
        before = result.error();
        end.result = std::move(result);
        if (!goes_on) break;
    }
    co_return end;
}

}  // namespace vellomar::gateway::model
