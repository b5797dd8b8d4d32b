// Shared set-up of the terminal-session tests: the interactive fake and short time limits.
#pragma once

#include "cli_runtime/pty_runtime.hpp"
#include "cli_runtime/session.hpp"
#include "core/runtime.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace vellomar::cli_runtime::test {

inline std::string tui_fake() { return (vellomar::test::build_dir() / "tests/fakes/claude-tui").string(); }

// Where the fake writes its sessions' transcripts when a test gives it no home of its own: a
// folder of this process, never the user's ~/.claude.
// Kept for the whole process (its removal at exit reads it).
inline const std::string& tui_config_dir() {
    static const std::string* dir = [] {
        auto* t = new std::string((std::filesystem::temp_directory_path() / "vellomar-tui-XXXXXX").string());
        if (::mkdtemp(t->data()) == nullptr) t->clear();
        std::atexit([] {
            std::error_code ec;
            if (!tui_config_dir().empty()) std::filesystem::remove_all(tui_config_dir(), ec);
        });
        return t;
    }();
    return *dir;
}

// The boot ends as soon as the fake has drawn its input prompt; the budget only bounds a start on
// a busy machine.
inline SpawnOpts tui_opts(std::map<std::string, std::string> env = {}) {
    SpawnOpts o;
    o.agent_id = "a1";
    o.program = tui_fake();
    o.boot_timeout = std::chrono::seconds(60);
    o.invoke_timeout = std::chrono::seconds(10);
    o.env = std::move(env);
    o.env.try_emplace("CLAUDE_CONFIG_DIR", tui_config_dir());
    return o;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Two turns for agent a1 through the runtime's route land in the same fake session.
inline void expect_two_turns_in_one_session(vellomar::core::Runtime& io, PtyRuntime& rt) {
    using namespace std::chrono_literals;
    auto a = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "hello", 10s)));
    auto b = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "again", 10s)));
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(a->text, "turn 1: hello");
    EXPECT_EQ(b->text, "turn 2: again");
}

}  // namespace vellomar::cli_runtime::test
