// logs.subscribe and logs.unsubscribe: they answer and log; the connection switches its own log
// stream by the rows' OnConnection.
#include "core/log.hpp"
#include "gateway/handlers/method.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers::logs {

struct FilterParams {
    // A request without `filter` gets "*" back in the answer.
    std::string filter = "*";
};

}  // namespace vellomar::gateway::handlers::logs

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::logs::FilterParams> {
    using P = gateway::handlers::logs::FilterParams;
    static constexpr std::string_view name = "FilterParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::filter>("filter")};
};

namespace vellomar::gateway::handlers {

namespace logs {

constexpr std::string_view LOGS_TARGET = "vellomar_gateway::handlers";

// The least severe level that reaches the live log, so the dashboard can say what it shows.
std::string_view shown_log_level() {
    using log::Level;
    // The order matters: levels run from least to most severe and the first enabled one wins. With
    // Trace and Debug disabled and Info enabled, the answer is Info's name. If none of the five is
    // enabled, Off is reported.
    for (auto level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
        if (log::enabled(level, "vellomar")) return log::level_name(level);
    return log::level_name(Level::Off);
}

// The filter is only echoed in the answer; nothing in this function applies it to the stream.
// Parameters that can't be read end the call before anything is logged.
Reply subscribe(MethodCall& call) {
    auto p = call.params.read<FilterParams>();
    if (!p) return std::move(p.error());
    log::info(LOGS_TARGET, "logs.subscribe activated — WebSocket push enabled for this connection");
    return Reply::ok(nlohmann::json{{"success", true},
                                    {"subscribed", true},
                                    {"filter", std::move(p->filter)},
                                    {"level", shown_log_level()},
                                    {"message", "Log push active — events will stream on this WebSocket connection"}});
}

// Answers the same way whether or not the connection was subscribed, since no subscription state
// is looked up here.
Reply unsubscribe(MethodCall& call) {
    auto p = call.params.read<FilterParams>();
    if (!p) return std::move(p.error());
    log::info(LOGS_TARGET, "logs.unsubscribe — WebSocket push disabled for this connection");
    return Reply::ok(nlohmann::json{{"success", true}, {"subscribed", false}, {"filter", std::move(p->filter)}});
}

// The last column is what ties each method to the connection's stream. Subscribing needs a
// manager, while unsubscribing has no gate, so a connection can turn its stream off whatever the
// caller's role.
constexpr MethodDef ROWS[] = {
    {"logs.subscribe", Gate::manager(), Receives::Params, direct(subscribe), OnConnection::LogStreamOn},
    {"logs.unsubscribe", Gate::none(), Receives::Params, direct(unsubscribe), OnConnection::LogStreamOff},
};

}  // namespace logs

std::span<const MethodDef> logs_methods() { return rows_of<logs::ROWS>(); }

}  // namespace vellomar::gateway::handlers
