// The stop words and the failsafe's halt reach the dispatcher's turns: a turn a halt ends gives
// nothing (its queue row is failed with why, its bus message answers nothing and is forwarded
// nowhere), and while the halt holds a message it covers is refused without running.
#include "core/bus_file.hpp"
#include "gateway/dispatch/dispatcher.hpp"
#include "gateway_dispatch/dispatch_fixture.hpp"
#include "security/failsafe.hpp"
#include "stores/message_queue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vellomar;
namespace gd = gateway::dispatch;

namespace dispatch_halt {

using gateway::runner::RunningTurns;

// Turns that each run until their stop (or two seconds); a turn told "halt <scope>" halts that
// scope once `beside` turns run.
struct HaltingTurns {
    std::shared_ptr<security::FailsafeManager> failsafe = std::make_shared<security::FailsafeManager>(security::FailsafeConfig{});
    std::shared_ptr<RunningTurns> held = RunningTurns::create();
    std::size_t beside = 1;
    std::mutex mu;
    std::vector<std::string> ran;

    // deps() gives the dispatcher `held` and not the failsafe, so this link is what carries a halt
    // to the running turns and to the refusal of new ones.
    HaltingTurns() { held->follow(failsafe); }
    // Counts turns that have begun, not those still running, since entries are not removed from
    // `ran`.
    std::size_t started() {
        std::lock_guard lock(mu);
        return ran.size();
    }

    // The selector keeps `this`, so the object must outlive any dispatcher or poll that uses these
    // deps.
    gd::DispatchDeps deps() {
        gd::DispatchDeps d;
        d.stops = held;
        d.select = [this](gd::TurnRequest req) -> boost::asio::awaitable<gd::ModelResult> {
            {
                std::lock_guard lock(mu);
                ran.push_back(req.prompt);
            }
            // Waits on a timer and not by sleeping, so the runtime thread is free for the other
            // turns meanwhile.
            auto pause = [](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
                co_await t.async_wait(boost::asio::use_awaitable);
            };
            if (req.prompt.starts_with("halt ")) {
                // The turn has already listed itself, so `beside` of 1 passes at once and 2 waits
                // for one more turn. It gives up after 400 waits of 5 ms, about two seconds.
                for (int i = 0; i < 400 && started() < beside; ++i) co_await pause(std::chrono::milliseconds(5));
                // Drops the five characters of "halt ", so "halt telegram:7" halts the scope
                // "telegram:7", which also covers the turn that is speaking.
                failsafe->force_halt(req.prompt.substr(5), "safety word: !STOP");
            }
            for (int i = 0; i < 400 && req.prompt != "quick" && !req.context.stop.stop_requested(); ++i)
                co_await pause(std::chrono::milliseconds(5));
            // A stopped turn still returns a full answer. That is deliberate for the tests: the
            // dispatcher has to discard it, and an answer that appears anywhere shows that it did
            // not.
            co_return gateway::model::ClaudeReply{.text = "the turn's answer"};
        };
        return d;
    }
};

std::string cell(const std::filesystem::path& db_file, const std::string& sql) {
    auto db = core::Db::open(db_file);
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return "<none>";
    return st->column_text(0);
}

TEST(DispatchHalt, AQueueTurnAHaltEndsIsFailedWithWhyAndWhatItCoversIsRefusedUntilTheResume) {
    test::TempHome home;
    core::Runtime rt{2};
    auto queue = stores::MessageQueue::open(home.path()).value();
    int n = 0;
    // The counter gives each message a later timestamp, in the order of the calls. `chat` fills
    // both chat fields, so nullopt makes a delegation that came from no chat.
    auto delegate = [&](const std::string& id, const std::string& prompt, std::optional<std::string> chat) {
        stores::DelegatedMessage m{id, "boss", "ops", prompt, "boss", fmt::format("2026-01-01T00:00:{:02}+00:00", ++n), 1, chat,
                                   std::nullopt, chat};
        ASSERT_TRUE(queue->queue_delegated(m));
    };
    // The first turn halts its own chat while running, the second belongs to that chat and the
    // third to another. One poll thus shows a stopped turn, a refused one and one the halt does
    // not touch.
    delegate("started", "halt telegram:7", "telegram:7");
    delegate("same-chat", "quick", "telegram:7");
    delegate("other-chat", "quick", "telegram:8");
    HaltingTurns turns;
    gd::AgentDispatcher dispatcher(home.path(), turns.deps(), queue);
    ASSERT_TRUE(rt.block_on(dispatcher.poll_queue()));

    // Joining with || gives NULL as soon as one part is NULL, so IFNULL turns an unset error or
    // response into empty text and keeps the status readable.
    auto status = [&](const std::string& id) {
        return cell(home / "message_queue.db",
                    "SELECT status || ' | ' || IFNULL(error, '') || ' | ' || IFNULL(response, '') FROM message_queue WHERE id = '" + id + "'");
    };
    EXPECT_EQ(status("started"), "failed | Stopped: chat telegram:7 was halted | ");
    EXPECT_EQ(status("same-chat"), "failed | Refused: chat telegram:7 is halted; nothing runs for it until !RESUME | ");
    EXPECT_EQ(status("other-chat"), "done |  | the turn's answer");
    EXPECT_TRUE(queue->has_callback("started")) << "the stopped turn's callback was taken: something was forwarded";
    // The single "quick" is the one from telegram:8; the refused message did not reach the
    // selector.
    EXPECT_EQ(turns.ran, (std::vector<std::string>{"halt telegram:7", "quick"}));

    // Every agent halted: nothing starts, whatever chat it comes from, until the resume.
    turns.failsafe->force_halt(security::GLOBAL_SCOPE, "safety word: !STOP ALL");
    delegate("no-chat", "quick", std::nullopt);
    ASSERT_TRUE(rt.block_on(dispatcher.poll_queue()));
    EXPECT_EQ(status("no-chat"),
              "failed | Refused: all agents are halted (emergency stop); nothing runs until an administrator sends !RESUME | ");
    // Two halts were set, one global and one for the chat. Both are lifted, because the next
    // message comes from telegram:7 and falls under each of them.
    turns.failsafe->resume(security::GLOBAL_SCOPE);
    turns.failsafe->resume("telegram:7");
    delegate("after", "quick", "telegram:7");
    ASSERT_TRUE(rt.block_on(dispatcher.poll_queue()));
    EXPECT_EQ(status("after"), "done |  | the turn's answer");
    // Stopped, refused and finished turns have all left the register, so none would be taken for
    // running by a later halt.
    EXPECT_EQ(turns.held->running(), 0u);
}

// The payload goes through JSON encoding, which adds its own quotes, so its placeholder has none.
// `extra` is placed as it is before the closing brace and must begin with a comma. Doubled braces
// are fmt's way to write one.
std::string bus_line(const std::string& id, const std::string& agent, const std::string& payload, const std::string& extra = "") {
    return fmt::format(R"({{"type":"agent_message","message_id":"{}","agent_id":"{}","payload":{},"timestamp":"2026-01-01T00:00:00+00:00","delegation_depth":0{}}})",
                       id, agent, nlohmann::json(payload).dump(), extra);
}

std::size_t responses_in(const std::string& bus) {
    std::size_t n = 0;
    for (auto at = bus.find("\"agent_response\""); at != std::string::npos; at = bus.find("\"agent_response\"", at + 1)) ++n;
    return n;
}

TEST(DispatchHalt, BusTurnsAStopAllEndsAnswerNothingAndNoneStartsUntilTheResume) {
    test::TempHome home;
    core::Runtime rt{4};
    HaltingTurns turns;
    // The halt waits until both b1 and b2 have started, so it catches two running turns of
    // different agents, one with a session and one without.
    turns.beside = 2;
    const auto deps = turns.deps();
    const auto bus = core::bus_file::path_under(home.path());
    auto append = [&](const std::string& line) { ASSERT_TRUE(core::bus_file::append(bus, line)); };
    append(bus_line("b1", "ops", "halt __global__"));
    append(bus_line("b2", "dev", "a long job", R"(,"session_id":"telegram:9")"));
    test::LogLines logs;
    ASSERT_TRUE(rt.block_on(gd::poll_and_dispatch(home.path(), deps)));
    EXPECT_EQ(responses_in(home.read("bus_queue.jsonl")), 0u) << home.read("bus_queue.jsonl");
    // Two of each line, one per stopped turn: the turn that caused the halt is treated like the
    // other.
    EXPECT_EQ(logs.count("Agent dispatch stopped — nothing of it is sent"), 2u);
    EXPECT_EQ(logs.count("Stopped: all agents were halted (emergency stop)"), 2u);

    append(bus_line("b3", "ops", "quick"));
    ASSERT_TRUE(rt.block_on(gd::poll_and_dispatch(home.path(), deps)));
    EXPECT_EQ(responses_in(home.read("bus_queue.jsonl")), 0u);
    // Still the two from before: b3 was refused before the selector was called.
    EXPECT_EQ(turns.ran.size(), 2u) << "a turn started during the halt";

    turns.failsafe->resume(security::GLOBAL_SCOPE);
    append(bus_line("b4", "ops", "quick"));
    ASSERT_TRUE(rt.block_on(gd::poll_and_dispatch(home.path(), deps)));
    // Exactly one response, that of b4. b3 was refused for good during the halt and is not run
    // late after the resume, which would have made it two.
    EXPECT_EQ(responses_in(home.read("bus_queue.jsonl")), 1u);
    EXPECT_NE(home.read("bus_queue.jsonl").find("the turn's answer"), std::string::npos);
}

}  // namespace dispatch_halt
