// A pooled turn's failure as the print routes' outcomes.
#include "cli_runtime/pty_runtime.hpp"
#include "gateway/model/pty_route.hpp"

namespace vellomar::gateway::model {

ModelError pooled_model_error(const cli_runtime::PooledFailure& failure) {
    using K = cli_runtime::PooledFailure::Kind;
    switch (failure.kind) {
    case K::Api: {
        // The transcript's error record carries what the stream's assistant event does.
        agent::RunFacts facts;
        facts.is_error = true;
        facts.result_text = failure.api ? failure.api->text : failure.text;
        if (failure.api) {
            facts.assistant_error = failure.api->code;
            facts.api_error_status = failure.api->status;
            facts.api_error_type = failure.api->type;
            facts.api_error = failure.api->api_error;
        }
        ModelError error(failure.text, agent::classify_run(facts, ""));
        if (failure.api) error.retry_after = failure.api->retry_after;
        return error;
    }
    case K::Dialog: return ModelError(failure.text, CallOutcome::Dialog);
    case K::FirstRun: return ModelError(failure.text, CallOutcome::SetupNeeded);
    case K::TimedOut: return ModelError(failure.text, CallOutcome::TimedOut);
    case K::Stopped: return ModelError(failure.text, CallOutcome::Stopped);
    case K::NoProgram: return ModelError(failure.text, CallOutcome::BinaryMissing);
    case K::Transport: return ModelError(failure.text, CallOutcome::Transport);
    // Told as the print route tells it: the model answered, with nothing.
    case K::EmptyAnswer: return ModelError("Empty response from claude CLI", CallOutcome::EmptyResponse);
    }
    return ModelError(failure.text, CallOutcome::Unknown);
}

}  // namespace vellomar::gateway::model
