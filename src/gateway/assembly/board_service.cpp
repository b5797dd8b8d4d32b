// The shared task board in the gateway: one store for the process, read by every turn's prompt
// for the agent's open tasks. A board that cannot be opened is logged and left out; the rest of
// the gateway runs on.
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/assembly/services.hpp"
#include "gateway/board/task_store.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view BOARD_SERVICE_TARGET = "vellomar_gateway::assembly";

// The turn prompt's view of the board.
class BoardTaskLister final : public claude_runner::TaskLister {
public:
    explicit BoardTaskLister(std::shared_ptr<board::TaskStore> store) : store_(std::move(store)) {}
    std::expected<std::vector<claude_runner::TaskRow>, std::string> list_tasks(std::string_view status,
                                                                               std::string_view assignee) override {
        auto rows = store_->list_tasks({std::string(status), std::string(assignee), std::nullopt});
        if (!rows) return std::unexpected(rows.error());
        std::vector<claude_runner::TaskRow> out;
        out.reserve(rows->size());
        for (auto& r : *rows)
            out.push_back({std::move(r.title), std::move(r.status), std::move(r.priority), std::move(r.blocked_reason)});
        return out;
    }

private:
    std::shared_ptr<board::TaskStore> store_;
};

class TaskBoardService final : public GatewayService {
public:
    std::string_view name() const override { return "Task board"; }
    boost::asio::awaitable<void> start(StartContext& ctx) override {
        auto open = [home = ctx.home] { return board::TaskStore::open(home); };
        auto store = co_await core::on_blocking_pool(std::move(open));
        if (!store) {
            log::warn(BOARD_SERVICE_TARGET, "Failed to open task store: {}", store.error());
            co_return;
        }
        ctx.runner->prompt.set_shared_task_store(std::make_shared<BoardTaskLister>(std::move(*store)));
    }
};

}  // namespace

std::shared_ptr<GatewayService> task_board_service() { return std::make_shared<TaskBoardService>(); }


}  // namespace vellomar::gateway::assembly
