// Shared set-up of the terminal-session tests: the interactive fake and short time limits.
#pragma once

#include "cli_runtime/session.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace vellomar::cli_runtime::test {

inline std::string tui_fake() { return (vellomar::test::build_dir() / "tests/fakes/claude-tui").string(); }

// Boot drains two windows of a third each: 150 ms apiece keeps the tests quick.
inline SpawnOpts tui_opts(std::map<std::string, std::string> env = {}) {
    SpawnOpts o;
    o.agent_id = "a1";
    o.program = tui_fake();
    o.boot_timeout = std::chrono::milliseconds(450);
    o.invoke_timeout = std::chrono::seconds(10);
    o.env = std::move(env);
    return o;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vellomar::cli_runtime::test
