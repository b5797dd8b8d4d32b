// The redaction manager: the one object through which the gateway, the reply pipeline, the
// channels and the MCP server use redaction. Built once per process from [redaction] and the
// home directory; owns the compiled rules, the vault, the audit sink, the egress evaluator and
// the per-agent key cache, and hands out a pipeline per agent and session.
//
//     auto started = redaction::start(home, config);  // logs what happened
//     if (started.enabled && !started.manager) refuse_unmasked_output();
//     auto p = started.manager->pipeline(agent_id, session_id);
//     auto decision = started.manager->decide_tool_call(tool, args, agent_id, session_id);
#pragma once

#include "redaction/config.hpp"
#include "redaction/egress.hpp"
#include "redaction/error.hpp"
#include "redaction/fwd.hpp"
#include "redaction/pipeline.hpp"
#include "redaction/token.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>


namespace vellomar::redaction {

// The redaction store under a home directory.
struct ManagerPaths {
    std::filesystem::path keys_dir;
    std::filesystem::path vault_db;
    std::filesystem::path override_flag;
    std::optional<std::filesystem::path> audit_log;  // none: audit events are dropped

    static ManagerPaths under_home(const std::filesystem::path& home);
    // <home>/redaction: where profile files are looked up (the keys directory's parent).
    std::filesystem::path profiles_dir() const;
};

class RedactionManager {
public:
    // Validates the settings, gathers and compiles the rules, opens the vault and picks the audit
    // sink. Does not look at `enabled`: callers decide on it first.
    static std::expected<std::shared_ptr<RedactionManager>, RedactionError> open(redaction::RedactionConfig config,
                                                                                ManagerPaths paths);

    // A pipeline for this agent and session (no session: salts of the session "default").
    std::expected<redaction::RedactionPipeline, RedactionError> pipeline(std::string_view agent_id,
                                                                         std::optional<std::string> session_id = {});
    // The agent's key: cached, else read (or created) from its key file.
    std::expected<redaction::AgentKey, RedactionError> agent_key(std::string_view agent_id);
    // Whether a tool call may go out, and in which form (see egress.hpp: on Restore `args` has its
    // tokens replaced). A caller that gets an error must refuse the call.
    std::expected<redaction::EgressDecision, RedactionError> decide_tool_call(std::string_view tool, nlohmann::json& args,
                                                                            std::string_view agent_id,
                                                                            std::optional<std::string_view> session_id);

    const redaction::RedactionConfig& config() const { return config_; }
    const ManagerPaths& paths() const { return paths_; }
    const redaction::RuleEngine& engine() const { return *engine_; }
    std::size_t rule_count() const;
    const std::shared_ptr<vault::VaultStore>& vault() const { return vault_; }
    const std::shared_ptr<redaction::AuditSink>& audit() const { return audit_; }

    RedactionManager(redaction::RedactionConfig config, ManagerPaths paths, std::shared_ptr<const redaction::RuleEngine> engine,
                     std::shared_ptr<vault::VaultStore> vault, std::shared_ptr<redaction::AuditSink> audit);
    ~RedactionManager();

private:
    redaction::RedactionConfig config_;
    ManagerPaths paths_;
    std::shared_ptr<const redaction::RuleEngine> engine_;
    std::shared_ptr<vault::VaultStore> vault_;
    std::shared_ptr<redaction::AuditSink> audit_;
    redaction::EgressEvaluator egress_;
    std::mutex key_mu_;
    std::unordered_map<std::string, redaction::AgentKey> key_cache_;
};

std::expected<std::shared_ptr<RedactionManager>, RedactionError> build_manager_from_home(
    const std::filesystem::path& home, redaction::RedactionConfig config);

// What a process start made of [redaction].
struct Started {
    bool enabled = false;  // config.toml read and [redaction] enabled
    std::shared_ptr<RedactionManager> manager;  // set when enabled and opened
    std::optional<RedactionError> error;        // why an enabled manager did not open
};

// Opens the manager under `home` when [redaction] of config.toml (as the process parsed it once)
// is enabled, logging the outcome the way every process start does ("not enabled" at debug, a
// failed open at warning, success at info). When `enabled` is set but there is no manager,
// secrets would leave unmasked: the caller decides whether to refuse or run on without redaction.
Started start(const std::filesystem::path& home, const core::tree::Node& config);

}  // namespace vellomar::redaction
