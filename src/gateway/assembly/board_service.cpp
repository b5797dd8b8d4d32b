// The shared task board in the gateway: one store for the process, read by every turn's prompt
// for the agent's open tasks, and the autopilot that fires the operator's rules on the board's
// events. A store that cannot be opened is logged and turns its part off; the rest of the
// gateway runs on.
#include "core/blocking_work.hpp"
#include "core/file_stamp.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/assembly/services.hpp"
#include "stores/autopilot_store.hpp"
#include "stores/event_bus_store.hpp"
#include "stores/task_store.hpp"
#include "stores/message_queue.hpp"
#include "gateway/scheduling/autopilot_actions.hpp"
#include "gateway/scheduling/autopilot_runtime.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/handlers/board_deps.hpp"
#include "gateway/server/family_records.hpp"

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view BOARD_SERVICE_TARGET = "vellomar_gateway::assembly";

// The turn prompt's view of the board.
class BoardTaskLister final : public runner::TaskLister {
public:
    explicit BoardTaskLister(std::shared_ptr<stores::TaskStore> store) : store_(std::move(store)) {}
    std::expected<std::vector<runner::TaskRow>, std::string> list_tasks(std::string_view status,
                                                                               std::string_view assignee) override {
        auto rows = store_->list_tasks({std::string(status), std::string(assignee), std::nullopt});
        if (!rows) return std::unexpected(rows.error());
        std::vector<runner::TaskRow> out;
        out.reserve(rows->size());
        // The rows are this call's own result, so their strings can be moved out instead of
        // copied.
        for (auto& r : *rows)
            out.push_back({std::move(r.title), std::move(r.status), std::move(r.priority), std::move(r.blocked_reason)});
        return out;
    }

private:
    std::shared_ptr<stores::TaskStore> store_;
};

class TaskBoardService final : public GatewayService {
public:
    std::string_view name() const override { return "Task board"; }
    // Opens the stores on the blocking pool, then turns on what they allow, in order: the prompt's
    // task list needs the task store alone, the autopilot needs the rules store too, and the event
    // poller needs the bus store as well. Each missing store ends or narrows the start at its own
    // point, and what was set up before that stays on.
    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        // The four stores are independent files, so a new home creates (and syncs) them side by
        // side rather than one after another.
        struct Opened {
            stores::BoardResult<std::shared_ptr<stores::TaskStore>> tasks;
            stores::BoardResult<std::shared_ptr<stores::AutopilotStore>> rules;
            stores::BoardResult<std::shared_ptr<stores::EventBusStore>> bus;
            std::shared_ptr<stores::MessageQueue> queue;
        };
        auto open = [home = ctx.home, have_queue = ctx.message_queue != nullptr] {
            auto opened = std::make_shared<Opened>();
            // Each index writes a different member of the result, so the workers share no data and
            // need no lock. The lambda holds references to locals, which is sound only because the
            // call returns after all four are done.
            core::run_in_parallel(4, 4, [&](std::size_t i) {
                switch (i) {
                    case 0: opened->tasks = stores::TaskStore::open(home); break;
                    case 1: opened->rules = stores::AutopilotStore::open(home); break;
                    case 2: opened->bus = stores::EventBusStore::open(home); break;
                    default:
                        // A queue that the context already has is kept, so that the process does
                        // not open a second one.
                        if (have_queue) break;
                        // A queue that fails to open stays null here, and the context's pointer is
                        // then left as it was.
                        if (auto queue = stores::MessageQueue::open(home)) opened->queue = std::move(*queue);
                }
            });
            return opened;
        };
        auto opened = co_await core::on_blocking_pool(std::move(open));
        // Has to come before queue_actions below, which is handed the queue from the context.
        if (opened->queue) ctx.message_queue = opened->queue;
        if (!opened->tasks) {
            log::warn(BOARD_SERVICE_TARGET, "Failed to open task store: {}", opened->tasks.error());
            log::info(BOARD_SERVICE_TARGET, "Autopilot engine disabled (missing task or autopilot store)");
            co_return;
        }
        auto tasks = std::move(*opened->tasks);
        // Set before the rules store is checked, so turns still see their open tasks when the
        // autopilot is off.
        ctx.runner->prompt.set_shared_task_store(std::make_shared<BoardTaskLister>(tasks));
        if (!opened->rules) {
            log::warn(BOARD_SERVICE_TARGET, "Failed to open autopilot store: {}", opened->rules.error());
            log::info(BOARD_SERVICE_TARGET, "Autopilot engine disabled (missing task or autopilot store)");
            // The dashboard can still show the tasks; its rules and events are left unset here.
            if (ctx.dashboard) ctx.dashboard->get<handlers::BoardDeps>().tasks.store(tasks);
            co_return;
        }
        auto channel = std::make_shared<scheduling::AutopilotChannel>();
        if (ctx.dashboard) {
            auto& board = ctx.dashboard->get<handlers::BoardDeps>();
            board.tasks.store(tasks);
            // These copies must be made before the engine is built, which moves both pointers
            // away.
            board.rules.store(*opened->rules);
            // The dashboard, the poller and the engine's loop all get this same channel, so it is
            // made before any of them.
            board.events.store(channel);
        }
        // Stays null without the bus store. The autopilot is started all the same, on the channel
        // that the dashboard holds too.
        std::shared_ptr<scheduling::EventBusPoller> poller;
        if (opened->bus) {
            poller = std::make_shared<scheduling::EventBusPoller>(std::move(*opened->bus), channel);
            poller->watch_files(core::database_files({ctx.home / "events.db"}));
        } else {
            log::warn(BOARD_SERVICE_TARGET, "Failed to open events.db: {}", opened->bus.error());
        }
        auto engine = std::make_shared<scheduling::AutopilotEngine>(
            std::move(*opened->rules), std::move(tasks), scheduling::queue_actions(ctx.home, ctx.message_queue, ctx.chat_http));
        // The body holds its own shared pointers, so the engine, channel and poller live on after
        // this coroutine has returned.
        auto body = [poller, channel, engine, stop = ctx.stop] {
            return scheduling::run_autopilot(poller, channel, engine, POLL_PERIOD, stop);
        };
        ctx.spawn("autopilot engine", std::move(body));
    }

    // Two seconds. A static constant, so the body above can name it without capturing the service.
    static constexpr std::chrono::milliseconds POLL_PERIOD{2000};
};

}  // namespace

std::shared_ptr<GatewayService> task_board_service() { return std::make_shared<TaskBoardService>(); }


}  // namespace vellomar::gateway::assembly
