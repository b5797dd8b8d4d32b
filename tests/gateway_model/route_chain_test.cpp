// The walk over a route table: rows that do not apply are passed over, a failure goes on unless
// its row says otherwise, each row hears the failure before it, and the end names its row.
#include "gateway/model/route_chain.hpp"

#include "core/runtime.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
namespace model = gateway::model;
using model::ChainRoute;

namespace {

TEST(RouteChain, WalksTheRowsInOrder) {
    core::Runtime rt{1};
    std::vector<std::string> heard;
    // Each row logs what it heard before it answers, with "-" for no earlier failure, so `heard`
    // also tells which attempts ran and in what order. The attempt is a coroutine lambda: its
    // captures live in the closure, which has to outlive the awaitable made from it.
    auto row = [&](ChainRoute route, model::TextResult result, std::function<bool(const model::ModelError&)> goes_on = {}) {
        return model::ChainStep{route,
                                [&heard, result](const std::optional<model::ModelError>& before) -> boost::asio::awaitable<model::ModelResult> {
                                    heard.push_back(before ? before->text : "-");
                                    co_return model::uncosted(result);
                                },
                                std::move(goes_on)};
    };
    const auto fail = [](std::string text) { return model::TextResult(std::unexpected(model::ModelError(std::move(text), model::CallOutcome::Unknown))); };

    // Four rows but three entries in `heard`: the Local row has no attempt, so the Sdk row hears
    // the Cli failure directly.
    auto end = rt.block_on(model::run_route_chain({row(ChainRoute::Cli, fail("cli down")), {ChainRoute::Local, {}},
                                                   row(ChainRoute::Sdk, fail("sdk down")), row(ChainRoute::Notice, "notice")}));
    ASSERT_TRUE(end.result);
    EXPECT_EQ(end.result->text, "notice");
    EXPECT_EQ(end.route, ChainRoute::Notice);
    EXPECT_EQ(heard, (std::vector<std::string>{"-", "cli down", "sdk down"})) << "the row without an attempt is passed over";

    // The rows write into the same vector, so it must be emptied or the size check below would
    // count the first walk too.
    heard.clear();
    // The Sdk row would succeed if reached, so a failed end proves that a false from `goes_on`
    // stops the walk.
    end = rt.block_on(model::run_route_chain(
        {row(ChainRoute::Cli, fail("refused"), [](const model::ModelError&) { return false; }), row(ChainRoute::Sdk, "never")}));
    ASSERT_FALSE(end.result);
    EXPECT_EQ(end.result.error().text, "refused");
    EXPECT_EQ(end.route, ChainRoute::Cli);
    EXPECT_EQ(heard.size(), 1u);

    // With no attempt to run there is still an error, but no route to name.
    end = rt.block_on(model::run_route_chain({{ChainRoute::Cli, {}}}));
    EXPECT_FALSE(end.result);
    EXPECT_EQ(end.route, std::nullopt);
}

}  // namespace
