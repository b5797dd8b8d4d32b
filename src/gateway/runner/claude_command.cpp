// The print-mode `claude` child of a turn: its command line and environment, and one streamed
// run read into the reply text and the token usage.
#include "gateway/runner/claude_runner.hpp"

#include "core/claude_locate.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace vellomar::gateway::claude_runner {

namespace {

constexpr std::string_view CLAUDE_COMMAND_TARGET = "vellomar_gateway::claude_runner";

// Null when `j` is no object, the key is absent or its value is not a string, so callers need one
// test only. The pointer refers into `j` and is valid only while that lives unchanged.
const std::string* string_at(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// An empty value means the variable is to be removed, not set to an empty string. Earlier settings
// of the name are erased first, so that none of them survives beside the new choice.
void apply_env(core::Command& command, std::string_view name, const std::string& value) {
    std::erase_if(command.env_set, [&](const auto& kv) { return kv.first == name; });
    if (value.empty()) command.remove_env(std::string(name));
    else command.set_env(std::string(name), value);
}

// What one run has read so far.
struct RunState {
    // The best reply text so far: the latest assistant text until a result event brings the final
    // one.
    std::string gathered;
    std::optional<TokenUsage> usage;
    // Lets a child that does not exit in time still count as having answered.
    bool saw_result = false;
    std::optional<std::string> failure;  // ends the run: the child is killed
};

// Folds one stream event into the state. Assistant events give provisional text and usage, the
// result event gives the final ones, and other types are ignored. An error in either sets
// `failure`, which the caller turns into a stop.
void on_event(const nlohmann::json& event, RunState& state) {
    const auto* type = string_at(event, "type");
    if (type == nullptr) return;
    if (*type == "assistant") {
        if (const auto* error = string_at(event, "error")) {
            state.failure = fmt::format("claude CLI assistant error: {}", *error);
            return;
        }
        // Checked first because operator[] on a const object must not be used with a missing key.
        const auto* content = event.contains("message") ? &event["message"] : nullptr;
        if (content != nullptr && content->is_object()) {
            if (auto blocks = content->find("content"); blocks != content->end() && blocks->is_array())
                for (const auto& block : *blocks) {
                    const auto* block_type = string_at(block, "type");
                    const auto* text = string_at(block, "text");
                    // Assigns instead of appending, so the last text block wins: blocks "A" and
                    // "B" leave "B". A message without text blocks leaves the earlier text in
                    // place.
                    if (block_type != nullptr && *block_type == "text" && text != nullptr) state.gathered = *text;
                }
            // Provisional: later assistant messages do not replace a usage already held, but the
            // result event does.
            if (!state.usage)
                if (auto usage = content->find("usage"); usage != content->end()) state.usage = TokenUsage::from_json(*usage);
        }
        return;
    }
    if (*type != "result") return;
    state.saw_result = true;
    // The type is tested before get<bool>, which would throw on anything else; a missing or
    // non-boolean flag counts as no error.
    if (auto is_error = event.find("is_error"); is_error != event.end() && is_error->is_boolean() && is_error->get<bool>()) {
        const auto* result = string_at(event, "result");
        const auto* error = string_at(event, "error");
        const std::string why = result ? *result : error ? *error : "Unknown stream-json error";
        state.failure = fmt::format("claude CLI stream error: {}", why);
        return;
    }
    // An empty result keeps the text gathered from the assistant messages.
    if (const auto* result = string_at(event, "result"); result != nullptr && !result->empty()) state.gathered = *result;
    if (auto usage = event.find("usage"); usage != event.end()) state.usage = TokenUsage::from_json(*usage);
}

std::string seconds_text(std::chrono::milliseconds d) {
    // Whole seconds print without a fraction: 30000 ms gives "30", 1500 ms gives "1.5".
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) : fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// Writes `text` to a new file that the returned object owns and deletes. On failure `error` holds
// the system's message and `failed_at`, when given, the step that was under way, which is why it
// is set before each step begins.
std::optional<PromptFile> PromptFile::create(const std::filesystem::path& dir, std::string_view text, std::string& error,
                                             Step* failed_at) {
    if (failed_at) *failed_at = Step::Create;
    std::error_code ec;
    // An empty `dir` selects the system's temporary directory; only that lookup can set `ec`.
    auto base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    // mkstemp creates the file 0600 and exclusively, before any byte is written: nobody else can
    // read or swap it. It lives for one run, so it is not synced to disk.
    std::string name = (base / "vellomar-prompt-XXXXXX").string();
    // mkstemp replaces the X's in place, so `name` must be a writable buffer and holds the real
    // path afterwards.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    // Takes ownership before anything is written, so each failure return below removes the file
    // through the destructor.
    PromptFile file{std::filesystem::path(name)};
    if (failed_at) *failed_at = Step::Write;
    if (const int err = core::write_all(fd, text); err != 0) {
        error = std::strerror(err);
        ::close(fd);
        return std::nullopt;
    }
    // Some file systems report a failed write only on close, so an error here means the prompt may
    // be incomplete.
    if (::close(fd) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return file;
}

// Empties the source path explicitly, since a moved-from path need not be empty; otherwise the
// source's destructor would delete the file the new object owns.
PromptFile::PromptFile(PromptFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PromptFile::~PromptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

// Builds the command without starting it. The result also owns the system prompt file, so it must
// be kept until the child has finished: destroying it deletes the file the command line points to.
std::expected<PreparedCommand, std::string> prepare_claude_cmd(
    const std::string& claude_path, std::string_view prompt, std::string_view model, std::string_view system_prompt,
    const std::optional<core::CapabilitiesConfig>& caps, const std::optional<std::filesystem::path>& work_dir,
    const TurnContext& ctx, const std::filesystem::path& temp_dir) {
    PreparedCommand out{core::async_command_for(claude_path), std::nullopt};
    auto& c = out.command;
    if (work_dir) c.cwd = *work_dir;
    if (ctx.bare_mode) c.arg("--bare");
    for (std::string_view a : {"-p", "--model"}) c.arg(std::string(a));
    c.arg(std::string(model));
    // "--allowedTools" has to stay last in this list, because the argument added next is its
    // value.
    for (std::string_view a : {"--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "--allowedTools"})
        c.arg(std::string(a));
    c.arg(std::string(ALLOWED_TOOLS));
    c.arg("--max-turns").arg("50");
    // Missing capabilities mean the default configuration, whose disallowed tools still apply.
    const auto capabilities = caps.value_or(core::CapabilitiesConfig{});
    if (auto denied = capabilities.disallowed_tools(); !denied.empty()) {
        std::string joined;
        // The tools form one comma-separated argument: "A" and "B" become "A,B".
        for (const auto& tool : denied) joined += (joined.empty() ? "" : ",") + tool;
        c.arg("--disallowedTools").arg(std::move(joined));
    }
    if (capabilities.browser_via_bash) c.set_env("VELLOMAR_BROWSER_VIA_BASH", "1");
    // An empty system prompt creates no file and adds no option.
    if (!system_prompt.empty()) {
        std::string error;
        if (auto file = PromptFile::create(temp_dir, system_prompt, error)) out.prompt_file.emplace(std::move(*file));
        // Never inline: `ps` would show the system prompt to every user of the machine.
        if (!out.prompt_file) return std::unexpected(fmt::format("system prompt file: {}", error));
        c.arg("--system-prompt-file").arg(core::utf8_lossy(out.prompt_file->path().string()));
    }
    // The prompt is chat text: on standard input it can never be read as an option.
    c.input(std::string(prompt));
    // Keeps the marker of a surrounding Claude Code session from being inherited by the child.
    c.remove_env("CLAUDECODE");
    if (ctx.delegation_env) {
        for (const auto& [name, value] : *ctx.delegation_env) c.set_env(name, value);
    } else {
        log::debug(CLAUDE_COMMAND_TARGET, "No DELEGATION_ENV task-local — delegation depth tracking inactive");
    }
    if (ctx.reply_channel) c.set_env("VELLOMAR_REPLY_CHANNEL", *ctx.reply_channel);
    if (ctx.turn_id) c.set_env("VELLOMAR_TURN_ID", *ctx.turn_id);
    if (ctx.session_id) c.set_env("VELLOMAR_SESSION_ID", *ctx.session_id);
    return out;
}

// Runs the child once and returns its trimmed reply. `prepared` lives until the return, which
// keeps the prompt file in place for the whole run.
std::expected<ClaudeReply, std::string> call_claude_with_env(std::string_view prompt, std::string_view model,
                                                             std::string_view system_prompt,
                                                             const std::optional<core::CapabilitiesConfig>& caps,
                                                             const std::optional<std::filesystem::path>& work_dir,
                                                             const EnvMap& env, const TurnContext& ctx, const RunOptions& options) {
    auto program = options.locate_claude ? options.locate_claude() : core::which_claude();
    if (!program) return std::unexpected(std::string("Claude CLI not found"));
    auto prepared = prepare_claude_cmd(*program, prompt, model, system_prompt, caps, work_dir, ctx, options.temp_dir);
    if (!prepared) return std::unexpected(fmt::format("claude CLI spawn error: {}", prepared.error()));
    auto& command = prepared->command;
    // Applied after the command is prepared, so these entries override the variables set there; an
    // empty VELLOMAR_TURN_ID, for instance, removes the turn's id.
    for (const auto& [name, value] : env) apply_env(command, name, value);
    command.stderr_mode = core::Command::Output::Discard;
    // Two separate limits: this one covers the run as a whole, the next only the wait for the exit
    // once the output has ended.
    command.time_limit(options.hard_timeout);
    command.exit_wait_after_output = options.exit_wait_after_output;
    // A failure read from the stream ends the run at once: the stop kills the child's group.
    std::stop_source end_run;
    command.stop = end_run.get_token();

    RunState state;
    auto on_line = [&](std::string_view line) {
        // Lines may still arrive after the stop was requested; ignoring them preserves the first
        // failure as the one reported.
        if (state.failure) return;
        if (!core::is_valid_utf8(line)) {
            state.failure = "claude CLI read error: stream did not contain valid UTF-8";
            end_run.request_stop();
            return;
        }
        line = core::utf8::trim(line);
        if (line.empty()) return;
        // The false turns parse exceptions off: a line that is not JSON comes back as discarded
        // and is skipped, without failing the run.
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded()) return;
        on_event(event, state);
        if (state.failure) end_run.request_stop();
    };
    auto out = core::run_process_streaming(command, on_line);
    if (!out) return std::unexpected(fmt::format("claude CLI spawn error: {}", out.error().to_string()));
    const auto& exit = out->status;
    // Tested before the exit status, because the stop kills the child and its status would hide
    // the actual reason.
    if (state.failure) return std::unexpected(*state.failure);
    // A hard timeout is an error even if a result event had already been read.
    if (exit.timed_out) {
        const auto secs = seconds_text(options.hard_timeout);
        log::warn(CLAUDE_COMMAND_TARGET, "claude CLI hard timeout ({}s) — killing process", secs);
        return std::unexpected(fmt::format("claude CLI hard timeout ({}s, partial output: {} chars)", secs,
                                           core::utf8::count_chars(state.gathered)));
    }
    // A child that delivered its result but will not exit (a grandchild holding the pipe, say)
    // has answered; without a result the lingering is a failure.
    const bool answered = exit.code == 0 || (exit.lingered && state.saw_result);
    if (!answered) {
        if (exit.lingered)
            return std::unexpected(fmt::format("wait error: claude CLI did not exit within {}s after its output ended",
                                               seconds_text(options.exit_wait_after_output)));
        // A missing exit code is printed as -1.
        return std::unexpected(fmt::format("claude CLI exit {} (stream tail: {})", exit.code.value_or(-1),
                                           core::utf8::debug_quoted(core::utf8::first_chars(state.gathered, 120))));
    }
    // A view into `state.gathered`, copied on return. A reply of blanks alone counts as empty and
    // is an error, even after a clean exit.
    auto text = core::utf8::trim(state.gathered);
    if (text.empty()) return std::unexpected(std::string("Empty response from claude CLI"));
    return ClaudeReply{std::string(text), state.usage};
}

}  // namespace vellomar::gateway::claude_runner
