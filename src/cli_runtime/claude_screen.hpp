// What a `claude` interactive screen shows, read off the screen model's rows: still starting, the
// input prompt drawn (ready), the folder-trust dialog, or another dialog that nobody here can
// answer. Pure text; the session acts on it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::cli_runtime {

struct ClaudeScreen {
    // FirstRun: a first-run screen ("… enter to continue"), or the program ended saying it could
    // not start (it cannot reach its service before its set-up is done, the folder is not trusted).
    enum class Kind { Starting, Ready, TrustDialog, Dialog, FirstRun };
    Kind kind = Kind::Starting;
    // Dialog, FirstRun: its first line, e.g. "Auto mode can't check actions in this session".
    std::string title;
};

ClaudeScreen read_claude_screen(const std::vector<std::string>& rows);

// The keys that answer the trust dialog on screen with "Yes, I trust this folder". Where it is the
// last option: End, then Enter, which choose it wherever the selection is, so sending them again
// does no harm (repeatable). Otherwise arrows that move the selection onto it, or Enter once it is
// selected. None when the dialog's options cannot be read.
struct TrustDialogKeys {
    std::string keys;
    bool repeatable = false;
    // The selection is on "Yes" now.
    bool yes_selected = false;
};
std::optional<TrustDialogKeys> trust_dialog_keys(const std::vector<std::string>& rows);

// What a user does about a dialog or a first-run screen, for the error that names it.
std::string dialog_advice(const ClaudeScreen& seen);

// The interface shows a turn under way ("esc to interrupt").
bool turn_under_way(const std::vector<std::string>& rows);
// The program's report of the first retry of a request ("API error · retrying in 33s · attempt
// 1/10"): the wait it names. The report names no status: the service refused the request for
// now and said when to come back (a rate limit's `retry-after`, with the program's jitter), or
// the program backs off on its own (under a second before its first retry).
std::optional<std::chrono::milliseconds> api_retry_report(const std::vector<std::string>& rows);
// What the input box holds (its rows joined, the prompt mark taken off); none while no input box
// is drawn.
std::optional<std::string> input_box_text(const std::vector<std::string>& rows);

}  // namespace vellomar::cli_runtime
