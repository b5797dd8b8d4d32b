// `vellomar-hook`: the agent file guard alone. `claude` starts the guard before every tool call,
// and the full program's start-up is mostly the relocation of tables (OpenSSL's, ICU's, Boost's,
// every vtable) that the guard never reads; this executable links only the guard, so it starts
// about as fast as any small program. It takes the same command line as the full program,
// `hook agent-file-guard`; any other command line is handed to the `vellomar` beside it.
#include "cli/commands/hook_guard.hpp"
#include "cli/home.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    // As the full program: whatever it creates under the home is the owner's only.
    ::umask(077);
    if (argc == 3 && std::string_view(argv[1]) == "hook" && std::string_view(argv[2]) == "agent-file-guard") {
        auto home = vellomar::cli::find_vellomar_home();
        if (!home) {
            std::fprintf(stderr, "%s\n", home.error().c_str());
            return 1;
        }
        return vellomar::cli::commands::run_agent_file_guard(*home);
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string full = (self.parent_path() / "vellomar").string();
    if (!ec) {
        argv[0] = const_cast<char*>(full.c_str());
        ::execv(full.c_str(), argv);
    }
    std::fprintf(stderr, "Error: vellomar-hook runs only `hook agent-file-guard`, and %s could not be started\n", full.c_str());
    return 127;
}
