// The environment of a benchmark that runs the real `claude` against the streaming Messages API
// fake: the program's own home (no login of its own, onboarding done), nothing sent but the
// model's, the program first on PATH (the dispatched turn and the pooled session find it there,
// as the gateway does), no exported key, and IS_SANDBOX=1 as root (the reply routes skip
// permissions, which the program refuses to root outside a sandbox).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace bench_env {

inline void real_claude(const std::filesystem::path& user_home, const std::string& model_base) {
    ::setenv("HOME", user_home.c_str(), 1);
    std::ofstream(user_home / ".claude.json") << R"({"hasCompletedOnboarding": true})";
    ::setenv("ANTHROPIC_BASE_URL", model_base.c_str(), 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
    ::setenv("VELLOMAR_BIN", VELLOMAR_BIN, 1);
    ::setenv("VELLOMAR_UPDATE_CHECK", "off", 1);
    const char* path = std::getenv("PATH");
    const auto with_claude = std::filesystem::path(REAL_CLAUDE).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", with_claude.c_str(), 1);
    ::unsetenv("ANTHROPIC_API_KEY");
    if (::geteuid() == 0) ::setenv("IS_SANDBOX", "1", 1);
}

}  // namespace bench_env
