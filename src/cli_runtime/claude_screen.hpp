// What a `claude` interactive screen shows, read off the screen model's rows: still starting, the
// input prompt drawn (ready), the folder-trust dialog, or another dialog that nobody here can
// answer. Pure text; the session acts on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vellomar::cli_runtime {

struct ClaudeScreen {
    enum class Kind { Starting, Ready, TrustDialog, Dialog };
    Kind kind = Kind::Starting;
    // Dialog: its first line, e.g. "Auto mode can't check actions in this session".
    std::string title;
};

ClaudeScreen read_claude_screen(const std::vector<std::string>& rows);

// The keys that choose "Yes, I trust this folder" in the trust dialog on screen: arrows that move
// the selection onto it, or a carriage return once it is selected. None when the dialog's options
// cannot be read.
std::optional<std::string> trust_dialog_keys(const std::vector<std::string>& rows);

// What a user does about a dialog of this title, for the error that names it.
std::string dialog_advice(const std::string& title);

}  // namespace vellomar::cli_runtime
