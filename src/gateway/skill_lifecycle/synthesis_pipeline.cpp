#include "gateway/skill_lifecycle/synthesis_pipeline.hpp"

#include "core/agent_id.hpp"
#include "core/async.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "stores/evolution_emitter.hpp"
#include "stores/evolution_logger.hpp"
#include "gateway/model/direct_api.hpp"
#include "gateway/skill_lifecycle/graduation.hpp"
#include "gateway/skill_lifecycle/scanner.hpp"
#include "gateway/skill_lifecycle/synthesizer.hpp"
#include "net/base_address.hpp"
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view PIPELINE_TARGET = "vellomar_gateway::skill_synthesis_pipeline::pipeline";
constexpr std::string_view MESSAGES_API_BASE_VARIABLE = "ANTHROPIC_BASE_URL";
constexpr auto EMITTER_DRAIN_LIMIT = std::chrono::seconds(5);

std::string two_digits(unsigned value) { return fmt::format("{:02}", value); }

// "%Y%m%d-%H%M" of the instant in UTC.
std::string compact_minute(core::Timestamp t) {
    const auto date = core::utc_date(t);
    const auto day_start = std::chrono::floor<std::chrono::days>(t);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(t - day_start).count();
    return fmt::format("{}{}{}-{}{}", date.substr(0, 4), date.substr(5, 2), date.substr(8, 2),
                       two_digits(static_cast<unsigned>(minutes / 60)), two_digits(static_cast<unsigned>(minutes % 60)));
}

SynthesisTrigger trigger_for(const ScoredTrajectory& trajectory) {
    SynthesisTrigger trigger;
    trigger.agent_id = trajectory.agent_id;
    trigger.topic = fmt::format("{}-trajectory-{}", trajectory.agent_id, compact_minute(trajectory.started_at));
    for (const auto& event : trajectory.events) {
        trigger.evidence.push_back(fmt::format("agent={} success={} effectiveness_delta={:.2f} complexity={:.2f}",
                                               event.agent_id, event.success, event.effectiveness_score_delta,
                                               event.task_complexity));
    }
    trigger.avg_composite_error = 1.0 - trajectory.score;
    trigger.gap_count = trajectory.event_count;
    return trigger;
}

std::vector<std::string> skill_names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return names;
    for (const auto& entry : it) {
        const auto file_name = entry.path().filename().string();
        if (file_name.size() > 3 && file_name.ends_with(".md")) names.push_back(file_name.substr(0, file_name.size() - 3));
    }
    return names;
}

std::string read_soul(const std::filesystem::path& path) {
    auto text = core::read_bytes(path, core::AGENT_FILE_READ_LIMIT);
    if (!text || !core::is_valid_utf8(*text)) return {};
    return std::move(*text);
}

void warn_pipeline(const std::string& message) { log::warn(PIPELINE_TARGET, "{}", message); }

struct Prepared {
    std::filesystem::path skills_dir;
    std::filesystem::path global_dir;
    std::vector<std::string> taken;
    std::string soul;
};

// Steps 7-9 of one candidate, on the blocking pool: the file appears only after its scan passed,
// never over an existing skill of the same name, and is removed again when graduation fails.
std::expected<GraduationRecord, std::string> write_and_graduate(const SynthesizedSkill& skill,
                                                                const ScoredTrajectory& trajectory,
                                                                const PipelineConfig& config, const Prepared& prepared,
                                                                const std::string& label) {
    if (auto made = core::create_dirs(prepared.skills_dir); !made) {
        return std::unexpected(fmt::format("{} Failed to create SKILLS dir: {}", label, made.error().detail()));
    }
    const auto skill_path = prepared.skills_dir / fmt::format("{}.md", skill.name);
    auto created = core::create_exclusive_owner_only(skill_path, skill.content);
    if (!created) return std::unexpected(fmt::format("{} Failed to write skill file: {}", label, created.error().detail()));
    if (!created->created) {
        return std::unexpected(fmt::format("{} Failed to write skill file: {} already exists", label, skill_path.string()));
    }
    GraduationCandidate candidate{skill.name, config.target_agent_id, trajectory.score, trajectory.event_count,
                                  trajectory.started_at, true};
    auto record = graduate_to_global(candidate, prepared.skills_dir, prepared.global_dir);
    if (!record) {
        std::error_code ignored;
        std::filesystem::remove(skill_path, ignored);
        return std::unexpected(
            fmt::format("{} Graduation to global scope failed for '{}': {}", label, skill.name, record.error()));
    }
    append_graduation_log(*record, config.home_dir);
    return record;
}

}  // namespace

PipelineConfig PipelineConfig::defaults(std::filesystem::path home) {
    PipelineConfig config;
    config.events_dir = stores::evolution::resolve_default_dir();
    config.home_dir = std::move(home);
    return config;
}

std::optional<std::string> PipelineConfig::validate() const {
    if (auto scorer_error = scorer.validate()) return scorer_error;
    if (lookback_days == 0) return std::string("lookback_days must be >= 1");
    if (target_agent_id.empty()) return std::string("target_agent_id must not be empty");
    // The id names a directory under <home>/agents: anything else could write elsewhere.
    if (!core::is_valid_agent_id(target_agent_id)) {
        return fmt::format("target_agent_id is not a valid agent id: {}", core::utf8::debug_quoted(target_agent_id));
    }
    return std::nullopt;
}

std::string PipelineRun::summary() const {
    if (dry_run) {
        return fmt::format("[DRY RUN] Parsed {} events \u2192 {} trajectories \u2192 {} top-20% candidates (0 graduated, {} errors)",
                           events_parsed, trajectory_count, candidates.size(), errors.size());
    }
    return fmt::format("Parsed {} events \u2192 {} trajectories \u2192 {} top-20% candidates \u2192 {} skills graduated ({} errors)",
                       events_parsed, trajectory_count, candidates.size(), graduated, errors.size());
}

boost::asio::awaitable<std::pair<std::size_t, std::vector<std::string>>> graduate_trajectories(
    const std::vector<ScoredTrajectory>& trajectories, const PipelineConfig& config, PipelineServices services) {
    std::vector<std::string> errors;
    if (!config.api_key || config.api_key->empty()) {
        log::warn(PIPELINE_TARGET, "No API key configured \u2014 skipping Phase 2 graduation");
        errors.emplace_back(PHASE2_SKIPPED_NO_KEY);
        co_return std::pair{std::size_t{0}, std::move(errors)};
    }
    auto prepare = [&config] {
        Prepared prepared;
        const auto agent_dir = config.home_dir / "agents" / config.target_agent_id;
        prepared.skills_dir = agent_dir / "SKILLS";
        prepared.global_dir = config.home_dir / "skills";
        prepared.taken = skill_names_in(prepared.skills_dir);
        prepared.soul = read_soul(agent_dir / "SOUL.md");
        return prepared;
    };
    auto prepared = co_await core::on_blocking_pool(prepare);

    std::unique_ptr<stores::evolution::EvolutionEventEmitter> own_emitter;
    auto* emitter = services.emitter;
    if (emitter == nullptr) {
        own_emitter = std::make_unique<stores::evolution::EvolutionEventEmitter>(stores::evolution::EvolutionEventEmitter::from_env());
        emitter = own_emitter.get();
    }
    std::unique_ptr<model::Endpoint> own_endpoint;
    std::optional<std::string> endpoint_error;
    const auto* endpoint = services.messages_api;
    if (endpoint == nullptr) {
        // A refused override must not quietly fall back to the real service.
        auto base = messages_api_base();
        if (base) own_endpoint = std::make_unique<model::Endpoint>(std::move(*base));
        else endpoint_error = std::move(base.error());
        endpoint = own_endpoint.get();
    }

    std::size_t graduated = 0;
    const auto total = trajectories.size();
    for (std::size_t i = 0; i < total; ++i) {
        const auto& trajectory = trajectories[i];
        const auto label = fmt::format("[{}/{}] agent={} score={:.3f}", i + 1, total, trajectory.agent_id, trajectory.score);
        const auto fail = [&errors](std::string message) {
            warn_pipeline(message);
            errors.push_back(std::move(message));
        };

        SynthesisInput input{trigger_for(trajectory), {}, prepared.soul, prepared.taken};
        if (endpoint_error) {
            fail(fmt::format("{} LLM call failed: {}", label, *endpoint_error));
            continue;
        }
        auto prompt = build_synthesis_prompt(input);
        std::string model(SYNTHESIS_MODEL);
        std::string system(SYNTHESIS_SYSTEM_PROMPT);
        std::vector<model::PriorMessage> no_history;
        auto answer = co_await model::call_direct_api_with_dynamic(*endpoint, *config.api_key, std::move(model),
                                                                        std::move(system), std::nullopt,
                                                                        std::move(no_history), std::move(prompt));
        if (!answer) {
            fail(fmt::format("{} LLM call failed: {}", label, answer.error().text));
            continue;
        }
        auto skill = parse_synthesis_response(answer->text, input.trigger, prepared.taken);
        if (!skill) {
            fail(fmt::format("{} Synthesis parse failed: {}", label, skill.error()));
            continue;
        }
        // Kebab-case already keeps the name to one path component; checked again because the
        // name is about to become a file name.
        if (!is_single_path_component(skill->name)) {
            fail(fmt::format("{} Synthesis parse failed: Skill name is not kebab-case: '{}'", label, skill->name));
            continue;
        }
        const auto scan = scan_skill(skill->content);
        if (!scan.passed) {
            fail(fmt::format("{} Security scan FAILED for '{}' (risk={}, {} findings)", label, skill->name,
                             to_string(scan.risk_level), scan.findings.size()));
            continue;
        }
        log::info(PIPELINE_TARGET, "{} Security scan passed for '{}'", label, skill->name);

        auto work = [&] { return write_and_graduate(*skill, trajectory, config, prepared, label); };
        auto record = co_await core::on_blocking_pool(work);
        if (!record) {
            fail(std::move(record.error()));
            continue;
        }
        if (log::enabled(log::Level::Info, PIPELINE_TARGET)) {
            log::emit(log::Level::Info, PIPELINE_TARGET, fmt::format("{} Graduated '{}' to global Skill Bank", label, skill->name),
                      {{"skill", skill->name}, {"score", fmt::format("{:.3f}", trajectory.score)}});
        }
        nlohmann::json metadata = {{"quality_score", trajectory.score},
                                   {"source_trajectories", trajectory.event_count},
                                   {"pipeline_version", PIPELINE_VERSION},
                                   {"source_agent", trajectory.agent_id},
                                   {"window_start", core::to_rfc3339(trajectory.started_at)}};
        emitter->emit_skill_graduate(config.target_agent_id, skill->name, metadata);
        prepared.taken.push_back(skill->name);
        ++graduated;
    }
    if (own_emitter) own_emitter->wait_idle(EMITTER_DRAIN_LIMIT);
    if (log::enabled(log::Level::Info, PIPELINE_TARGET)) {
        log::emit(log::Level::Info, PIPELINE_TARGET, "Phase 2 graduation complete",
                  {{"graduated", std::to_string(graduated)}, {"errors", std::to_string(errors.size())}});
    }
    co_return std::pair{graduated, std::move(errors)};
}

boost::asio::awaitable<PipelineRun> run(PipelineConfig config, PipelineServices services) {
    PipelineRun result;
    result.started_at = core::now_utc();
    result.dry_run = config.dry_run;
    if (auto invalid = config.validate()) {
        result.errors.push_back(fmt::format("Config validation failed: {}", *invalid));
        result.finished_at = core::now_utc();
        co_return result;
    }

    auto read = [&config] { return parse_events_from_dir(config.events_dir, config.lookback_days); };
    auto events = co_await core::on_blocking_pool(read);
    if (log::enabled(log::Level::Info, PIPELINE_TARGET)) {
        log::emit(log::Level::Info, PIPELINE_TARGET, "Rollout-to-Skill pipeline: events parsed",
                  {{"events", std::to_string(events.size())},
                   {"events_dir", config.events_dir.string()},
                   {"lookback_days", std::to_string(config.lookback_days)}});
    }
    if (events.empty()) {
        log::info(PIPELINE_TARGET, "No gvu_generation events found \u2014 pipeline run complete (nothing to process)");
        result.finished_at = core::now_utc();
        co_return result;
    }

    auto [kept, total] = score_and_filter(events, config.scorer);
    if (log::enabled(log::Level::Info, PIPELINE_TARGET)) {
        log::emit(log::Level::Info, PIPELINE_TARGET, "Top trajectories selected by quality scorer",
                  {{"total", std::to_string(total)}, {"top_n", std::to_string(kept.size())}});
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto& t = kept[i];
            const double rate = t.event_count == 0 ? 0.0 : 100.0 * t.success_count / t.event_count;
            log::emit(log::Level::Info, PIPELINE_TARGET, "Top trajectory",
                      {{"rank", std::to_string(i + 1)},
                       {"agent", t.agent_id},
                       {"score", fmt::format("{:.3f}", t.score)},
                       {"success_rate", fmt::format("{:.1f}%", rate)},
                       {"events", std::to_string(t.event_count)}});
        }
    }

    if (config.dry_run) {
        if (log::enabled(log::Level::Info, PIPELINE_TARGET)) {
            log::emit(log::Level::Info, PIPELINE_TARGET,
                      fmt::format("DRY RUN: would graduate {} skill(s) \u2014 skipping Skill Bank writes", kept.size()),
                      {{"count", std::to_string(kept.size())}});
        }
    } else {
        auto [graduated, errors] = co_await graduate_trajectories(kept, config, services);
        result.graduated = graduated;
        for (auto& error : errors) result.errors.push_back(std::move(error));
    }

    result.finished_at = core::now_utc();
    result.candidates = std::move(kept);
    result.events_parsed = events.size();
    result.trajectory_count = total;
    if (log::enabled(log::Level::Info, PIPELINE_TARGET)) {
        log::emit(log::Level::Info, PIPELINE_TARGET, "Rollout-to-Skill pipeline run complete", {{"summary", result.summary()}});
    }
    co_return result;
}

std::optional<std::string> synthesis_api_key(const std::filesystem::path& home) {
    if (auto env = core::env::text("ANTHROPIC_API_KEY"); env && !env->empty()) return env;
    return security::read_encrypted_config_field(home, "api", "anthropic_api_key");
}

std::expected<std::string, std::string> messages_api_base() {
    const auto value = core::env::text(MESSAGES_API_BASE_VARIABLE);
    if (!value || value->empty()) return std::string(model::DEFAULT_BASE_URL);
    return net::check_base(MESSAGES_API_BASE_VARIABLE, *value);
}

}  // namespace vellomar::gateway::skill_lifecycle
