// The print-mode `claude` child of a turn: one streamed run read into the reply text and the
// token usage.
#include "gateway/model/print_route.hpp"
#include "gateway/model/stream.hpp"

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

namespace vellomar::gateway::model {

namespace {

constexpr std::string_view CLAUDE_COMMAND_TARGET = "vellomar_gateway::claude_runner";

const std::string* string_at(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

void apply_env(core::Command& command, std::string_view name, const std::string& value) {
    std::erase_if(command.env_set, [&](const auto& kv) { return kv.first == name; });
    if (value.empty()) command.remove_env(std::string(name));
    else command.set_env(std::string(name), value);
}

// What one run has read so far.
struct RunState {
    std::string gathered;
    std::optional<TokenUsage> usage;
    std::optional<double> cost_usd;
    bool saw_result = false;
    agent::RunFacts facts;
    std::optional<ModelError> failure;  // ends the run: the child is killed
};

void on_event(const nlohmann::json& event, RunState& state) {
    const auto* type = string_at(event, "type");
    if (type == nullptr) return;
    state.facts.note(event);
    if (*type == "assistant") {
        // An API error worded as an assistant message: never the answer; its result follows.
        if (event.contains("error")) return;
        const auto* content = event.contains("message") ? &event["message"] : nullptr;
        if (content != nullptr && content->is_object()) {
            if (auto blocks = content->find("content"); blocks != content->end() && blocks->is_array())
                for (const auto& block : *blocks) {
                    const auto* block_type = string_at(block, "type");
                    const auto* text = string_at(block, "text");
                    if (block_type != nullptr && *block_type == "text" && text != nullptr) state.gathered = *text;
                }
            if (!state.usage)
                if (auto usage = content->find("usage"); usage != content->end()) state.usage = TokenUsage::from_json(*usage);
        }
        return;
    }
    if (*type != "result") return;
    state.saw_result = true;
    state.cost_usd = result_cost_usd(event);
    if (state.facts.is_error) {
        state.failure = ModelError(fmt::format("claude CLI stream error: {}", state.facts.reason()), agent::classify_run(state.facts, {}));
        return;
    }
    if (const auto* result = string_at(event, "result"); result != nullptr && !result->empty()) state.gathered = *result;
    if (auto usage = event.find("usage"); usage != event.end()) state.usage = TokenUsage::from_json(*usage);
}

std::string seconds_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) : fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

std::expected<ClaudeReply, ModelError> call_claude_with_env(std::string_view prompt, std::string_view model,
                                                             std::string_view system_prompt,
                                                             const std::optional<core::CapabilitiesConfig>& caps,
                                                             const std::optional<std::filesystem::path>& work_dir,
                                                             const EnvMap& env, const TurnContext& ctx, const RunOptions& options) {
    auto program = locate_claude(options.locate_claude);
    if (!program) return std::unexpected(ModelError(std::string("Claude CLI not found"), CallOutcome::Transport));
    auto prepared = prepare_claude_cmd(*program, prompt, model, system_prompt, caps, work_dir, ctx, options.temp_dir);
    if (!prepared) return std::unexpected(ModelError(fmt::format("claude CLI spawn error: {}", prepared.error()), CallOutcome::Transport));
    auto& command = prepared->command;
    for (const auto& [name, value] : env) apply_env(command, name, value);
    // Read only for the program's refusals (running as root), which come before any stream.
    command.stderr_mode = core::Command::Output::Capture;
    command.stderr_capture_limit = 8192;
    command.time_limit(options.hard_timeout);
    command.exit_wait_after_output = options.exit_wait_after_output;
    // A failure read from the stream, or the gateway's stop, ends the run at once: the stop
    // kills the child's group.
    std::stop_source end_run;
    command.stop = end_run.get_token();
    std::stop_callback on_gateway_stop(options.stop, [&end_run] { end_run.request_stop(); });

    RunState state;
    auto on_line = [&](std::string_view line) {
        if (state.failure) return;
        if (!core::is_valid_utf8(line)) {
            state.failure = ModelError(std::string("claude CLI read error: stream did not contain valid UTF-8"), CallOutcome::Transport);
            end_run.request_stop();
            return;
        }
        line = core::utf8::trim(line);
        if (line.empty()) return;
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded()) return;
        on_event(event, state);
        if (state.failure) end_run.request_stop();
    };
    auto out = core::run_process_streaming(command, on_line);
    if (!out) return std::unexpected(ModelError(fmt::format("claude CLI spawn error: {}", out.error().to_string()), CallOutcome::Transport));
    const auto& exit = out->status;
    if (state.failure) return std::unexpected(*state.failure);
    if (exit.cancelled && options.stop.stop_requested())
        return std::unexpected(ModelError(std::string("claude CLI run stopped"), CallOutcome::Stopped));
    if (state.facts.assistant_error)
        return std::unexpected(ModelError(fmt::format("claude CLI assistant error: {}", state.facts.reason()),
                                          agent::classify_run(state.facts, out->stderr_text)));
    if (exit.timed_out) {
        const auto secs = seconds_text(options.hard_timeout);
        log::warn(CLAUDE_COMMAND_TARGET, "claude CLI hard timeout ({}s) — killing process", secs);
        return std::unexpected(ModelError(fmt::format("claude CLI hard timeout ({}s, partial output: {} chars)", secs,
                                                      core::utf8::count_chars(state.gathered)),
                                          CallOutcome::TimedOut));
    }
    // A child that delivered its result but will not exit (a grandchild holding the pipe, say)
    // has answered; without a result the lingering is a failure.
    const bool answered = exit.code == 0 || (exit.lingered && state.saw_result);
    if (!answered) {
        if (exit.lingered)
            return std::unexpected(ModelError(fmt::format("wait error: claude CLI did not exit within {}s after its output ended",
                                                          seconds_text(options.exit_wait_after_output)),
                                              CallOutcome::Transport));
        auto outcome = agent::classify_run(state.facts, out->stderr_text);
        if (outcome == CallOutcome::Unknown) outcome = CallOutcome::Transport;
        const std::string stderr_text = core::utf8_lossy(out->stderr_text);
        const auto stderr_line = core::utf8::trim(core::utf8::first_chars(stderr_text, 400));
        return std::unexpected(ModelError(
            stderr_line.empty() ? fmt::format("claude CLI exit {} (stream tail: {})", exit.code.value_or(-1),
                                              core::utf8::debug_quoted(core::utf8::first_chars(state.gathered, 120)))
                                : fmt::format("claude CLI exit {}: {}", exit.code.value_or(-1), stderr_line),
            outcome));
    }
    auto text = core::utf8::trim(state.gathered);
    if (text.empty()) return std::unexpected(ModelError(std::string("Empty response from claude CLI")));
    return ClaudeReply{std::string(text), state.usage, state.cost_usd};
}

}  // namespace vellomar::gateway::model
