// The fire-and-forget front of the audit trail: producers call one typed emit_* per event; the
// event is built here and written by the logger on the blocking pool, so a producer never waits
// for the disk and never sees a write failure (the logger logs it).
#pragma once

#include "stores/evolution_logger.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

namespace vellomar::stores::evolution {

class EvolutionEventEmitter {
public:
    explicit EvolutionEventEmitter(std::shared_ptr<EvolutionEventLogger> logger);
    // A new emitter on a logger of the audit directory resolve_default_dir() names. The gateway
    // builds one at start and hands it to its services.
    static EvolutionEventEmitter from_env();

    void emit_skill_activate(std::string_view agent_id, std::string_view skill_id, std::string_view trigger);
    void emit_skill_deactivate(std::string_view agent_id, std::string_view skill_id, std::string_view trigger,
                               const nlohmann::json& metadata);
    void emit_security_scan(std::string_view agent_id, std::string_view skill_id, bool passed,
                            const nlohmann::json& metadata);
    void emit_gvu_generation(std::string_view agent_id, Outcome outcome, std::string_view trigger,
                             const nlohmann::json& metadata);
    void emit_skill_graduate(std::string_view agent_id, std::string_view skill_id, const nlohmann::json& metadata);

    // Waits until every event emitted so far through this emitter's logger has been handled
    // (for tests and an orderly shutdown); false when the time ran out first.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    const std::shared_ptr<EvolutionEventLogger>& logger() const { return logger_; }

private:
    struct Pending;
    void spawn(AuditEvent event);

    std::shared_ptr<EvolutionEventLogger> logger_;
    std::shared_ptr<Pending> pending_;
};

// The trigger signal of a GVU run from its trigger context text.
std::string_view gvu_trigger_signal(std::string_view trigger_context);

}  // namespace vellomar::stores::evolution
