#include "agent/finished_run.hpp"

#include "core/log.hpp"
#include "stores/cost_telemetry.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

namespace vellomar::agent {

namespace {

// At most the last 2048 bytes, starting on a character.
std::string stderr_kept(std::string_view raw) {
    std::string text = core::utf8_lossy(raw);
    if (text.size() <= STDERR_KEEP_BYTES) return text;
    return text.substr(core::utf8::ceil_boundary(text, text.size() - STDERR_KEEP_BYTES));
}

// A run cut at its limit: the limit goes with it, for the notice to name.
ModelError timed_out(std::string text, std::chrono::milliseconds limit) {
    ModelError error(std::move(text), CallOutcome::TimedOut);
    error.limit = limit;
    return error;
}

// The reading of a verbatim route (the lightweight call): the program's text as it stands.
ModelResult verbatim_outcome(const RunBounds& bounds, const core::ProcessOutput& out, const StreamReader& reader,
                             const std::string& kept_stderr) {
    const auto& status = out.status;
    if (reader.failure()) return std::unexpected(*reader.failure());
    if (status.cancelled && bounds.stop.stop_requested())
        return std::unexpected(ModelError(std::string("claude CLI run stopped"), CallOutcome::Stopped));
    if (status.timed_out && reader.candidate().empty())
        return std::unexpected(timed_out(fmt::format("claude CLI hard timeout ({}s, no output)", seconds_text(bounds.hard_timeout)),
                                         bounds.hard_timeout));
    if (auto unfinished = reader.unfinished_failure(kept_stderr)) return std::unexpected(std::move(*unfinished));
    if (!reader.candidate().empty()) return ClaudeReply{reader.candidate(), reader.usage(), reader.cost_usd()};
    if (!status.success()) {
        auto outcome = agent::classify_run(reader.facts(), kept_stderr);
        if (outcome == CallOutcome::Unknown) outcome = CallOutcome::Transport;
        return std::unexpected(ModelError(fmt::format("claude CLI exited with {}", status.describe()), outcome));
    }
    return std::unexpected(ModelError(std::string("Empty response from lightweight CLI call"), CallOutcome::EmptyResponse));
}

// The answer, or the error, that a finished run's output and stream amount to.
ModelResult print_outcome(const RunReading& rules, const RunBounds& bounds, const core::Result<core::ProcessOutput>& out, const StreamReader& reader,
                          const std::optional<std::string>& read_error, std::string* stderr_out) {
    if (!out) {
        // A program that cannot be started here would not start for another account either.
        ModelError error(fmt::format("claude CLI spawn error: {}", out.error().to_string()), CallOutcome::Transport);
        error.local = true;
        return std::unexpected(std::move(error));
    }
    const auto& status = out->status;
    const std::string kept_stderr = stderr_kept(out->stderr_text);
    if (stderr_out != nullptr) *stderr_out = kept_stderr;
    if (read_error) return std::unexpected(ModelError(*read_error, CallOutcome::Transport));
    if (rules.verbatim) return verbatim_outcome(bounds, *out, reader, kept_stderr);
    if (reader.failure()) {
        const auto& failure = *reader.failure();
        if (!reader.failed_in_result()) return std::unexpected(failure);
        const auto trimmed = core::utf8::trim(kept_stderr);
        if (trimmed.empty()) return std::unexpected(failure);
        return std::unexpected(failure.reworded(fmt::format("{} | stderr: {}", failure.text, core::truncate_bytes(trimmed, STDERR_SUFFIX_BYTES))));
    }
    // Ended by the gateway's stop: nobody's fault, and no answer.
    if (status.cancelled && bounds.stop.stop_requested())
        return std::unexpected(ModelError(std::string("claude CLI run stopped"), CallOutcome::Stopped));
    if (auto unfinished = reader.unfinished_failure(kept_stderr)) return std::unexpected(std::move(*unfinished));
    const int exit_code = status.code.value_or(-1);
    auto diagnostics = [&] {
        return reader.diagnostics().render(exit_code, core::utf8::first_chars(kept_stderr, STDERR_TAIL_CHARS));
    };
    const bool finished = reader.diagnostics().result_events > 0;
    if (status.timed_out) {
        const auto secs = seconds_text(bounds.hard_timeout);
        log::warn(bounds.log_target, "claude CLI hard timeout ({}s) — killing process", secs);
        // A chat reply says it got nothing; a turn that answers only when finished counts what it got.
        if (reader.candidate().empty() && rules.partial_answers)
            return std::unexpected(timed_out(fmt::format("claude CLI hard timeout ({}s, no output)", secs), bounds.hard_timeout));
        if (!rules.partial_answers)
            return std::unexpected(timed_out(fmt::format("claude CLI hard timeout ({}s, partial output: {} chars)", secs,
                                                         core::utf8::count_chars(reader.candidate())),
                                             bounds.hard_timeout));
        log::warn(bounds.log_target, "claude CLI hard timeout — returning partial result ({} chars)",
                  core::utf8::count_chars(reader.candidate()));
    } else if (!status.success()) {
        // A child that ended its output with an answer but did not exit has still answered; a
        // dispatched turn only when its run had finished.
        const bool answered_then_lingered =
            status.lingered && !core::utf8::trim(reader.candidate()).empty() && (rules.partial_answers || finished);
        if (status.lingered && !answered_then_lingered)
            return std::unexpected(ModelError(fmt::format("wait error: claude CLI did not exit within {}s after its output ended",
                                                          seconds_text(bounds.exit_wait_after_output)),
                                              CallOutcome::Transport));
        if (!answered_then_lingered) {
            auto outcome = agent::classify_run(reader.facts(), kept_stderr);
            if (outcome == CallOutcome::Unknown) outcome = CallOutcome::Transport;
            return std::unexpected(ModelError(fmt::format("claude CLI exit {} (stream tail: {}) [{}]", exit_code,
                                                          core::utf8::debug_quoted(core::utf8::first_chars(reader.candidate(), STREAM_TAIL_CHARS)),
                                                          diagnostics()),
                                              outcome));
        }
    }
    const auto text = core::utf8::trim(reader.candidate());
    if (text.empty()) {
        // The chat's error carries what the stream held; a turn's is the plain words, its
        // diagnostics in the log.
        if (rules.partial_answers)
            return std::unexpected(ModelError(fmt::format("Empty response from claude CLI ({})", diagnostics()), CallOutcome::EmptyResponse));
        log::emit(log::Level::Warn, bounds.log_target, "Empty response from claude CLI", {{"diagnostics", diagnostics()}});
        return std::unexpected(ModelError(std::string("Empty response from claude CLI"), CallOutcome::EmptyResponse));
    }
    return ClaudeReply{std::string(text), reader.usage(), reader.cost_usd()};
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) : fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

ModelResult read_finished_run(const PrintRun& run, const RunReading& rules, const RunBounds& bounds, std::string* stderr_out) {
    auto result = print_outcome(rules, bounds, run.out, run.reader, run.read_error, stderr_out);
    // A run that failed after the service answered (an empty answer the program asked for again,
    // a run cut at its turn limit) was paid for all the same: its figures go with the error.
    if (!result && !result.error().cost_usd) {
        auto& error = result.error();
        error.usage = run.reader.usage();
        error.cost_usd = run.reader.cost_usd();
        // A run that ended before its result (stopped, cut at its time limit) names no cost of
        // its own, yet the requests the stream showed were paid: priced as the ledger prices
        // usage.
        if (!error.cost_usd && error.usage && (error.usage->total_input() > 0 || error.usage->output_tokens > 0))
            error.cost_usd = stores::list_price_usd(*error.usage);
    }
    return result;
}

}  // namespace vellomar::agent
