#include "gateway/assembly/services.hpp"

#include "core/log.hpp"
#include "redaction/gc.hpp"
#include "redaction/manager.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include <optional>

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view SERVICES_TARGET = "vellomar_gateway::assembly";

// The redaction manager of config.toml's [redaction], with its vault collector, which runs for
// as long as the gateway does. The manager logs how it came up (off, failed, enabled).
class RedactionService final : public GatewayService {
public:
    std::string_view name() const override { return "Redaction pipeline"; }
    void start(StartContext& ctx) override {
        auto started = redaction::manager::start_from_home(ctx.home);
        if (!started.manager) return;
        manager_ = std::move(started.manager);
        auto& io = static_cast<boost::asio::io_context&>(
            boost::asio::query(ctx.executor, boost::asio::execution::context));
        gc_.emplace(redaction::gc::spawn_gc(io, manager_->vault(), manager_->audit(),
                                            redaction::gc::GcSettings::for_gateway(manager_->config())));
    }

private:
    std::shared_ptr<redaction::manager::RedactionManager> manager_;
    std::optional<redaction::gc::GcTask> gc_;
};

}  // namespace

void AbsentService::start(StartContext&) {
    log::debug(SERVICES_TARGET, "{} is not part of this build; the gateway runs without it", name_);
}

GatewayServices GatewayServices::this_build() {
    auto absent = [](std::string name) { return std::make_shared<AbsentService>(std::move(name)); };
    GatewayServices s;
    s.cost_telemetry = absent("Cost telemetry");
    s.redaction = std::make_shared<RedactionService>();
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
    return s;
}

}  // namespace vellomar::gateway::assembly
