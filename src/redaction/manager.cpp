/*
 * Builds the redaction manager from the settings and a home directory, then serves pipelines and
 * tool-call decisions from it. start reads the configuration, build_manager_from_home turns the
 * home into paths, and open goes through validation, rules, vault and audit sink, stopping at the
 * first error. Pipelines share the engine, vault and sink with the manager, while the agent keys
 * they derive their salts from are cached here under key_mu_.
 */
#include "redaction/manager.hpp"

#include "core/log.hpp"
#include "redaction/audit.hpp"
#include "redaction/engine.hpp"
#include "redaction/profiles.hpp"
#include "redaction/vault/key.hpp"
#include "redaction/vault/store.hpp"
#include "security/crypto_engine.hpp"

#include <fmt/core.h>

namespace vellomar::redaction {

namespace {

constexpr std::string_view MANAGER_TARGET = "vellomar_redaction::manager";

}  // namespace

ManagerPaths ManagerPaths::under_home(const std::filesystem::path& home) {
    const auto dir = home / "redaction";
    return ManagerPaths{dir / "keys", dir / "vault.db", dir / "override.flag", dir / "audit.jsonl"};
}

std::filesystem::path ManagerPaths::profiles_dir() const {
    const auto parent = keys_dir.parent_path();
    // Keys in /h/redaction/keys give /h/redaction/profiles. A bare relative "keys" has an empty
    // parent path, so the result is then keys/profiles.
    return (parent.empty() ? keys_dir : parent) / "profiles";
}

// egress_ takes its rules from the member config_, since the parameter has already been moved
// from. This needs config_ to stay declared before egress_ in the class.
RedactionManager::RedactionManager(redaction::RedactionConfig config, ManagerPaths paths,
                                   std::shared_ptr<const redaction::RuleEngine> engine,
                                   std::shared_ptr<vault::VaultStore> vault, std::shared_ptr<redaction::AuditSink> audit)
    : config_(std::move(config)),
      paths_(std::move(paths)),
      engine_(std::move(engine)),
      vault_(std::move(vault)),
      audit_(std::move(audit)),
      egress_(config_.tool_egress) {}

RedactionManager::~RedactionManager() {
    // Overwrites the cached key bytes before the map releases their memory.
    for (auto& [id, key] : key_cache_) security::wipe(key.data(), key.size());
}

std::size_t RedactionManager::rule_count() const { return engine_->rule_count(); }

std::expected<std::shared_ptr<RedactionManager>, RedactionError> RedactionManager::open(redaction::RedactionConfig config,
                                                                                       ManagerPaths paths) {
    if (auto ok = config.validate(); !ok) return std::unexpected(std::move(ok.error()));
    auto specs = redaction::gather_specs(config, paths.profiles_dir());
    if (!specs) return std::unexpected(std::move(specs.error()));
    auto engine = redaction::RuleEngine::from_specs(std::move(*specs));
    if (!engine) return std::unexpected(std::move(engine.error()));
    // Opened only after the settings and rules have been accepted, so a rule that does not compile
    // ends the start before the vault is touched.
    auto vault = vault::VaultStore::open(paths.vault_db, paths.keys_dir);
    if (!vault) return std::unexpected(std::move(vault.error()));
    std::shared_ptr<redaction::AuditSink> sink;
    if (paths.audit_log) {
        sink = std::make_shared<redaction::JsonlAuditSink>(*paths.audit_log, redaction::JsonlAuditSink::DEFAULT_MAX_BYTES);
    } else {
        // A sink object exists even without an audit path, so code that emits events needs no null
        // check.
        sink = std::make_shared<redaction::NullAuditSink>();
    }
    return std::make_shared<RedactionManager>(std::move(config), std::move(paths),
                                              std::make_shared<const redaction::RuleEngine>(std::move(*engine)),
                                              std::move(*vault), std::move(sink));
}

std::expected<redaction::AgentKey, RedactionError> RedactionManager::agent_key(std::string_view agent_id) {
    {
        std::lock_guard lock(key_mu_);
        // The key is returned as a copy, so it stays valid after the lock is released and the map
        // changes.
        if (auto it = key_cache_.find(std::string(agent_id)); it != key_cache_.end()) return it->second;
    }
    // The key file is read (or created) without the lock held.
    auto key = vault::load_or_generate(agent_id, paths_.keys_dir);
    // Failures are not cached; the next call for this agent tries the key file again.
    if (!key) return key;
    std::lock_guard lock(key_mu_);
    // Two threads can miss the cache for one agent and both load the key, in which case the later
    // one overwrites the entry.
    key_cache_.insert_or_assign(std::string(agent_id), *key);
    return key;
}

std::expected<redaction::RedactionPipeline, RedactionError> RedactionManager::pipeline(
    std::string_view agent_id, std::optional<std::string> session_id) {
    auto key = agent_key(agent_id);
    if (!key) return std::unexpected(std::move(key.error()));
    redaction::RedactionPipeline p(engine_, vault_, audit_, std::string(agent_id), std::move(session_id), *key,
                                  config_.sources, config_.vault_ttl_hours);
    // The pipeline's constructor has already derived its salts, so this local copy is no longer
    // needed. The cached copy stays for later calls.
    security::wipe(key->data(), key->size());
    return p;
}

std::expected<redaction::EgressDecision, RedactionError> RedactionManager::decide_tool_call(
    std::string_view tool, nlohmann::json& args, std::string_view agent_id, std::optional<std::string_view> session_id) {
    // This never returns the error alternative: a vault failure during restoring arrives as a Deny
    // decision, so callers must look at the decision's kind as well.
    return egress_.decide(tool, args, agent_id, session_id, *vault_, *audit_);
}

std::expected<std::shared_ptr<RedactionManager>, RedactionError> build_manager_from_home(
    const std::filesystem::path& home, redaction::RedactionConfig config) {
    return RedactionManager::open(std::move(config), ManagerPaths::under_home(home));
}

Started start(const std::filesystem::path& home, const core::tree::Node& config_toml) {
    Started started;
    // Gives a result that is enabled, has an error and has no manager, which lets the caller tell
    // a failed start from a disabled one.
    auto failed = [&](RedactionError error) {
        log::emit(log::Level::Warn, MANAGER_TARGET,
                  "RFC-23 redaction pipeline FAILED to initialise — gateway continues WITHOUT redaction. Check "
                  "config.toml [redaction] and ~/.vellomar/redaction/.",
                  {{"error", error.to_string()}});
        started.enabled = true;
        started.error = std::move(error);
        return std::move(started);
    };
    auto config = redaction::read_config(config_toml);
    // Settings that cannot be read are a failure only if asks_for_redaction says the document
    // wants redaction. Otherwise the next test treats them as not enabled.
    if (!config && redaction::asks_for_redaction(config_toml)) return failed(RedactionError::config(std::move(config.error())));
    if (!config || !config->enabled) {
        log::debug(MANAGER_TARGET, "Redaction pipeline not enabled in config.toml");
        return started;
    }
    // Copied now because config is moved into the manager before the success line is logged.
    const auto ttl = config->vault_ttl_hours;
    auto manager = build_manager_from_home(home, std::move(*config));
    if (!manager) return failed(std::move(manager.error()));
    log::emit(log::Level::Info, MANAGER_TARGET, "RFC-23 redaction pipeline enabled",
              {{"rules", std::to_string((*manager)->rule_count())}, {"ttl_h", std::to_string(ttl)}});
    started.enabled = true;
    started.manager = std::move(*manager);
    return started;
}

}  // namespace vellomar::redaction
