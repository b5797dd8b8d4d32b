#include "gateway/assembly/services.hpp"

#include "core/log.hpp"

namespace vellomar::gateway::assembly {

namespace {
constexpr std::string_view SERVICES_TARGET = "vellomar_gateway::assembly";
}

void AbsentService::start(StartContext&) {
    log::debug(SERVICES_TARGET, "{} is not part of this build; the gateway runs without it", name_);
}

GatewayServices GatewayServices::this_build() {
    auto absent = [](std::string name) { return std::make_shared<AbsentService>(std::move(name)); };
    GatewayServices s;
    s.cost_telemetry = absent("Cost telemetry");
    s.redaction = absent("Redaction pipeline");
    s.wiki_trust = absent("Wiki trust store");
    s.adaptive_routing = absent("Adaptive routing loop");
    s.prediction = std::make_shared<AbsentPrediction>();
    s.evolution_loop = absent("GVU evolution loop");
    s.telegram = absent("Telegram channel");
    s.discord = absent("Discord channel");
    s.line = absent("LINE channel");
    s.heartbeat = absent("Heartbeat scheduler");
    s.cron_scheduler = absent("Cron scheduler");
    s.health_probe = absent("Account health probe");
    s.dispatcher = absent("Agent dispatcher");
    s.reminders = absent("Reminder scheduler");
    s.summarizer = absent("Session summarizer");
    s.pty_runtime = absent("PTY runtime");
    return s;
}

}  // namespace vellomar::gateway::assembly
