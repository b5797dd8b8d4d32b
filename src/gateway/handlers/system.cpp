// The installation as a whole: its status and version, the doctor's checks with their repair
// hints, config.toml with every secret masked, three settings changed in place, and the release
// check with the installation of what it found.
#include "cli_doctor/doctor_checks.hpp"
#include "core/config_file.hpp"
#include "core/config_lock.hpp"
#include "core/log.hpp"
#include "core/toml_edit.hpp"
#include "core/utf8.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/accounts_deps.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/system_deps.hpp"
#include "gateway/server/app_state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <shared_mutex>

namespace vellomar::gateway::handlers {

namespace system_family {

using json = nlohmann::json;

constexpr std::string_view SYSTEM_TARGET = "vellomar_gateway::handlers::system";
constexpr std::string_view UPDATES_NOT_RUNNING = "Update checker not running";

// Taken when the program's statics are set up, which is as good as the process start here.
const auto PROCESS_START = std::chrono::steady_clock::now();

// The VELLOMAR_AUTO_UPDATE variable decides alone when set, as for the update checker.
bool auto_update_on(const std::filesystem::path& home) {
    // A set variable hides the file completely: "0" or "TRUE" gives false even when config.toml
    // says true, because the comparison is exact. A value that is not valid UTF-8 counts as unset,
    // and the file decides.
    if (const char* v = std::getenv("VELLOMAR_AUTO_UPDATE"); v && core::is_valid_utf8(v)) {
        const std::string_view s(v);
        return s == "1" || s == "true" || s == "yes";
    }
    return core::config_bool(core::read_config_file(home), "gateway", "auto_update").value_or(false);
}

// Parts the state does not have yet count as zero instead of failing the call: without snapshots
// there are 0 agents, without channel_status 0 channels, and without listening_port the port is 0.
Reply status(MethodCall& call) {
    auto& app = call.app;
    std::size_t agents = 0;
    if (auto snapshots = call.records.find<AgentSnapshots>()) agents = snapshots->current()->list().size();
    std::size_t channels = 0, connected = 0;
    if (app.channel_status) {
        // The shared lock is held for the whole loop, so both channel counts describe the same
        // moment.
        std::shared_lock lock(app.channel_status->mu);
        for (const auto& [name, s] : app.channel_status->entries) {
            ++channels;
            if (s.connected) ++connected;
        }
    }
    // A steady clock keeps the uptime right when the system time is changed.
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - PROCESS_START);
    return Reply::ok(json{{"agents", agents},
                          {"channels", {{"connected", connected}, {"known", channels}}},
                          {"port", app.listening_port ? app.listening_port->load() : 0},
                          {"status", "running"},
                          {"uptime_seconds", up.count()},
                          {"version", app.version}});
}

Reply version(MethodCall& call) {
    return Reply::ok(json{{"auto_update", auto_update_on(call.home)}, {"current_version", call.app.version}});
}

// Both masking passes work on a JSON copy of the parsed file and must run before that copy is
// moved into the reply. The file itself is left as it is. "exists" is derived from the text, so an
// empty config.toml is also reported as not existing.
Reply config(MethodCall& call) {
    auto doc = handlers::read_config_doc(call.home);
    if (!doc) return Reply::error(std::move(doc.error()));
    json out = handlers::to_json(doc->root);
    handlers::mask_secrets(out);
    handlers::mask_api_keys(out);
    return Reply::ok(json{{"config", std::move(out)}, {"exists", !doc->text.empty()}, {"path", (call.home / "config.toml").string()}});
}

// The settings the dashboard may change: where each lives in config.toml and what it takes.
struct Setting {
    std::string_view param;
    std::string_view table;
    std::string_view key;
    bool boolean;
    // Unused places are empty strings: rotation_strategy names four choices and pads the fifth.
    // update_config skips the empty ones, so an empty string is never an accepted value. A boolean
    // setting leaves them all empty.
    std::array<std::string_view, 5> choices;
};
constexpr Setting SETTINGS[] = {
    {"log_level", "general", "log_level", false, {"trace", "debug", "info", "warn", "error"}},
    {"rotation_strategy", "rotation", "strategy", false, {"priority", "round_robin", "least_cost", "failover", ""}},
    {"auto_update", "gateway", "auto_update", true, {}},
};

// The first half turns the parameters into a list of edits and the second half applies them under
// the file lock, so a bad value is answered without ever waiting for the lock. The pointers in the
// edit list refer to the constant SETTINGS table and stay valid throughout.
Reply update_config(MethodCall& call) {
    const auto& params = call.params.json();
    if (!params.is_object() || params.empty()) return Reply::error("No setting given: log_level, rotation_strategy or auto_update");
    // Every value is checked before the file is touched: nothing is half-written.
    std::vector<std::pair<const Setting*, core::toml::Value>> edits;
    json updated = json::object();
    for (auto it = params.begin(); it != params.end(); ++it) {
        const Setting* s = nullptr;
        for (const auto& candidate : SETTINGS)
            if (candidate.param == it.key()) s = &candidate;
        // The name is checked before the null test, so an unknown name is refused even with a null
        // value. A known name with null is passed over: {"log_level": null} alone leaves no edits
        // and gets the "No setting given" answer further down.
        if (!s) return Reply::error(fmt::format("Unknown setting: {}", it.key()));
        if (it->is_null()) continue;
        if (s->boolean) {
            if (!it->is_boolean()) return Reply::error(handlers::wrong_kind(s->param, "true or false"));
            edits.emplace_back(s, core::toml::Value::boolean(it->get<bool>()));
        } else {
            if (!it->is_string()) return Reply::error(handlers::wrong_kind(s->param, "a string"));
            const auto& v = it->get_ref<const std::string&>();
            bool known = false;
            std::string listed;
            for (auto c : s->choices) {
                if (c.empty()) continue;
                if (c == v) known = true;
                listed += fmt::format("{}{}", listed.empty() ? "" : ", ", c);
            }
            if (!known) return Reply::error(fmt::format("Invalid '{}' parameter: use one of {}", s->param, listed));
            edits.emplace_back(s, core::toml::Value::text(v));
        }
        // Holds only the settings really taken, without the null ones. It serves the log line, the
        // reply and the test for a changed rotation strategy.
        updated[std::string(s->param)] = *it;
    }
    if (edits.empty()) return Reply::error("No setting given: log_level, rotation_strategy or auto_update");

    const auto& home = call.home;
    // Taken before the file is read and held until the function returns. If the lock came after
    // the read, a change saved by another holder in between would be overwritten with the older
    // text.
    auto lock = core::ConfigFileLock::acquire(home);
    if (!lock) return Reply::error(fmt::format("Failed to lock config.toml: {}", lock.error()));
    auto doc = handlers::read_config_doc(home);
    if (!doc) return Reply::error(std::move(doc.error()));
    std::string text = std::move(doc->text);
    // Each edit starts from the text the previous one produced, so two settings sent together both
    // reach the file. A failure on the second returns before anything is written, which leaves the
    // file unchanged.
    for (const auto& [s, value] : edits) {
        auto edited = core::toml::set_key(text, s->table, s->key, value);
        if (!edited) return Reply::error(fmt::format("Failed to write config: {}", edited.error().detail()));
        text = std::move(*edited);
    }
    // The result holds a value only on failure, so a true condition here means the write did not
    // succeed.
    if (auto failed = handlers::write_config_doc(home, text)) return Reply::error(std::move(*failed));
    const std::string who = call.user ? call.user->user_id : std::string("unknown");
    log::emit(log::Level::Info, SYSTEM_TARGET, "system.update_config completed", {{"user_id", who}, {"settings", updated.dump()}});
    // Comes after the write, so that a rotator reading config.toml finds the new strategy. Other
    // settings do not touch it, and a state without a rotator skips the step. The file lock is
    // still held during this call.
    if (const auto& accounts = call.records.get<AccountsDeps>(); updated.contains("rotation_strategy") && accounts.rotator)
        accounts.rotator(true);
    return Reply::ok(json{{"success", true}, {"updated", std::move(updated)}});
}

// Serves both doctor methods. Every row counts towards exactly one total, and a status that is
// neither Pass nor Warn counts as failed, so passed, warned and failed add up to the number of
// checks.
Reply doctor_answer(MethodCall& call, bool with_hints) {
    const auto checks = cli_doctor::doctor_checks(call.home);
    json list = json::array();
    std::size_t passed = 0, warned = 0, failed = 0;
    for (const auto& c : checks) {
        json row{{"detail", c.detail}, {"name", c.name}, {"status", core::utf8::ascii_lower(core::check_label(c.status))}};
        if (with_hints) {
            auto hint = cli_doctor::repair_hint(c);
            // With hints requested the key is on every row, null where there is none; without them
            // the key is left out altogether.
            row["repair_hint"] = hint ? json(*hint) : json(nullptr);
        }
        list.push_back(std::move(row));
        (c.status == core::CheckStatus::Pass ? passed : c.status == core::CheckStatus::Warn ? warned : failed) += 1;
    }
    return Reply::ok(json{{"checks", std::move(list)},
                          {"failed", failed},
                          {"passed", passed},
                          {"summary", cli_doctor::doctor_closing(checks, false)},
                          {"warned", warned}});
}

Reply doctor(MethodCall& call) { return doctor_answer(call, false); }
Reply doctor_repair(MethodCall& call) { return doctor_answer(call, true); }

// One coroutine for checking and installing. It keeps a reference to the call across the
// suspension, so the call must outlive the awaited work.
boost::asio::awaitable<Reply> run_update(MethodCall& call, bool install) {
    // The local shared pointer keeps the actions alive while the coroutine is suspended, even if
    // the record's pointer is replaced meanwhile.
    auto actions = call.records.get<SystemDeps>().updates.load();
    // The record may be present with only one of its two actions set, so the one about to run is
    // tested as well.
    if (!actions || !(install ? actions->apply : actions->check)) co_return Reply::error(std::string(UPDATES_NOT_RUNNING));
    auto done = co_await (install ? actions->apply() : actions->check());
    if (!done) co_return Reply::error(install ? fmt::format("Update failed: {}", done.error())
                                              : fmt::format("Update check failed: {}", done.error()));
    if (install) {
        const std::string who = call.user ? call.user->user_id : std::string("unknown");
        log::emit(log::Level::Info, SYSTEM_TARGET, "system.apply_update completed", {{"user_id", who}});
    }
    // The action's result is JSON text, parsed here so that the reply carries an object and not a
    // quoted string.
    co_return Reply::ok(json::parse(*done));
}

boost::asio::awaitable<Reply> check_update(MethodCall& call) { return run_update(call, false); }
boost::asio::awaitable<Reply> apply_update(MethodCall& call) { return run_update(call, true); }

// The wrapper follows what the handler does: update_config and version reach config.toml and go
// through blocking, the two update methods return awaitables and go through async, and status
// reads only memory and runs direct. A handler that starts to read files should change its wrapper
// too.
constexpr MethodDef ROWS[] = {
    // The params are not read: only the release the check found installs.
    {"system.apply_update", Gate::admin(), Receives::User, audited(async(apply_update))},
    {"system.check_update", Gate::admin(), Receives::Nothing, async(check_update)},
    {"system.config", Gate::admin(), Receives::Nothing, blocking(config)},
    {"system.doctor", Gate::admin(), Receives::Nothing, blocking(doctor)},
    {"system.doctor_repair", Gate::admin(), Receives::Nothing, audited(blocking(doctor_repair))},
    {"system.status", Gate::none(), Receives::Nothing, direct(status)},
    {"system.update_config", Gate::admin(), Receives::Both, audited(blocking(update_config))},
    {"system.version", Gate::none(), Receives::Nothing, blocking(version)},
};

}  // namespace system_family

std::span<const MethodDef> system_methods() { return rows_of<system_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
