// The routes an answer may come from, tried in order as a table: each row names its route, its
// attempt (none when the route does not apply to this call) and whether its failure goes on to
// the next row. Each row answers with the reply's usage and cost, so they reach the turn's end.
// The turn runner and the chat reply each build their rows; the walk is this one.
#pragma once

#include "gateway/model/claude_reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace vellomar::gateway::model {

enum class ChainRoute { Cli, Sdk, Local, Notice };

struct ChainStep {
    ChainRoute route;
    // Given the failure of the last row tried (none before the first).
    std::function<boost::asio::awaitable<ModelResult>(const std::optional<ModelError>& before)> attempt;
    // After this row failed: whether the chain tries the next; empty: it does.
    std::function<bool(const ModelError& error)> goes_on;
};

struct ChainEnd {
    // The answer with its usage and cost, or the failure of the row that ended the chain (the last
    // row's when every row failed).
    ModelResult result;
    // The row that answered or ended the chain; none when no row applied.
    std::optional<ChainRoute> route;
};

boost::asio::awaitable<ChainEnd> run_route_chain(std::vector<ChainStep> steps);

}  // namespace vellomar::gateway::model
