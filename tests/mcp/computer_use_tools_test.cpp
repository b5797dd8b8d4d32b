// The computer-use tools answer from the session registry of their own process: they restate
// the action, report whether a session runs, stop a registered one, and never claim to have
// started a session.
#include "fixture.hpp"

#include "core/computer_use_registry.hpp"

#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

class ComputerUseTools : public ::testing::Test {
protected:
    ComputerUseTools() { mcp.home.write("agents/main/agent.toml", "[capabilities]\ncomputer_use = true\n"); }
    ~ComputerUseTools() override {
        for (const auto& key : registry().list_sessions()) registry().unregister_session(key);
    }
    static core::computer_use::SessionRegistry& registry() { return core::computer_use::session_registry(); }
    json call(std::string_view tool, json args = json::object()) {
        auto answer = mcp.call(mcp.local, tool, std::move(args));
        EXPECT_FALSE(answer["result"].value("isError", false)) << answer.dump();
        return json::parse(mcp.text_of(answer));
    }
    McpFixture mcp;
};

TEST_F(ComputerUseTools, EachToolRestatesItsActionWithLenientArguments) {
    struct Case {
        std::string_view tool;
        json args;
        json expected;
    };
    const std::vector<Case> cases = {
        {"computer_click", {{"x", 100}, {"y", 200}}, {{"action", "left_click"}, {"coordinate", {100, 200}}}},
        {"computer_click", {{"x", "100"}, {"y", "7"}}, {{"action", "left_click"}, {"coordinate", {100, 7}}}},
        {"computer_click", {{"button", "right"}, {"double", true}}, {{"action", "right_click"}, {"coordinate", {0, 0}}}},
        {"computer_click", {{"button", "middle"}, {"double", true}}, {{"action", "double_click"}, {"coordinate", {0, 0}}}},
        {"computer_click", {{"double", "true"}, {"x", -5}}, {{"action", "left_click"}, {"coordinate", {0, 0}}}},
        {"computer_scroll", {{"x", 1}, {"y", 2}}, {{"action", "scroll"}, {"amount", 3}, {"coordinate", {1, 2}}, {"direction", "down"}}},
        {"computer_scroll", {{"direction", "sideways"}, {"amount", "9"}},
         {{"action", "scroll"}, {"amount", 9}, {"coordinate", {0, 0}}, {"direction", "sideways"}}},
        {"computer_key", json::object(), {{"action", "key"}, {"text", ""}}},
        {"computer_key", {{"key", "ctrl+s"}}, {{"action", "key"}, {"text", "ctrl+s"}}},
        {"computer_type", {{"text", "hello"}}, {{"action", "type"}, {"text", "hello"}}},
        {"computer_screenshot", json::object(), {{"action", "screenshot"}, {"active_sessions", json::array()}, {"display", "container"}}},
        {"computer_screenshot", {{"display", "native"}}, {{"action", "screenshot"}, {"active_sessions", json::array()}, {"display", "native"}}},
    };
    for (const auto& c : cases) {
        auto expected = c.expected;
        expected["status"] = "no_active_session";
        EXPECT_EQ(call(c.tool, c.args), expected) << c.tool << " " << c.args.dump();
    }
}

TEST_F(ComputerUseTools, SessionStartStartsNothingAndSaysSo) {
    const auto answer = call("computer_session_start", {{"task", "open the notes"}});
    EXPECT_EQ(answer, json({{"active_sessions", 0},
                            {"display", "1280x800"},
                            {"note", "No session was started: computer-use sessions are started by the gateway from a chat request."},
                            {"status", "not_started"},
                            {"task", "open the notes"}}));
    EXPECT_EQ(call("computer_session_start", {{"width", "640"}, {"height", 480}})["display"], "640x480");
    EXPECT_EQ(registry().size(), 0u);
}

TEST_F(ComputerUseTools, StopRaisesTheFlagOfARegisteredSessionOnly) {
    auto control = std::make_shared<core::computer_use::SessionControl>();
    ASSERT_TRUE(registry().register_session("cu-1", control, "telegram:7"));
    EXPECT_EQ(call("computer_type", {{"text", "x"}})["status"], "executing");

    EXPECT_EQ(call("computer_session_stop", {{"session_id", "cu-2"}}),
              json({{"active_sessions", {"cu-1"}}, {"session_id", "cu-2"}, {"status", "not_found"}}));
    EXPECT_FALSE(control->stopped.load());
    EXPECT_EQ(call("computer_session_stop", {{"session_id", "cu-1"}})["status"], "stopping");
    EXPECT_TRUE(control->stopped.load());
}

TEST(SessionRegistry, AdmitsFiveSessionsAndASixthOnceOneLeaves) {
    core::computer_use::SessionRegistry registry;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(registry.register_session("cu-" + std::to_string(i), std::make_shared<core::computer_use::SessionControl>()));
    auto sixth = registry.register_session("cu-5", std::make_shared<core::computer_use::SessionControl>());
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error(), "Maximum concurrent sessions (5) reached");
    EXPECT_TRUE(registry.register_session("cu-0", std::make_shared<core::computer_use::SessionControl>())) << "a replacement needs no free place";
    registry.unregister_session("cu-3");
    EXPECT_TRUE(registry.register_session("cu-5", std::make_shared<core::computer_use::SessionControl>(), "webchat:a"));
    EXPECT_EQ(registry.sessions_of_chat("webchat:a").size(), 1u);
    EXPECT_TRUE(registry.sessions_of_chat("webchat:b").empty());
}

}  // namespace
}  // namespace vellomar::mcp::test
