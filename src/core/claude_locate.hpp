// Where the `claude` program and Vellomar's own executable are. Callers run the returned `claude`
// path and write the executable's path into generated configuration (.mcp.json, hook commands).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {

// The `claude` program: the first executable `claude` on PATH (searched here, as `which` would),
// then the first fixed install location under the user's home. The first call in the process
// logs the outcome once. Only file-system probes; no child process.
std::optional<std::string> which_claude();

// The first fixed install location of `claude` that exists (system-wide, then under `home`,
// then every entry of `home`/.nvm/versions/node in listing order, then the place `make run`
// installs Claude Code into when it finds none of these: the last, so a `claude` of the user's
// own always comes first). scripts/install-deps searches the same places in the same order.
std::optional<std::string> which_claude_in_home(const std::filesystem::path& home);

// The `claude` that `make run` installs under `home` (at the version tests/npm pins).
std::filesystem::path installed_claude_path(const std::filesystem::path& home);

// One sentence for the banner and the doctor: which `claude` agent turns run (the result of
// which_claude) and how to use another one.
std::string claude_choice_note(const std::optional<std::string>& claude);

// How a person at a terminal runs the program at `path`: by its bare `name` where the first `name`
// on PATH is that very file, else by the path itself (`make run` leaves `vellomar` and the
// `claude` it installs off PATH, so the bare names would run nothing, or another program).
std::string typed_command(std::string_view name, const std::filesystem::path& path);

// VELLOMAR_BIN when set, valid UTF-8 and not empty (unchanged, even if relative); else the
// running executable; else the bare name "vellomar".
std::filesystem::path resolve_vellomar_bin();

// What a person running Vellomar as root must hear: `claude` refuses
// --dangerously-skip-permissions to root unless IS_SANDBOX is "1", so every agent turn that skips
// permissions fails. Vellomar never sets the variable itself: whether the machine is a sandbox is
// the person's call. None when the process is not root, or IS_SANDBOX is "1".
std::optional<std::string> root_permission_warning();
// The same for a given user id and IS_SANDBOX value, for tests.
std::optional<std::string> root_permission_warning(unsigned effective_uid, const std::optional<std::string>& is_sandbox);

}  // namespace vellomar::core
