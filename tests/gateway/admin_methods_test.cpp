// The administration methods: the gate of every row over the real /ws for each role, the answers
// on a seeded home (a cost record, audit events, a soul version, a redaction audit line), the
// refusals of the writes, and the pages of the audit logs read from the files' ends.
#include "cli_doctor/doctor_checks.hpp"
#include "fixture.hpp"

#include "agent/fixtures.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/gvu/version_store.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "redaction/audit.hpp"
#include "redaction/manager.hpp"
#include "security/audit.hpp"
#include "stores/cost_telemetry.hpp"
#include "stores/evolution_logger.hpp"
#include "gateway/handlers/agents_deps.hpp"
#include "gateway/handlers/redaction_deps.hpp"
#include "gateway/handlers/system_deps.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

using namespace gwtest;
using nlohmann::json;
namespace gh = vellomar::gateway::handlers;
namespace fs = std::filesystem;

namespace admin_methods {

// Builds the caller by hand, with no token and no stored user behind it. agent_access keeps its
// default, so an Employee made here is tied to no agent until a test fills that field in, as the
// billing test does.
auth::UserContext caller_as(auth::UserRole role) {
    auth::UserContext u;
    u.user_id = "caller-7";
    u.email = "caller@x.test";
    u.role = role;
    return u;
}

// A home with one agent and one record in every store the methods read.
struct Seeded {
    // Member order matters: the initializer of state uses home and clock, so both must be declared
    // before it. Members are destroyed in reverse order, so the runtime goes first and the
    // temporary home outlives everything that was built on it.
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state = make_state(home, clock);
    vellomar::core::Runtime rt{2};

    // Fills the stores under home one after another and throws when one of the checked steps
    // fails, so a test stops on a broken seed and does not go on to compare answers from a
    // half-filled home. The tests rely on the exact counts made here: one cost record, one
    // security event, one evolution event, one soul version, one redaction line and one
    // conversation.
    Seeded() {
        home.write("agents/support/agent.toml", vellomar::test::agent_toml({.name = "support"}));
        // Each part of this text is used by a later test. The two comments show that an edit
        // leaves the rest of the file alone, the sealed token and the plain key must both come
        // back masked, and the budget must come back as the number it is. There is no [gateway] or
        // [rotation] table, so the update test also covers adding tables.
        home.write("config.toml", "# kept\n[general]\nlog_level = \"info\"  # chatty\n\n[channels]\ntelegram_bot_token_enc = \"c2VhbGVk\"\n"
                                  "[[accounts]]\nid = \"main\"\nanthropic_api_key = \"sk-live-123\"\nmonthly_budget_cents = 5000\n");
        // These figures are far from the ledger's on purpose of contrast: the usage test expects 1
        // cent spent this month, which comes from the cost record below and could not come from
        // 1200 or 34.
        record_of<gh::AgentsDeps>(*state).month_spent_cents = [] { return std::map<std::string, std::uint64_t, std::less<>>{{"support", 1200}, {"main", 34}}; };
        namespace ct = vellomar::stores;
        // The store is opened on a file inside home, so the record written here reaches the
        // methods through the database and not through an object shared with the state.
        auto cost = ct::CostTelemetry::open(home / "cost_telemetry.db");
        if (!cost) throw std::runtime_error(cost.error());
        (*cost)->record("support", ct::RequestType::Chat, "claude-sonnet", ct::TokenUsage{1000, 4000, 0, 200});

        namespace sa = vellomar::security;
        // The details pair a key that names a secret with one that does not. The audit tests
        // expect api_key to come back as **** and user_id to come back as u1, which shows that
        // masking is done per key and does not blank the whole object.
        sa::append_audit_event(home.path(), sa::AuditEvent::make("safety_word", "support", sa::Severity::Warning,
                                                                 json{{"api_key", "sk-leak"}, {"user_id", "u1"}}));
        namespace evo = vellomar::stores::evolution;
        evo::EvolutionEventLogger logger({.base_dir = home / "evolution/events"});
        // The skill id is what the audit tests look for to know that this record, and not just
        // some record, came back.
        logger.log(evo::AuditEvent::now(evo::AuditEventType::SkillActivate, "support", evo::Outcome::Success).with_skill_id("faq"));

        namespace gvu = vellomar::gateway::gvu;
        // The store is opened with no key (std::nullopt).
        auto versions = gvu::VersionStore::with_crypto(home / "evolution.db", std::nullopt);
        gvu::SoulVersion v;
        v.version_id = "v-1";
        v.agent_id = "support";
        v.soul_hash = std::string(64, 'a');
        v.soul_summary = "Be kind";
        v.applied_at = vellomar::core::now_utc();
        // The window ends a day from now, so the version is still under observation whenever the
        // test runs. With an end in the past, the expected status of Observing would no longer fit
        // the record.
        v.observation_end = v.applied_at + std::chrono::hours(24);
        v.proposal_id = "p-1";
        // A recognisable text that must not leave the store through evolution.history. The history
        // test searches the whole reply for a piece of it.
        v.rollback_diff = "the whole earlier SOUL.md";
        if (!versions.record_version(v)) throw std::runtime_error("record_version");

        namespace rm = vellomar::redaction;
        vellomar::redaction::RedactionConfig rc;
        rc.enabled = true;
        // The manager is built from the same home, so the audit line emitted through it lands
        // where the audit methods look for it.
        auto manager = rm::build_manager_from_home(home.path(), rc);
        if (!manager) throw std::runtime_error(manager.error().to_string());
        // Handing the manager to the state is what makes the redaction methods answer as running.
        // One test later sets this field to null to get the other answer.
        record_of<gh::RedactionDeps>(*state).manager = *manager;
        (*manager)->audit()->emit(vellomar::redaction::Redact{"support", std::nullopt, "tool_result", std::nullopt,
                                                                       "email", "pii", "[EMAIL_1]"});

        // One session with two messages, one from each side. The conversations test expects a
        // message count of 1, so the pair must not be counted as two.
        auto sessions = vellomar::gateway::chat::SessionManager::open(home / "sessions.db");
        if (!sessions) throw std::runtime_error("sessions");
        (void)(*sessions)->get_or_create("telegram:1", "support");
        (void)(*sessions)->append_message("telegram:1", "user", "hello", 1);
        (void)(*sessions)->append_message("telegram:1", "assistant", "hi", 1);
    }

    // Runs a method to its end on the test's thread through dispatch, without a socket, and folds
    // the outcome into one shape: ok with a payload, or not ok with an error. A success without a
    // payload gives a null payload, and a missing response gives the error "no response", so
    // callers can index the result without checking pointers.
    json call(std::string method, json params = json::object(), auth::UserContext user = caller_as(auth::UserRole::Admin)) {
        auto out = rt.block_on(gh::dispatch(*state, std::move(method), std::move(params), std::move(user)));
        auto* res = out.reply.response();
        if (res && res->ok) return json{{"ok", true}, {"payload", res->payload ? *res->payload : json()}};
        return json{{"ok", false}, {"error", res && res->error ? *res->error : json("no response")}};
    }
    // Always calls as an Admin; tests that need another role use call directly. A refusal is
    // recorded as a failure but does not end the test: the payload is then null, and the checks
    // after it fail on their own. The method name is copied into the call because the failure
    // message still needs it.
    json ok(std::string method, json params = json::object()) {
        auto r = call(method, std::move(params));
        EXPECT_TRUE(r["ok"]) << method << ": " << r;
        return r["payload"];
    }
    // Gives an empty string when the call succeeds, so comparing the result with an expected
    // refusal also fails if the method wrongly accepts the input.
    std::string error(std::string method, json params = json::object()) { return call(std::move(method), std::move(params)).value("error", ""); }
};

// The lowest role each row lets in.
const std::pair<std::string_view, auth::UserRole> GATES[] = {
    {"system.apply_update", auth::UserRole::Admin},      {"system.check_update", auth::UserRole::Admin},
    {"system.config", auth::UserRole::Admin},            {"system.doctor", auth::UserRole::Admin},
    {"system.doctor_repair", auth::UserRole::Admin},     {"system.status", auth::UserRole::Employee},
    {"system.update_config", auth::UserRole::Admin},     {"system.version", auth::UserRole::Employee},
    {"security.audit_log", auth::UserRole::Admin},       {"security.status", auth::UserRole::Admin},
    {"audit.evolution_query", auth::UserRole::Admin},    {"audit.reliability_summary", auth::UserRole::Admin},
    {"audit.unified_log", auth::UserRole::Admin},        {"analytics.conversations", auth::UserRole::Manager},
    {"analytics.cost_savings", auth::UserRole::Manager}, {"analytics.summary", auth::UserRole::Manager},
    {"billing.usage", auth::UserRole::Employee},         {"evolution.history", auth::UserRole::Manager},
    {"evolution.status", auth::UserRole::Manager},       {"odoo.config", auth::UserRole::Admin},
    {"odoo.configure", auth::UserRole::Admin},           {"odoo.status", auth::UserRole::Admin},
    {"odoo.test", auth::UserRole::Admin},                {"redaction.override_status", auth::UserRole::Manager},
    {"redaction.policy_status", auth::UserRole::Manager}, {"redaction.recent_audit", auth::UserRole::Manager},
    {"redaction.stats", auth::UserRole::Manager},        {"partner.customer.add", auth::UserRole::Admin},
    {"partner.customer.delete", auth::UserRole::Admin},  {"partner.customer.update", auth::UserRole::Admin},
    {"partner.customers", auth::UserRole::Admin},        {"partner.profile", auth::UserRole::Employee},
    {"partner.profile.update", auth::UserRole::Admin},   {"partner.stats", auth::UserRole::Employee},
};

// Puts the roles in order so that they can be compared as numbers: Admin 2, Manager 1, anything
// else 0. An added role would count as the lowest until it gets a rank here.
int role_rank(auth::UserRole r) { return r == auth::UserRole::Admin ? 2 : r == auth::UserRole::Manager ? 1 : 0; }

// The handshake frame. The gate test sends it first on each socket and waits for an ok reply
// before it sends any method.
std::string connect_frame(const std::string& jwt) {
    return json{{"type", "req"}, {"id", "c1"}, {"method", "connect"}, {"params", {{"jwt", jwt}}}}.dump();
}

}  // namespace admin_methods

using namespace admin_methods;

// Checks both directions of the gate: a role below the row's lowest must be denied, and a role at
// or above it must not be. The rows run over a real connection, so the role comes from the
// signed-in user's token and not from a hand-made context.
TEST(AdminMethodGates, EveryRowOverTheSocketForEachRole) {
    Gateway g;
    const std::pair<auth::UserRole, std::string> roles[] = {
        {auth::UserRole::Admin, "admin@x.test"}, {auth::UserRole::Manager, "manager@x.test"}, {auth::UserRole::Employee, "emp@x.test"}};
    for (const auto& [role, email] : roles) {
        const auto user = g.add_user(email, role);
        // A new socket for each role, because the identity is given in the connect frame.
        testnet::WsClient ws;
        // 101 is the HTTP status for switching protocols, so the upgrade to a WebSocket was
        // accepted.
        ASSERT_EQ(ws.connect(g.port()), 101);
        ws.send(connect_frame(g.access_token(user)));
        ASSERT_EQ(json::parse(ws.read_text().data)["ok"], true) << email;
        int id = 0;
        for (const auto& [method, lowest] : GATES) {
            // Params the writes refuse before they touch anything, so the table stays as it was.
            const json params = method == "odoo.test" || method == "odoo.configure" ? json{{"url", "http://10.0.0.1"}} : json::object();
            // One request is in flight at a time: its reply is read before the next is sent. This
            // is what lets the id check below pair the two without a lookup table.
            ws.send(json{{"type", "req"}, {"id", std::to_string(++id)}, {"method", method}, {"params", params}}.dump());
            auto reply = json::parse(ws.read_text().data);
            // Fatal, because once a reply belongs to another request, all later rows would be
            // judged on the wrong answers.
            ASSERT_EQ(reply["id"], std::to_string(id));
            const std::string error = reply.value("error", "");
            // Both sides are booleans and must agree. A Manager (1) on system.config (2) gives 1 <
            // 2, so the denial is required. A Manager on billing.usage (0) gives 1 < 0, so it must
            // not be denied. Other errors, such as a missing parameter, count as having passed the
            // gate.
            EXPECT_EQ(reply["ok"] == false && error == "permission denied", role_rank(role) < role_rank(lowest)) << method << " as " << email << ": " << reply;
            // A row can pass the gate and still have no working method behind it. This catches
            // that case, which the check above would accept as an error other than a denial.
            EXPECT_EQ(error.find("not available in this build"), std::string::npos) << method;
        }
    }
}

TEST(SystemMethods, StatusVersionDoctorAndMaskedConfig) {
    Seeded s;
    s.state->version = "3.1.4";
    auto status = s.ok("system.status");
    EXPECT_EQ(status["status"], "running");
    EXPECT_EQ(status["version"], "3.1.4");
    EXPECT_TRUE(status["uptime_seconds"].is_number_integer());
    // Compares the whole object, so an extra field would fail too. auto_update is false because
    // the seeded config has no such setting.
    EXPECT_EQ(s.ok("system.version"), (json{{"auto_update", false}, {"current_version", "3.1.4"}}));

    // The repair variant adds a repair_hint to each check: null on a pass, a text otherwise. The
    // plain system.doctor reply, looked at further down, leaves the field out altogether.
    auto doctor = s.ok("system.doctor_repair");
    // Fatal, since the lines below index the first check.
    ASSERT_GE(doctor["checks"].size(), 4u);
    EXPECT_EQ(doctor["checks"][0]["name"], "Config file");
    EXPECT_EQ(doctor["checks"][0]["status"], "pass");
    EXPECT_TRUE(doctor["checks"][0]["repair_hint"].is_null());
    for (const auto& c : doctor["checks"])
        if (c["status"] != "pass") EXPECT_TRUE(c["repair_hint"].is_string()) << c;
    // The three counters must add up to the number of checks, so a check with a status outside
    // these three, or one counted twice, shows up here.
    EXPECT_EQ(doctor["passed"].get<int>() + doctor["warned"].get<int>() + doctor["failed"].get<int>(), int(doctor["checks"].size()));
    EXPECT_FALSE(s.ok("system.doctor")["checks"][0].contains("repair_hint"));
    // The page shows the summary over the checks, the command line under them.
    const std::vector<vellomar::core::CheckResult> warned{{"a", vellomar::core::CheckStatus::Pass, ""},
                                                         {"b", vellomar::core::CheckStatus::Warn, ""}};
    // The flag changes one word of the closing line: false points to the warnings "below" it, true
    // to those "above" it. The passing check is not counted, so one Pass and one Warn read as "1
    // check".
    EXPECT_EQ(vellomar::cli_doctor::doctor_closing(warned, false), "No check failed; 1 check gave a warning (see WARN below).");
    EXPECT_EQ(vellomar::cli_doctor::doctor_closing(warned, true), "No check failed; 1 check gave a warning (see WARN above).");
    // An agent whose settings file cannot carry the file guard does not run: the page says which.
    std::filesystem::create_directories(s.home / "agents/support/.claude/settings.json");
    // Stays null when no check has the name searched for, and the status comparison then fails.
    json guard;
    for (const auto& c : s.ok("system.doctor_repair")["checks"])
        if (c["name"] == "File guard") guard = c;
    EXPECT_EQ(guard["status"], "fail") << guard;
    // The detail must name the agent and the full path, so that an operator with several agents
    // knows which folder to remove.
    EXPECT_NE(guard.value("detail", "").find("agent 'support': " + (s.home / "agents/support/.claude/settings.json").string() +
                                             " is a folder, not a file"),
              std::string::npos)
        << guard;
    EXPECT_TRUE(guard["repair_hint"].is_string()) << guard;

    // Masking covers the sealed token as well as the plain key, and it reaches into arrays of
    // tables. Values that are no secret keep their type: the budget is still the number 5000.
    auto config = s.ok("system.config")["config"];
    EXPECT_EQ(config["general"]["log_level"], "info");
    EXPECT_EQ(config["channels"]["telegram_bot_token_enc"], "****");
    EXPECT_EQ(config["accounts"][0]["anthropic_api_key"], "****");
    EXPECT_EQ(config["accounts"][0]["monthly_budget_cents"], 5000);
    // Searches the text of the whole reply, so the key would also be found if it came back in some
    // field that the checks above do not look at.
    EXPECT_EQ(s.call("system.config").dump().find("sk-live"), std::string::npos);
}

// [mcp_keys] is keyed by the MCP API keys themselves: the page shows each only as its mask, as
// the MCP server's own log lines do, wherever a key stands.
TEST(SystemMethods, ConfigShowsMcpKeysOnlyMasked) {
    Seeded s;
    // The two keys differ in their environment part and in their digits, so their masks differ too
    // and each can be traced to its place in the reply.
    const std::string key = "vlm_prod_0123456789abcdef0123456789abcdef";
    const std::string other = "vlm_dev_fedcba9876543210fedcba9876543210";
    s.home.write("config.toml", "[mcp_keys.\"" + key + "\"]\nclient_id = \"ci\"\ncreated_at = \"2026-01-01T00:00:00Z\"\n"
                                "scopes = [\"memory:read\"]\n[mcp_keys.\"sha256:" + std::string(64, 'a') + "\"]\nclient_id = \"hashed\"\n"
                                "[notes]\nhint = \"export VELLOMAR_MCP_API_KEY=" + other + "\"\n");
    const auto config = s.ok("system.config")["config"];
    const auto text = config.dump();
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find(other), std::string::npos) << text;
    // Fatal, because config is const and indexing a const JSON object with a key it lacks is
    // undefined in nlohmann::json. The mask keeps the prefix and the first and last four digits:
    // vlm_prod_0123...cdef in full becomes vlm_***_0123...cdef, without the environment part.
    ASSERT_TRUE(config["mcp_keys"].contains("vlm_***_0123...cdef")) << text;
    EXPECT_EQ(config["mcp_keys"]["vlm_***_0123...cdef"]["client_id"], "ci");
    // An entry keyed by a hash is left readable; just the keys themselves are masked.
    EXPECT_TRUE(config["mcp_keys"].contains("sha256:" + std::string(64, 'a')));
    // Here the key stands in the middle of an ordinary value under an ordinary name. Just the key
    // is replaced (fedc...3210 remains of it), and the text around it is kept.
    EXPECT_EQ(config["notes"]["hint"], "export VELLOMAR_MCP_API_KEY=vlm_***_fedc...3210");
}

TEST(SystemMethods, UpdateConfigEditsKnownKeysInPlaceAndRefusesTheRest) {
    Seeded s;
    // Kept as the exact bytes, so the comparison after the refusals would notice even a changed
    // space.
    const auto before = s.home.read("config.toml");
    const std::pair<json, std::string> refused[] = {
        {json::object(), "No setting given: log_level, rotation_strategy or auto_update"},
        {json{{"colour", "blue"}}, "Unknown setting: colour"},
        {json{{"auto_update", "yes"}}, "Invalid 'auto_update' parameter: expected true or false"},
        {json{{"log_level", 3}}, "Invalid 'log_level' parameter: expected a string"},
        {json{{"log_level", "loud"}}, "Invalid 'log_level' parameter: use one of trace, debug, info, warn, error"},
        // One bad value: the good one is not written either.
        {json{{"log_level", "debug"}, {"rotation_strategy", "random"}},
         "Invalid 'rotation_strategy' parameter: use one of priority, round_robin, least_cost, failover"},
    };
    // The full texts are compared because they are shown to the user and list the accepted values.
    for (const auto& [params, text] : refused) EXPECT_EQ(s.error("system.update_config", params), text) << params;
    EXPECT_EQ(s.home.read("config.toml"), before);

    // The three settings live in three different tables: log_level in the existing [general], the
    // other two in [gateway] and [rotation], which this call has to add.
    auto done = s.ok("system.update_config", json{{"log_level", "debug"}, {"auto_update", true}, {"rotation_strategy", "failover"}});
    EXPECT_EQ(done["success"], true);
    const auto after = s.home.read("config.toml");
    // The edit replaces the value and nothing else: the comment above the table, the two spaces
    // and the comment after the value are all still there. Writing the parsed document back out
    // would lose them.
    EXPECT_NE(after.find("# kept\n[general]\nlog_level = \"debug\"  # chatty\n"), std::string::npos) << after;
    EXPECT_NE(after.find("[gateway]\nauto_update = true"), std::string::npos) << after;
    EXPECT_NE(after.find("[rotation]\nstrategy = \"failover\""), std::string::npos) << after;
    // Read through another method, so the new value is known to take effect without a restart.
    EXPECT_EQ(s.ok("system.version")["auto_update"], true);

    // A file that does not read is left as it is.
    s.home.write("config.toml", "[general\nlog_level = 1\n");
    // Only the start of the message is compared, since the parser's own account of the error
    // follows it.
    EXPECT_TRUE(s.error("system.update_config", json{{"log_level", "info"}}).starts_with("config.toml is not valid TOML, so it was left as it is"));
    EXPECT_EQ(s.home.read("config.toml"), "[general\nlog_level = 1\n");
    EXPECT_TRUE(s.error("system.config").starts_with("config.toml is not valid TOML"));
}

TEST(SystemMethods, UpdatesRunOnlyThroughTheChecker) {
    Seeded s;
    // With no update actions stored, both methods refuse. The download_url given to the second
    // changes nothing: the answer is the same as without it.
    EXPECT_EQ(s.error("system.check_update"), "Update checker not running");
    EXPECT_EQ(s.error("system.apply_update", json{{"download_url", "https://evil.example/x.tar.gz"}}), "Update checker not running");
    // Counts the runs of the apply action. The lambda holds it by reference, which is fine here
    // because each call is run to its end before the test goes on.
    int applied = 0;
    auto actions = std::make_shared<gs::UpdateActions>();
    // The action yields JSON as text, while the method's reply is a real object: latest_version is
    // read from it as a field below.
    actions->check = []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
        co_return R"({"available":true,"latest_version":"9.0.0"})";
    };
    actions->apply = [&applied]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
        ++applied;
        co_return std::unexpected(std::string("checksum mismatch"));
    };
    record_of<gh::SystemDeps>(*s.state).updates.store(actions);
    EXPECT_EQ(s.ok("system.check_update")["latest_version"], "9.0.0");
    // The action's own reason is kept, behind a prefix that says which step failed.
    EXPECT_EQ(s.error("system.apply_update"), "Update failed: checksum mismatch");
    // A failed update is not tried again by itself.
    EXPECT_EQ(applied, 1);
}

TEST(AuditMethods, PagesOfTheSeededTrails) {
    Seeded s;
    auto security = s.ok("security.audit_log");
    ASSERT_EQ(security["events"].size(), 1u);
    EXPECT_EQ(security["events"][0]["event_type"], "safety_word");
    EXPECT_EQ(security["events"][0]["details"]["api_key"], "****");
    EXPECT_EQ(security["events"][0]["details"]["user_id"], "u1");
    // Too large a limit is cut to 500 rather than refused, and the reply states the limit really
    // used so that a page can work out the next offset. A wrong type or a negative number is
    // refused, as the next two checks show.
    EXPECT_EQ(s.ok("security.audit_log", json{{"limit", 10'000}})["limit"], 500);
    EXPECT_EQ(s.error("security.audit_log", json{{"limit", "ten"}}), "Invalid 'limit' parameter: expected a non-negative integer");
    EXPECT_EQ(s.error("security.audit_log", json{{"offset", -1}}), "Invalid 'offset' parameter: expected a non-negative integer");

    auto evolution = s.ok("audit.evolution_query", json{{"agent_id", "support"}});
    EXPECT_EQ(evolution["total"], 1);
    EXPECT_EQ(evolution["events"][0]["skill_id"], "faq");
    // An agent without events gives an empty result, not an error.
    EXPECT_EQ(s.ok("audit.evolution_query", json{{"agent_id", "other"}})["total"], 0);
    EXPECT_EQ(s.error("audit.evolution_query", json{{"since", 5}}), "Invalid 'since' parameter: expected a string");

    auto reliability = s.ok("audit.reliability_summary", json{{"agent_id", "support"}, {"window_days", 3}});
    EXPECT_EQ(reliability["total_events"], 1);
    EXPECT_EQ(reliability["window_days"], 3);
    EXPECT_EQ(s.error("audit.reliability_summary"), "missing agent_id parameter");
    // The id is checked for its form, so a text with path characters is refused as badly formed
    // and not reported as an agent without events.
    EXPECT_EQ(s.error("audit.reliability_summary", json{{"agent_id", "../x"}}), "Invalid agent_id format");

    auto unified = s.ok("audit.unified_log");
    // One entry from each of the three logs. Fatal, because the loops below index up to the third.
    ASSERT_EQ(unified["entries"].size(), 3u) << unified;
    std::set<std::string> sources;
    for (const auto& e : unified["entries"]) sources.insert(e["source"]);
    EXPECT_EQ(sources, (std::set<std::string>{"evolution", "redaction", "security"}));
    // Newest first across the logs. Equal times are allowed, since the records are seeded within
    // moments of each other, and the stamps are compared as times and not as text.
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_GE(*vellomar::core::parse_rfc3339(unified["entries"][i - 1]["timestamp"].get<std::string>()),
                  *vellomar::core::parse_rfc3339(unified["entries"][i]["timestamp"].get<std::string>()));
    EXPECT_EQ(unified.dump().find("sk-leak"), std::string::npos);
    // Each entry carries its record's own text; one that names a secret has it masked.
    for (const auto& e : unified["entries"]) {
        // The line field is text that holds JSON, so it has to be parsed a second time before its
        // fields can be read.
        const auto record = json::parse(e["line"].get<std::string>());
        if (e["source"] == "security") EXPECT_EQ(record["details"]["api_key"], "****");
        if (e["source"] == "evolution") EXPECT_EQ(record["skill_id"], "faq");
        if (e["source"] == "redaction") EXPECT_EQ(record["token"], "[EMAIL_1]");
        EXPECT_EQ(record["agent_id"], "support");
    }
    // A key of any case that names a secret is masked, a value that only mentions one is not.
    namespace sa = vellomar::security;
    // Appended after the seeding, so it becomes the newest entry and a page with limit 1 returns
    // exactly this one.
    sa::append_audit_event(s.home.path(), sa::AuditEvent::make("note", "support", sa::Severity::Info,
                                                               json{{"Session_Token", "tok-1"}, {"text", "api_key rotated"}}));
    const auto newest = json::parse(s.ok("audit.unified_log", json{{"limit", 1}})["entries"][0]["line"].get<std::string>());
    EXPECT_EQ(newest["details"], (json{{"Session_Token", "****"}, {"text", "api_key rotated"}}));
    // The new record pushes the others down by one place: what was entry 0 is now found at offset
    // 1.
    EXPECT_EQ(s.ok("audit.unified_log", json{{"limit", 1}, {"offset", 1}})["entries"][0], unified["entries"][0]);
    // Read again, because the earlier copy lacks the new record and its positions would no longer
    // match the offsets asked for below.
    unified = s.ok("audit.unified_log");
    auto second = s.ok("audit.unified_log", json{{"limit", 1}, {"offset", 1}});
    EXPECT_EQ(second["entries"].size(), 1u);
    EXPECT_EQ(second["entries"][0], unified["entries"][1]);
    // Four entries exist now and this page ends after the second, so more must be true.
    EXPECT_EQ(second["more"], true);
    const auto only = s.ok("audit.unified_log", json{{"source", "redaction"}})["entries"];
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(json::parse(only[0]["line"].get<std::string>())["event"], "redact");
    EXPECT_EQ(s.error("audit.unified_log", json{{"source", "mail"}}), "Invalid 'source' parameter: use security, evolution or redaction");

    auto redaction = s.ok("redaction.recent_audit");
    ASSERT_EQ(redaction["entries"].size(), 1u);
    EXPECT_EQ(redaction["entries"][0]["token"], "[EMAIL_1]");
    EXPECT_EQ(s.ok("redaction.stats")["running"], true);
    EXPECT_EQ(s.ok("redaction.policy_status")["config_enabled"], true);
    EXPECT_EQ(s.ok("redaction.override_status")["active"], false);
    // Without a manager the stats still answer, but with these two fields alone. config_enabled
    // turns false together with running, although nothing in config.toml was changed.
    record_of<gh::RedactionDeps>(*s.state).manager = nullptr;
    EXPECT_EQ(s.ok("redaction.stats"), (json{{"config_enabled", false}, {"running", false}}));
}

TEST(AuditPages, ReverseReadingAcrossBlocksAndFiles) {
    // This test works on the log reader directly, without the methods or a seeded home.
    vellomar::test::TempHome home;
    std::string older, newer;
    // Each line takes 57 to 60 bytes, depending on the digits of n, which makes about 179 kB in
    // all. The numbers run on into the second file, so one sequence covers both.
    for (int i = 0; i < 3000; ++i) older += fmt::format("{{\"n\":{},\"pad\":\"{}\"}}\n", i, std::string(40, 'x'));
    for (int i = 3000; i < 3005; ++i) newer += fmt::format("{{\"n\":{}}}\n", i);
    newer += "\n{\"n\":9999";  // an empty line, and a line still being written
    home.write("a.jsonl", older);
    home.write("b.jsonl", newer);
    // The paths go in from oldest to newest and are read from the last one backwards. The path in
    // the middle does not exist, and reading must pass over it to reach the older file.
    gh::ReverseLog log({home / "a.jsonl", home / "missing.jsonl", home / "b.jsonl"});
    std::vector<int> seen;
    while (auto line = log.next()) seen.push_back(json::parse(*line)["n"].get<int>());
    // 3000 and 5 lines. The empty line and the unfinished 9999 are not among them, so neither is
    // handed out as a record.
    ASSERT_EQ(seen.size(), 3005u);
    // The first line read is 3004 and the last is 0, so the order also holds where one file ends
    // and the next begins.
    for (int i = 0; i < 3005; ++i) ASSERT_EQ(seen[i], 3004 - i);

    // A file without line feeds for megabytes is passed over in pieces, not read whole.
    home.write("c.jsonl", "{\"n\":1}\n" + std::string(3 << 20, 'x') + "\n{\"n\":2}\n");
    gh::ReverseLog damaged({home / "c.jsonl"});
    // Holds the readable records on both sides of the damaged stretch, to show that reading goes
    // on past it.
    std::vector<std::string> kept;
    // Whatever is handed out of the 3 MiB run of x must be at most 2 MiB long, which bounds how
    // much of a damaged file is held at a time.
    while (auto line = damaged.next())
        if (line->starts_with('{')) kept.emplace_back(*line);
        else EXPECT_LE(line->size(), std::size_t{2} << 20);
    EXPECT_EQ(kept, (std::vector<std::string>{"{\"n\":2}", "{\"n\":1}"}));

    // A new reader, since the first one has already been read to its end.
    gh::ReverseLog paged({home / "a.jsonl"});
    auto page = gh::read_line_page(paged, {2, 2998}, [](std::string_view l) { return std::optional(json::parse(l)); });
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_EQ(page.entries[0]["n"], 1);
    EXPECT_EQ(page.entries[1]["n"], 0);
    EXPECT_FALSE(page.more);
}

TEST(UsageMethods, TheSeededCostRecordEverywhere) {
    Seeded s;
    auto summary = s.ok("analytics.summary");
    EXPECT_EQ(summary["period"], "month");
    // The month's spend is the same ledger rows' cost, in cents: 720 millicents for this record.
    EXPECT_EQ(summary["totals"]["total_cost_millicents"], 720);
    // 720 millicents are 0.72 cents, and the reply says 1: a small spend is not cut down to zero.
    EXPECT_EQ(summary["spent_this_month_cents"], 1);
    EXPECT_EQ(summary["totals"]["total_requests"], 1);
    EXPECT_EQ(summary["totals"]["total_output_tokens"], 200);
    ASSERT_EQ(summary["agents"].size(), 1u);
    EXPECT_EQ(summary["agents"][0]["agent_id"], "support");
    // With a single agent its cost must equal the total, which ties the two parts of the summary
    // together.
    EXPECT_EQ(summary["agents"][0]["total_cost_millicents"], summary["totals"]["total_cost_millicents"]);
    EXPECT_EQ(s.ok("analytics.summary", json{{"period", "day"}})["hours"], 24);
    EXPECT_EQ(s.error("analytics.summary", json{{"period", "year"}}), "Invalid 'period' parameter: use day, week or month");

    auto savings = s.ok("analytics.cost_savings");
    // The record contains 4000 cached tokens, so there must be a saving. The amount is left open,
    // but the sum below has to hold exactly: the cost without a cache is the real cost plus the
    // saving.
    EXPECT_GT(savings["cache_savings_millicents"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(savings["cost_without_cache_millicents"].get<std::uint64_t>(),
              savings["cost_millicents"].get<std::uint64_t>() + savings["cache_savings_millicents"].get<std::uint64_t>());

    // An employee is told the spend of the agents they may see, not the installation's.
    auto nobodys = s.call("billing.usage", json::object(), caller_as(auth::UserRole::Employee))["payload"];
    EXPECT_EQ(nobodys["requests"], 0);
    EXPECT_EQ(nobodys["spent_this_month_cents"], 0);
    auto of_support = caller_as(auth::UserRole::Employee);
    // Viewer access is enough to see the spend of an agent.
    of_support.agent_access = {{"support", auth::AccessLevel::Viewer}};
    auto usage = s.call("billing.usage", json::object(), of_support)["payload"];
    EXPECT_EQ(usage["requests"], 1);
    // The 1000 and 4000 tokens of the record added together, so tokens read from the cache count
    // as input here.
    EXPECT_EQ(usage["input_tokens"], 5000);
    // Both pages must show the same figure for the same ledger rows, even though they are asked by
    // different roles.
    EXPECT_EQ(usage["spent_this_month_cents"], summary["spent_this_month_cents"]);

    auto talks = s.ok("analytics.conversations");
    EXPECT_EQ(talks["total_conversations"], 1);
    // The whole conversation falls on one day, and fatal because the day is indexed below.
    ASSERT_EQ(talks["days"].size(), 1u);
    EXPECT_EQ(talks["days"][0]["agents"]["support"], 1);
    EXPECT_EQ(talks["days"][0]["messages"], 1);
}

TEST(EvolutionMethods, StatusAndHistoryKeepTheRollbackText) {
    Seeded s;
    auto status = s.ok("evolution.status");
    ASSERT_EQ(status["agents"].size(), 1u);
    EXPECT_EQ(status["agents"][0]["agent_id"], "support");
    // The version counts as observing because its window still has a day to run.
    EXPECT_EQ(status["agents"][0]["observing"]["version_id"], "v-1");
    EXPECT_EQ(status["observing"], 1);
    auto history = s.ok("evolution.history", json{{"agent_id", "support"}});
    ASSERT_EQ(history["versions"].size(), 1u);
    EXPECT_EQ(history["versions"][0]["status"], "Observing");
    EXPECT_EQ(history["versions"][0]["soul_summary"], "Be kind");
    // The summary is shown but the rollback text is held back. The whole reply is searched, so it
    // makes no difference under which field it might appear.
    EXPECT_EQ(history.dump().find("earlier SOUL.md"), std::string::npos);
    // An absent id and a badly formed one get different answers, so the user can tell a forgotten
    // parameter from a wrong one.
    EXPECT_EQ(s.error("evolution.history"), "missing agent_id parameter");
    EXPECT_EQ(s.error("evolution.history", json{{"agent_id", "Bad_Id"}}), "Invalid agent_id format");
}

TEST(SecurityMethods, EachAgentsRights) {
    Seeded s;
    auto status = s.ok("security.status");
    ASSERT_EQ(status["agents"].size(), 1u);
    // The agent's file was written from a name alone, so this is the answer for an agent whose
    // settings say nothing more about the right.
    EXPECT_EQ(status["agents"][0]["permissions"]["can_modify_own_soul"], false);
    EXPECT_EQ(status["agents"][0]["contract"]["in_force"], true);
    // True because the seeding put a redaction manager into the state.
    EXPECT_EQ(status["gateway"]["redaction_running"], true);
}

TEST(OdooMethods, AddressesAreCheckedAndTheCredentialSealed) {
    Seeded s;
    const std::pair<json, std::string> refused[] = {
        {json{{"url", "http://odoo.example.com"}}, "Odoo URL must use https:// (plain http:// is refused)"},
        {json{{"url", "https://10.1.2.3"}}, "Odoo URL points to a private or local address (10.1.2.3), which is refused"},
        {json{{"url", "https://[::1]:8069"}}, "Odoo URL points to a private or local address (::1), which is refused"},
        {json{{"url", "https://localhost"}}, "Odoo URL points to a private or local address (localhost), which is refused"},
        {json{{"url", "https://u:p@odoo.example.com"}}, "Odoo URL must not carry user information"},
        {json{{"url", "ftp://odoo.example.com"}}, "Odoo URL must start with https://"},
        {json{{"url", 5}}, "Invalid 'url' parameter: expected a string"},
        {json{{"poll_enabled", "yes"}}, "Invalid 'poll_enabled' parameter: expected true or false"},
        {json{{"colour", "x"}}, "Unknown Odoo setting: colour"},
        {json{{"auth_method", "magic"}}, "Invalid 'auth_method' parameter: use api_key or password"},
    };
    const auto before = s.home.read("config.toml");
    for (const auto& [params, text] : refused) EXPECT_EQ(s.error("odoo.configure", params), text) << params;
    // After ten refusals the file must be the same to the byte, so each one is checked before
    // anything is written.
    EXPECT_EQ(s.home.read("config.toml"), before);
    // Trying out a connection applies the same address rule as saving one; otherwise the test
    // button could reach hosts that the settings refuse.
    EXPECT_EQ(s.error("odoo.test", json{{"url", "https://192.168.1.5"}}),
              "Odoo URL points to a private or local address (192.168.1.5), which is refused");
    EXPECT_EQ(s.error("odoo.test"), "Missing 'url' parameter");
    EXPECT_EQ(s.ok("odoo.status")["configured"], false);

    auto done = s.ok("odoo.configure", json{{"url", "https://odoo.example.com"}, {"db", "prod"}, {"username", "bot"}, {"api_key", "odoo-secret-1"}});
    EXPECT_EQ(done["config"]["api_key"], "****");
    const auto after = s.home.read("config.toml");
    // The old text is still there in full at the start, so the new table was added behind it and
    // the seeded comments survive.
    EXPECT_TRUE(after.starts_with(before)) << after;
    // The key is looked for in the file as it was typed. It must be absent, while the field with
    // the _enc ending beside it shows that it was stored in sealed form.
    EXPECT_EQ(after.find("odoo-secret-1"), std::string::npos);
    EXPECT_NE(after.find("api_key_enc = "), std::string::npos);
    auto config = s.ok("odoo.config");
    EXPECT_EQ(config["url"], "https://odoo.example.com");
    EXPECT_EQ(config["configured"], true);
    // A stored credential reads as **** and one that was never set as an empty string, so the page
    // can tell the two apart without seeing either.
    EXPECT_EQ(config["api_key"], "****");
    EXPECT_EQ(config["password"], "");
}

TEST(PartnerMethods, ProfileAndCustomersInPartnerDb) {
    Seeded s;
    // Before the first update the profile reads as empty text rather than as an error.
    EXPECT_EQ(s.ok("partner.profile")["company"], "");
    auto profile = s.ok("partner.profile.update", json{{"company", "Acme"}, {"tier", "gold"}, {"certified_at", "2026-01-31"}});
    EXPECT_EQ(profile["profile"]["company"], "Acme");
    // Written by an Admin, read by an Employee: the stored value is shared and does not belong to
    // the caller who set it.
    EXPECT_EQ(s.call("partner.profile", json::object(), caller_as(auth::UserRole::Employee))["payload"]["tier"], "gold");
    EXPECT_EQ(s.error("partner.profile.update", json{{"certified_at", "soon"}}),
              "Invalid 'certified_at' parameter: expected a date (YYYY-MM-DD) or an RFC 3339 time");
    EXPECT_EQ(s.error("partner.profile.update"), "No profile field given: partner_id, company, tier or certified_at");

    // An empty name is treated like a missing one, and an unknown field is refused rather than
    // dropped, so a typing error in a field name does not pass unnoticed.
    const std::pair<json, std::string> refused[] = {
        {json{{"email", "a@b.c"}}, "Missing 'name' parameter"},
        {json{{"name", ""}}, "Missing 'name' parameter"},
        {json{{"name", "Beta"}, {"status", "gone"}}, "Invalid 'status' parameter: use active, trial, paused or churned"},
        {json{{"name", "Beta"}, {"vip", true}}, "Unknown customer field: vip"},
        {json{{"name", 7}}, "Invalid 'name' parameter: expected a string"},
    };
    for (const auto& [params, text] : refused) EXPECT_EQ(s.error("partner.customer.add", params), text) << params;

    auto added = s.ok("partner.customer.add", json{{"name", "Beta Ltd"}, {"email", "ops@beta.test"}, {"status", "trial"}});
    // The id comes from the database and is kept for the update and delete below, so the test does
    // not depend on where the numbering starts.
    const auto id = added["customer"]["id"].get<std::int64_t>();
    // Given without a status; the counts below show that it is then stored as active.
    s.ok("partner.customer.add", json{{"name", "Gamma"}});
    EXPECT_EQ(s.ok("partner.customers")["customers"].size(), 2u);
    EXPECT_EQ(s.ok("partner.customers", json{{"status", "trial"}})["customers"][0]["name"], "Beta Ltd");
    auto stats = s.ok("partner.stats");
    EXPECT_EQ(stats["customers"], 2);
    // The statuses with no customers are listed with 0, so a page can show all four without
    // filling gaps.
    EXPECT_EQ(stats["by_status"], (json{{"active", 1}, {"churned", 0}, {"paused", 0}, {"trial", 1}}));

    EXPECT_EQ(s.ok("partner.customer.update", json{{"id", id}, {"patch", {{"status", "active"}}}})["customer"]["status"], "active");
    EXPECT_EQ(s.error("partner.customer.update", json{{"id", id}}), "Missing 'patch' parameter");
    // The id 1 given as text is refused for its type and not converted, even though it looks like
    // a number.
    EXPECT_EQ(s.error("partner.customer.update", json{{"id", "1"}, {"patch", json::object()}}), "Invalid 'id' parameter: expected a positive integer");
    EXPECT_EQ(s.error("partner.customer.update", json{{"id", 999}, {"patch", {{"plan", "x"}}}}), "Customer not found: 999");
    EXPECT_TRUE(s.ok("partner.customer.delete", json{{"id", id}})["success"]);
    // A second delete of the same id is reported as not found, so a repeated click does not look
    // like another success.
    EXPECT_EQ(s.error("partner.customer.delete", json{{"id", id}}), fmt::format("Customer not found: {}", id));
    // Gamma is the one left, so the delete removed a single row.
    EXPECT_EQ(s.ok("partner.stats")["customers"], 1);
}
