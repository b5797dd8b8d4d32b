// The dashboard's channel and agent edits over a temporary home: config.toml and agent.toml
// edited in place (every byte but the keys changed kept), credentials sealed, refusals leaving
// files and bots alone, the bots told through a recording channel control, and delegation to
// the bus file or the model.
#include "fixture.hpp"

#include "agent/account_rotator.hpp"
#include "agent/fixtures.hpp"
#include "core/runtime.hpp"
#include "core/toml.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/server/channel_control.hpp"
#include "security/config_crypto.hpp"
#include "support/scoped_env.hpp"
#include "gateway/handlers/accounts_deps.hpp"
#include "gateway/handlers/channel_edits_deps.hpp"
#include "gateway/handlers/delegate_deps.hpp"
#include "gateway/model/model_context.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

using namespace gwtest;
using nlohmann::json;
namespace gh = vellomar::gateway::handlers;

namespace bot_edits_test {

// An administrator gets no agent entry, as the role alone must be enough. Any other role owns
// "support" and nothing else, so a refusal on that agent comes from the role and not from missing
// access.
auth::UserContext edit_caller(auth::UserRole role) {
    auth::UserContext u;
    u.user_id = "user-7";
    u.email = "u@x.test";
    u.role = role;
    if (role != auth::UserRole::Admin) u.agent_access["support"] = auth::AccessLevel::Owner;
    return u;
}

// What the handlers asked of the bots, and what the bots answer.
struct RecordingControl final : gs::ChannelControl {
    // Guards calls while handlers run on the runtime's threads. The tests read calls without it,
    // after the request that filled it has returned.
    std::mutex mu;
    std::vector<std::string> calls;
    // What hot_start_global answers; setting it to false shows whether a handler passes the answer
    // on. restart_all does not look at it.
    bool start_answer = true;
    // The key of every agent whose token the given snapshot holds for the platform.
    boost::asio::awaitable<bool> hot_start_global(std::string platform) override {
        std::lock_guard lock(mu);
        calls.push_back("hot_start_global " + platform);
        co_return start_answer;
    }
    // Works out the keys from the registry it is handed, not from the files. A recorded line
    // therefore also shows which snapshot the handler passed: "restart_all telegram
    // telegram:support" can only appear if that snapshot already holds support's telegram table.
    // With no such agent the line is just "restart_all telegram" and the answer is empty.
    boost::asio::awaitable<std::vector<std::string>> restart_all(std::string platform,
                                                                 std::shared_ptr<const vellomar::agent::AgentRegistry> agents) override {
        std::vector<std::string> keys;
        for (const auto* a : agents->list()) {
            const auto& ch = a->config.channels;
            // Only telegram and discord are looked for; for another platform the list stays empty.
            // The optional channels table is tested before its members are touched.
            const bool has = ch && ((platform == "telegram" && ch->telegram) || (platform == "discord" && ch->discord));
            if (has) keys.push_back(platform + ":" + a->name());
        }
        std::lock_guard lock(mu);
        std::string line = "restart_all " + platform;
        for (const auto& k : keys) line += " " + k;
        calls.push_back(line);
        co_return keys;
    }
    boost::asio::awaitable<void> stop(std::string key) override {
        std::lock_guard lock(mu);
        calls.push_back("stop " + key);
        co_return;
    }
};

// Comments, a trailing comment and odd spacing are there to be lost if an edit writes the file
// anew instead of changing it in place. One plain token is filled and one is empty, so that
// sealing is seen to replace both kinds.
constexpr std::string_view CONFIG = R"(# the installation
[general]
default_agent = "main"   # who answers

[channels]
# tokens live here
telegram_bot_token = "old-plain"
line_channel_token = ""
)";

// The comment on the first line would vanish if the file were parsed and written out again. extra
// takes further TOML, such as a channel table of the agent's own.
std::string agent_file(const std::string& name, const std::string& role, std::string extra = "") {
    return "# kept comment\n" + vellomar::test::agent_toml({.name = name, .role = role, .extra = std::move(extra)});
}

// A gateway state over a temporary home, driven through the real dispatch without a socket.
// Members are destroyed in reverse order, so the runtime goes first and the home last, after the
// state that was made from it.
struct EditHome {
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state;
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
    vellomar::core::Runtime rt{2};

    // The files are written before make_state, so the state is made over a home that already has
    // both agents. With with_control false nothing is stored, and the handlers find no channel
    // control.
    explicit EditHome(bool with_control = true) {
        home.write("config.toml", std::string(CONFIG));
        home.write("agents/main/agent.toml", agent_file("main", "main"));
        home.write("agents/support/agent.toml", agent_file("support", "specialist"));
        home.write("agents/support/SOUL.md", "You are Support.");
        state = make_state(home, clock);
        if (with_control) record_of<gh::ChannelEditsDeps>(*state).control.store(control);
    }
    // Runs one request to its end and flattens the reply: {"ok": true, "payload": ...}, with a
    // null payload if there is none, or {"ok": false, "error": ...}. A reply that is no response
    // at all becomes the error "no response". The caller is an administrator unless a test names
    // another.
    json call(std::string method, json params, auth::UserContext user = edit_caller(auth::UserRole::Admin)) {
        auto out = rt.block_on(gh::dispatch(*state, std::move(method), std::move(params), std::move(user)));
        auto* res = out.reply.response();
        if (res && res->ok) return json{{"ok", true}, {"payload", res->payload ? *res->payload : json()}};
        return json{{"ok", false}, {"error", res && res->error ? *res->error : json("no response")}};
    }
    // Gives "" for a request that succeeded, so comparing with an expected refusal also fails when
    // the request was wrongly accepted.
    std::string error(std::string method, json params, auth::UserContext user = edit_caller(auth::UserRole::Admin)) {
        return call(std::move(method), std::move(params), std::move(user)).value("error", "");
    }
    std::string read(const std::string& rel) const { return home.read(rel); }
    // Unseals one value with the key material of this home. The two marker texts tell a key that
    // is missing from a value that does not decrypt, without ending the test by an exception.
    std::string opened(const vellomar::core::tree::Node& table, std::string_view key) const {
        for (const auto& e : table.entries)
            if (e.key == key) return vellomar::security::decrypt_value(e.value.text, home.path()).value_or("<sealed wrong>");
        return "<absent>";
    }
    // The parse result is dereferenced unchecked, so the file must be valid TOML here. The tree is
    // returned by value; pointers that at() takes from it live only as long as that copy.
    vellomar::core::tree::Node parsed(const std::string& rel) const { return *vellomar::core::toml::parse(read(rel)); }
};

// Follows the keys one table at a time and returns nullptr as soon as one is missing, so absence
// can be tested at any depth. The result points into n: the tree must outlive it, or be used
// within the same expression as in *at(h.parsed(...), ...).
const vellomar::core::tree::Node* at(const vellomar::core::tree::Node& n, std::initializer_list<std::string_view> path) {
    const auto* cur = &n;
    for (auto k : path) {
        const vellomar::core::tree::Node* next = nullptr;
        for (const auto& e : cur->entries)
            if (e.key == k) next = &e.value;
        if (!next) return nullptr;
        cur = next;
    }
    return cur;
}

// The text with the lines that hold any of `keys` taken out: what must stay byte for byte.
std::string without(std::string text, std::initializer_list<std::string_view> keys) {
    std::string out, line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        bool drop = false;
        // A key counts only when a space or "=" follows it at the start of the line. Taking out
        // "telegram_bot_token" therefore leaves a "telegram_bot_token_enc = ..." line, and a key
        // that is indented or inside a comment stays as well.
        for (auto k : keys) drop = drop || line.starts_with(std::string(k) + " ") || line.starts_with(std::string(k) + "=");
        // Each kept line gets a newline, even a last one that had none, so both sides of a
        // comparison have to go through this function.
        if (!drop) out += line + "\n";
    }
    return out;
}

}  // namespace bot_edits_test

using namespace bot_edits_test;

// Each refusal is sent to the same home, and the files and recorded calls are compared after the
// whole row of them: a single write or start by any one would show.
TEST(ChannelsAdd, RefusalsLeaveFilesAndBotsAlone) {
    EditHome h;
    const auto config = h.read("config.toml");
    const auto support = h.read("agents/support/agent.toml");
    struct Case {
        json params;
        std::string error;
    };
    // The rows also fix the order of the checks. A value of the wrong type, 5 or 42, is reported
    // as missing. For an agent's channel the form of the id is judged before the lookup, so
    // "Support" is invalid while "ghost" is well formed but not found. LINE is a known type, yet
    // refused for a single agent.
    const Case cases[] = {
        {json::object(), "Missing 'type' parameter"},
        {{{"type", 5}}, "Missing 'type' parameter"},
        {{{"type", "telegram"}}, "Missing 'config.token' parameter"},
        {{{"type", "telegram"}, {"config", {{"token", 42}}}}, "Missing 'config.token' parameter"},
        {{{"type", "teams"}, {"config", {{"token", "t"}}}}, "Unknown channel type: teams"},
        {{{"type", "line"}, {"agent", "support"}, {"config", {{"token", "t"}}}}, "Per-agent channels not supported for: line"},
        {{{"type", "telegram"}, {"agent", "Support"}, {"config", {{"token", "t"}}}},
         "Failed to update agent config: Invalid agent_id: Support"},
        {{{"type", "telegram"}, {"agent", "ghost"}, {"config", {{"token", "t"}}}}, "Failed to update agent config: Agent not found: ghost"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.error("channels.add", c.params), c.error) << c.params.dump();
    EXPECT_EQ(h.error("channels.remove", json::object()), "Missing 'type' parameter");
    // Slack is unknown here because no agent is named; "slack:support" is accepted in a later
    // test. With an agent the platform is still checked first, hence the irc message although
    // support exists.
    EXPECT_EQ(h.error("channels.remove", {{"type", "slack"}}), "Unknown channel type: slack");
    EXPECT_EQ(h.error("channels.remove", {{"type", "irc:support"}}), "Unknown channel platform: irc");
    // The part after the colon is the agent id. An empty one is refused as invalid and does not
    // fall back to the global channel.
    EXPECT_EQ(h.error("channels.remove", {{"type", "telegram:"}}), "Failed to update agent config: Invalid agent_id: ");
    EXPECT_EQ(h.read("config.toml"), config);
    EXPECT_EQ(h.read("agents/support/agent.toml"), support);
    EXPECT_TRUE(h.control->calls.empty());

    // A config.toml that does not read is left as it is, whatever the request.
    h.home.write("config.toml", "[channels\nbroken");
    const auto err = h.error("channels.add", {{"type", "discord"}, {"config", {{"token", "t"}}}});
    // Only the beginning is compared, as the parser's own message follows it.
    EXPECT_TRUE(err.starts_with("config.toml is not valid TOML, so it was left as it is: ")) << err;
    EXPECT_TRUE(h.error("channels.remove", {{"type", "discord"}}).starts_with("config.toml is not valid TOML"));
    EXPECT_EQ(h.read("config.toml"), "[channels\nbroken");
    // This one is valid TOML, but channels is a number and not a table, so it passes the parse and
    // has to be refused by a check of its own.
    h.home.write("config.toml", "channels = 3\n");
    EXPECT_EQ(h.error("channels.add", {{"type", "discord"}, {"config", {{"token", "t"}}}}), "Invalid [channels] section in config.toml");
    EXPECT_TRUE(h.control->calls.empty());
}

TEST(ChannelsAdd, GlobalTokensAreSealedInPlaceAndTheBotRestarts) {
    EditHome h;
    // Telegram has no second credential. The secret sent along is accepted and must leave no
    // trace, which the comparison of the remaining lines below shows.
    auto out = h.call("channels.add", {{"type", "telegram"}, {"config", {{"token", "123:new"}, {"secret", "ignored"}}}});
    ASSERT_TRUE(out["ok"]) << out;
    EXPECT_EQ(out["payload"], json({{"hot_started", true}, {"success", true}, {"type", "telegram"}}));
    auto root = h.parsed("config.toml");
    const auto& channels = *at(root, {"channels"});
    // The plain key has to go when the sealed one is written, otherwise the old token would remain
    // readable in the file.
    EXPECT_EQ(at(channels, {"telegram_bot_token"}), nullptr);
    EXPECT_EQ(h.opened(channels, "telegram_bot_token_enc"), "123:new");
    // Each side loses its own token line: the sealed one in the file, the plain one in CONFIG.
    // What remains must be equal, comments and order included.
    EXPECT_EQ(without(h.read("config.toml"), {"telegram_bot_token_enc"}), without(std::string(CONFIG), {"telegram_bot_token"}));
    EXPECT_EQ(h.read("config.toml").find("123:new"), std::string::npos);

    // LINE stores both halves sealed; slack and the others have no bot to start.
    h.control->start_answer = false;
    ASSERT_TRUE(h.call("channels.add", {{"type", "line"}, {"config", {{"token", "lt"}, {"secret", "ls"}}}})["ok"]);
    // The second credential of WhatsApp is its phone number id, so "secret" ends up under
    // whatsapp_phone_number_id_enc.
    out = h.call("channels.add", {{"type", "whatsapp"}, {"config", {{"token", "wa"}, {"secret", "12345"}}}});
    EXPECT_EQ(out["payload"]["hot_started"], false);
    root = h.parsed("config.toml");
    EXPECT_EQ(h.opened(*at(root, {"channels"}), "line_channel_secret_enc"), "ls");
    EXPECT_EQ(at(root, {"channels", "line_channel_token"}), nullptr);  // the empty plain key went
    EXPECT_EQ(h.opened(*at(root, {"channels"}), "whatsapp_phone_number_id_enc"), "12345");
    // The handler asks the control for each of the three platforms and leaves it to the answer
    // whether a bot runs.
    EXPECT_EQ(h.control->calls, (std::vector<std::string>{"hot_start_global telegram", "hot_start_global line", "hot_start_global whatsapp"}));

    // Removing clears both keys; the per-agent bots come back, the global one does not.
    h.home.write("agents/support/agent.toml", agent_file("support", "specialist", "[channels.telegram]\nbot_token = \"sup\"\n"));
    // Support has just been given a telegram token of its own, so removing the global one has a
    // bot to bring back. restarted_per_agent is the list that restart_all returned.
    out = h.call("channels.remove", {{"type", "telegram"}});
    ASSERT_TRUE(out["ok"]) << out;
    EXPECT_EQ(out["payload"], json({{"restarted_per_agent", {"telegram:support"}}, {"success", true}, {"type", "telegram"}}));
    root = h.parsed("config.toml");
    // Both keys stay in the file as empty strings; they are not deleted. That is why at() can be
    // dereferenced here.
    EXPECT_EQ(at(root, {"channels", "telegram_bot_token"})->text, "");
    EXPECT_EQ(at(root, {"channels", "telegram_bot_token_enc"})->text, "");
    // A later add is read again: the empty plain key that switched it off is gone.
    ASSERT_TRUE(h.call("channels.add", {{"type", "telegram"}, {"config", {{"token", "again"}}}})["ok"]);
    // Reads the token by its base name through the library's own lookup, so the result covers how
    // the plain and the sealed key work together and not just what was written.
    EXPECT_EQ(vellomar::security::decrypt_config_field(*vellomar::core::toml::parse(h.read("config.toml")), "channels",
                                                       "telegram_bot_token", h.home.path()),
              "again");
}

// The added tables are appended behind the existing text and removed again, so the file must come
// back byte for byte to what it was.
TEST(ChannelsAdd, AnAgentsOwnTokenGoesIntoItsFileAndItsBotsStartFromTheNewFile) {
    EditHome h;
    const auto before = h.read("agents/support/agent.toml");
    auto out = h.call("channels.add", {{"type", "telegram"}, {"agent", "support"}, {"config", {{"token", "555:own"}}}});
    ASSERT_TRUE(out["ok"]) << out;
    EXPECT_EQ(out["payload"], json({{"hot_started", true}, {"success", true}, {"type", "telegram:support"}}));
    const auto after = h.read("agents/support/agent.toml");
    EXPECT_TRUE(after.starts_with(before)) << after;  // appended, nothing else moved
    EXPECT_EQ(h.opened(*at(h.parsed("agents/support/agent.toml"), {"channels", "telegram"}), "bot_token_enc"), "555:own");
    // RecordingControl lists only agents whose telegram table is in the snapshot it gets. Seeing
    // support here means that the agents were read again after the file was written and before the
    // restart was asked for.
    EXPECT_EQ(h.control->calls, (std::vector<std::string>{"restart_all telegram telegram:support"}));

    // Slack keeps both tokens sealed and starts nothing; removal takes the table out again.
    out = h.call("channels.add", {{"type", "slack"}, {"agent", "support"}, {"config", {{"token", "xb"}, {"secret", "xa"}}}});
    // hot_started is false although start_answer is still true: for an agent's slack channel the
    // answer does not come from the control.
    EXPECT_EQ(out["payload"], json({{"hot_started", false}, {"success", true}, {"type", "slack:support"}}));
    EXPECT_EQ(h.opened(*at(h.parsed("agents/support/agent.toml"), {"channels", "slack"}), "app_token_enc"), "xa");
    ASSERT_TRUE(h.call("channels.remove", {{"type", "slack:support"}})["ok"]);
    out = h.call("channels.remove", {{"type", "telegram:support"}});
    ASSERT_TRUE(out["ok"]) << out;
    // Byte for byte the first version, so the two tables went together with the blank lines and
    // headers that came with them.
    EXPECT_EQ(h.read("agents/support/agent.toml"), before);
    // Removing one agent's channel stops that bot by its key and does not restart the others.
    EXPECT_EQ(h.control->calls.back(), "stop telegram:support");
    // Removing what is not there succeeds and leaves the file.
    ASSERT_TRUE(h.call("channels.remove", {{"type", "discord:support"}})["ok"]);
    EXPECT_EQ(h.read("agents/support/agent.toml"), before);
}

TEST(ChannelsAdd, WithoutChannelControlFilesChangeAndNothingStarts) {
    EditHome h(false);
    {
        // No bot runs here to report a status, so the entry is put in by hand. The block ends the
        // lock before the next request, whose handler may need the same mutex.
        std::unique_lock lock(h.state->channel_status->mu);
        h.state->channel_status->entries["telegram:support"] = {};
    }
    auto out = h.call("channels.add", {{"type", "telegram"}, {"agent", "support"}, {"config", {{"token", "t"}}}});
    // Both adds succeed with hot_started false: a missing control is no error.
    EXPECT_EQ(out["payload"]["hot_started"], false);
    out = h.call("channels.add", {{"type", "discord"}, {"config", {{"token", "d"}}}});
    EXPECT_EQ(out["payload"]["hot_started"], false);
    ASSERT_TRUE(h.call("channels.remove", {{"type", "telegram:support"}})["ok"]);
    // Without a control there is nobody to stop the bot, so the removal itself has to clear the
    // entry, or the dashboard would go on showing the channel.
    EXPECT_FALSE(h.state->channel_status->entries.contains("telegram:support"));
}

// One row for each rule, each on its own home. Refused rows must leave the file as it was;
// accepted rows must show the line they wrote.
TEST(AgentsUpdate, EachRuleOfTheEdit) {
    struct Case {
        json params;
        std::string outcome;          // "ok" or the error text (a prefix for parse errors)
        std::string_view expect_line;  // a line the file then holds
    };
    // A value of the wrong type or sign is passed over, not refused: "yes" for hard_stop or -5 for
    // a percentage leaves "No valid fields to update", while 101 has the right type and gets the
    // range message. An unknown stagnation_action is passed over too, so it succeeds next to a
    // display_name. A bad range stops the whole edit, so "S" is not written beside a probability
    // of 1.5. 4294967296 is 2^32, one more than 32 bits hold, and is caught when the edited text
    // is parsed.
    const Case cases[] = {
        {{{"agent_id", "support"}}, "No valid fields to update", ""},
        {{{"agent_id", "support"}, {"role", "team-leader"}}, "Invalid role 'team-leader'. Valid: main, specialist, worker, developer, qa, planner", ""},
        {{{"agent_id", "support"}, {"status", "sleeping"}}, "Invalid status 'sleeping'. Valid: active, paused, terminated", ""},
        {{{"agent_id", "support"}, {"api_mode", "x"}}, "Invalid api_mode 'x'. Valid: cli, direct, auto", ""},
        {{{"agent_id", "support"}, {"local_model", "m"}, {"local_backend", "y"}}, "Invalid local_backend 'y'. Valid: llama_cpp, openai_compat, mistral_rs", ""},
        {{{"agent_id", "support"}, {"hard_stop", "yes"}}, "No valid fields to update", ""},
        {{{"agent_id", "support"}, {"warn_threshold_percent", 100}}, "ok", "warn_threshold_percent = 100"},
        {{{"agent_id", "support"}, {"warn_threshold_percent", 101}}, "warn_threshold_percent must be 0-100", ""},
        {{{"agent_id", "support"}, {"warn_threshold_percent", -5}}, "No valid fields to update", ""},
        {{{"agent_id", "support"}, {"max_silence_hours", 12}}, "ok", "max_silence_hours = 12.0"},
        {{{"agent_id", "support"}, {"display_name", "S"}, {"sticker_probability", 1.5}}, "sticker_probability must be 0.0-1.0", ""},
        {{{"agent_id", "support"}, {"sticker_cooldown_messages", 101}}, "sticker_cooldown_messages must be 0-100", ""},
        {{{"agent_id", "support"}, {"sticker_expressiveness", "loud"}}, "sticker_expressiveness must be minimal|moderate|expressive", ""},
        {{{"agent_id", "support"}, {"stagnation_window_seconds", 0}},
         "evolution_toggle: invalid stagnation config: stagnation_detection.window_seconds must be >= 1 (got 0)", ""},
        {{{"agent_id", "support"}, {"stagnation_action", "shout"}}, "No valid fields to update", ""},
        {{{"agent_id", "support"}, {"stagnation_action", "shout"}, {"display_name", "Sup"}}, "ok", "display_name = \"Sup\""},
        {{{"agent_id", "support"}, {"sticker_probability", 0.7}}, "ok", "probability = 0.7"},
        // The file must still read as an agent definition.
        {{{"agent_id", "support"}, {"local_gpu_layers", 5}}, "Failed to parse agent.toml: ", ""},
        {{{"agent_id", "support"}, {"local_model", "m"}, {"local_context_length", 4294967296ULL}}, "Failed to parse agent.toml: ", ""},
        {{{"agent_id", "support"}, {"local_model", "m"}, {"local_gpu_layers", 4294967296LL}}, "Failed to parse agent.toml: ", ""},
        {{{"agent_id", "support"}, {"local_model", "m"}, {"local_context_length", 8192}}, "ok", "context_length = 8192"},
        {{{"agent_id", "support"}, {"whatsapp_phone_number_id", "4711"}}, "ok", "phone_number_id = \"4711\""},
        {{{"agent_id", "support"}, {"reports_to", "ghost"}},
         "reports_to 'ghost' does not exist. Create the agent first or use an empty string for root.", ""},
        {{{"agent_id", "support"}, {"reports_to", "main"}}, "ok", "reports_to = \"main\""},
        {{{"agent_id", ""}}, "Missing 'agent_id' parameter", ""},
        {{{"agent_id", "ghost"}, {"display_name", "x"}}, "Agent not found: ghost", ""},
        // Only a model a configured route serves.
        {{{"agent_id", "support"}, {"preferred", "gpt-9-turbo"}},
         "Invalid preferred 'gpt-9-turbo': no configured route serves it. Valid: claude-opus-4-6, claude-sonnet-4-6, claude-haiku-4-5", ""},
        {{{"agent_id", "support"}, {"fallback", "local:absent"}}, "Invalid fallback 'local:absent': no configured route serves it.", ""},
        {{{"agent_id", "support"}, {"preferred", "claude-opus-4-6"}}, "ok", "preferred = \"claude-opus-4-6\""},
        {{{"agent_id", "support"}, {"fallback", "claude-sonnet-4-20250514"}}, "ok", "fallback = \"claude-sonnet-4-20250514\""},
    };
    for (const auto& c : cases) {
        // A fresh home for each row keeps an accepted edit, such as the one to reports_to, from
        // changing what a later row starts from.
        EditHome h;
        const auto before = h.read("agents/support/agent.toml");
        const auto out = h.call("agents.update", c.params);
        const auto after = h.read("agents/support/agent.toml");
        if (c.outcome == "ok") {
            ASSERT_TRUE(out["ok"]) << c.params.dump() << " " << out;
            EXPECT_EQ(out["payload"]["message"], "Agent updated successfully");
            // The newline ends the search text, so a value with more digits does not pass:
            // "context_length = 81920" would not match 8192. The start is not anchored.
            EXPECT_NE(after.find(std::string(c.expect_line) + "\n"), std::string::npos) << c.params.dump() << "\n" << after;
            // A passed-over stagnation_action must not leave an empty table behind in the file.
            EXPECT_EQ(after.find("stagnation_detection"), std::string::npos);
        } else {
            // A prefix is enough because parse errors carry further detail. An accepted edit gives
            // "" here, which starts with none of the expected texts, so it fails as well.
            EXPECT_TRUE(out.value("error", "").starts_with(c.outcome)) << c.params.dump() << " " << out;
            EXPECT_EQ(after, before) << c.params.dump();
        }
    }
}

// Every administrative edit that succeeds is in the sign-in audit log (what the Security page
// shows): who, which method, on what; never a value it was given. A refused edit is not.
TEST(AdminEdits, AreRecordedInTheAuditLogWithoutTheirValues) {
    // Sends one accepted and one refused edit of the same agent, then reads the log from the user
    // database. The token travels in the accepted one, where leaking it into the row would be
    // possible.
    EditHome h;
    ASSERT_TRUE(h.call("agents.update", {{"agent_id", "support"}, {"telegram_bot_token", "777:secret-token"}})["ok"]);
    EXPECT_FALSE(h.call("agents.update", {{"agent_id", "support"}, {"preferred", "gpt-9-turbo"}})["ok"]);
    auto rows = h.state->user_db->query_audit_log(std::nullopt, std::nullopt, 50, 0);
    ASSERT_TRUE(rows);
    std::vector<std::string> seen;
    for (const auto& e : *rows) {
        // Action, target and user id are joined into one string, so a single comparison covers who
        // did what to which agent. An absent field becomes "".
        seen.push_back(e.action + " " + e.target.value_or("") + " " + e.user_id.value_or(""));
        EXPECT_EQ(e.detail.value_or("").find("secret-token"), std::string::npos);
    }
    // Equality with a list of one also proves that the refused edit left no row.
    EXPECT_EQ(seen, std::vector<std::string>{"agents.update agent_id=support " + edit_caller(auth::UserRole::Admin).user_id});
    // The doctor's run is named as what it is: it repairs nothing.
    ASSERT_TRUE(h.call("system.doctor_repair", json::object())["ok"]);
    // One row is asked for and must be the doctor's, although the agent edit is in the log too:
    // the newest row comes first. The action is "doctor.run" while the method is called
    // system.doctor_repair.
    rows = h.state->user_db->query_audit_log(std::nullopt, std::nullopt, 1, 0);
    ASSERT_TRUE(rows && !rows->empty());
    EXPECT_EQ(rows->front().action, "doctor.run");
}

TEST(AgentsUpdate, KeepsEveryOtherByteSealsTokensAndRestartsTheBots) {
    EditHome h;
    const auto before = h.read("agents/support/agent.toml");
    // The caller is an Employee who owns support: ownership is enough for these fields, tokens
    // included.
    auto out = h.call("agents.update", {{"agent_id", "support"},
                                         {"display_name", "Help desk"},
                                         {"monthly_limit_cents", 900},
                                         {"telegram_bot_token", "777:tg"},
                                         {"slack_bot_token", "xb"}},
                      edit_caller(auth::UserRole::Employee));
    ASSERT_TRUE(out["ok"]) << out;
    // Both tokens are stored, but only telegram is restarted; slack has no bot to bring back.
    EXPECT_EQ(out["payload"]["channels_restarted"], json({"telegram:support"}));
    const auto after = h.read("agents/support/agent.toml");
    // The new channel tables stand at the end, so the text is cut before the first of them. The
    // two edited keys are then taken out of both sides, and everything else must agree. without()
    // puts back the newline that the cut may have removed.
    EXPECT_EQ(without(after.substr(0, after.find("\n[channels")), {"display_name", "monthly_limit_cents"}),
              without(before, {"display_name", "monthly_limit_cents"}));
    const auto root = h.parsed("agents/support/agent.toml");
    EXPECT_EQ(h.opened(*at(root, {"channels", "telegram"}), "bot_token_enc"), "777:tg");
    EXPECT_EQ(after.find("777:tg"), std::string::npos);
    // One restart for the whole edit, made from a snapshot that already has the new telegram
    // table.
    EXPECT_EQ(h.control->calls, (std::vector<std::string>{"restart_all telegram telegram:support"}));

    // An empty token takes the platform out; the bots start again without this one.
    out = h.call("agents.update", {{"agent_id", "support"}, {"telegram_bot_token", ""}});
    ASSERT_TRUE(out["ok"]) << out;
    // The platform is still restarted, but no agent in the snapshot has a token for it, so the
    // list is empty and the recorded line names no key.
    EXPECT_EQ(out["payload"]["channels_restarted"], json::array());
    EXPECT_EQ(at(h.parsed("agents/support/agent.toml"), {"channels", "telegram"}), nullptr);
    EXPECT_EQ(h.control->calls.back(), "restart_all telegram");
}

// Making support the main agent also changes the old main agent's file. The refusals come first
// and share one home, so main's unchanged file afterwards speaks for all four of them.
TEST(AgentsUpdate, OnlyAnAdministratorMakesTheMainAgentAndTheDemotionIsLast) {
    EditHome h;
    const auto main_before = h.read("agents/main/agent.toml");
    // Ownership of the agent allows other edits but not this one, which also affects an agent the
    // caller does not own.
    EXPECT_EQ(h.error("agents.update", {{"agent_id", "support"}, {"role", "main"}}, edit_caller(auth::UserRole::Employee)), "permission denied");
    // A refused edit demotes nobody, even when the role itself would pass.
    EXPECT_EQ(h.error("agents.update", {{"agent_id", "support"}, {"role", "main"}, {"warn_threshold_percent", 300}}),
              "warn_threshold_percent must be 0-100");
    // The fields pass their own checks and the edit fails only when the resulting agent.toml is
    // parsed. Main must still be main after that, so its demotion has to wait until the new text
    // has proved readable.
    EXPECT_TRUE(h.error("agents.update", {{"agent_id", "support"}, {"role", "main"}, {"use_router", true}}).starts_with("Failed to parse agent.toml"));
    EXPECT_EQ(h.error("agents.update", {{"agent_id", "ghost"}, {"role", "main"}}), "Agent not found: ghost");
    EXPECT_EQ(h.read("agents/main/agent.toml"), main_before);

    ASSERT_TRUE(h.call("agents.update", {{"agent_id", "support"}, {"role", "main"}})["ok"]);
    // The former main agent becomes a specialist, so that there is one main agent again.
    EXPECT_NE(h.read("agents/main/agent.toml").find("role = \"specialist\""), std::string::npos);
    EXPECT_NE(h.read("agents/support/agent.toml").find("role = \"main\""), std::string::npos);
    // The snapshot in memory must show the new main agent at once, without a restart of the
    // gateway.
    EXPECT_EQ(gh::agent_snapshots(*h.state).current()->main_agent()->name(), "support");
}

// Covers the limit on a prompt and the form of the lines in bus_queue.jsonl, with two writers at
// the same time.
TEST(AgentsDelegate, QueuesWholeLinesAndCountsBytes) {
    EditHome h;
    const auto op = edit_caller(auth::UserRole::Employee);
    // Exactly 100000 is still allowed; the next request, one byte longer, is the first to be
    // refused.
    EXPECT_TRUE(h.call("agents.delegate", {{"agent_id", "support"}, {"prompt", std::string(100000, 'a')}}, op)["ok"]);
    EXPECT_EQ(h.error("agents.delegate", {{"agent_id", "support"}, {"prompt", std::string(100001, 'a')}}, op),
              "Prompt too long: 100001 chars (max 100000)");
    std::string wide;
    // One character of three bytes in UTF-8. 40000 of them are far below the limit as characters
    // but make 120000 bytes, and that is the number the message gives.
    for (int i = 0; i < 40000; ++i) wide += "\xE5\xAD\x97";
    EXPECT_EQ(h.error("agents.delegate", {{"agent_id", "support"}, {"prompt", wide}}, op), "Prompt too long: 120000 chars (max 100000)");
    EXPECT_EQ(h.error("agents.delegate", {{"agent_id", "ghost"}, {"prompt", "x"}}), "Agent not found: ghost");

    std::vector<std::thread> two;
    for (int i = 0; i < 2; ++i)
        two.emplace_back([&h, i] {
            EditHome* self = &h;
            vellomar::core::Runtime rt{1};
            // Each thread has its own runtime, so the two requests really overlap on the shared
            // state. "yes" is a string and not true, so wait_for_response does not apply and the
            // prompt is queued. Lines of 60000 bytes make it likely that a write in pieces would
            // mix with the other one.
            auto out = rt.block_on(gh::dispatch(*self->state, "agents.delegate",
                                                json{{"agent_id", "support"}, {"prompt", std::string(60000, 'b' + i)}, {"wait_for_response", "yes"}},
                                                edit_caller(auth::UserRole::Admin)));
            EXPECT_TRUE(out.reply.response()->ok);
        });
    for (auto& t : two) t.join();
    std::istringstream lines(h.read("bus_queue.jsonl"));
    std::string line;
    std::vector<json> queued;
    while (std::getline(lines, line)) queued.push_back(json::parse(line));
    // The first accepted prompt and the two from the threads; the refused ones left no line. Had
    // two lines run into each other, json::parse would have thrown above.
    ASSERT_EQ(queued.size(), 3u);
    // Which thread wrote last is open, so only the length of the prompt is compared and not its
    // letter.
    const auto& last = queued.back();
    EXPECT_EQ(last["type"], "agent_message");
    EXPECT_EQ(last["agent_id"], "support");
    EXPECT_EQ(last["delegation_depth"], 0);
    EXPECT_EQ(last["origin_agent"], "dashboard");
    EXPECT_EQ(last["sender_agent"], "dashboard");
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(last["message_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(last["payload"].get<std::string>().size(), 60000u);
    // Either spelling of UTC is accepted.
    EXPECT_TRUE(last["timestamp"].get<std::string>().ends_with("Z") || last["timestamp"].get<std::string>().ends_with("+00:00"));
}

// A queued prompt's answer is read back once the dispatcher has put it on the bus: only the named
// agent's answer to that message from the dashboard counts.
TEST(AgentsDelegate, AQueuedPromptsAnswerIsReadBackFromTheBus) {
    EditHome h;
    const auto op = edit_caller(auth::UserRole::Employee);
    // The message id returned at queueing is the one link between the prompt and its later answer.
    const auto queued = h.call("agents.delegate", {{"agent_id", "support"}, {"prompt", "Summarise"}}, op)["payload"];
    const std::string id = queued["message_id"];
    // Sends the same question again at every use, so the states before and after each change of
    // the bus file can be compared.
    const auto answer = [&] { return h.call("agents.delegate_answer", {{"agent_id", "support"}, {"message_id", id}}, op)["payload"]; };
    EXPECT_EQ(answer()["status"], "pending");
    // Builds one bus line as an answering agent would leave it. The sender fills both agent_id and
    // sender_agent, so a decoy from another agent is consistent in itself.
    auto response = [&](std::string sender, std::string origin, std::string in_reply_to, std::string text) {
        return json{{"type", "agent_response"},     {"message_id", "r-" + text}, {"agent_id", sender},
                    {"payload", text},              {"timestamp", "2026-12-28T00:00:00Z"}, {"in_reply_to", in_reply_to},
                    {"origin_agent", origin},       {"sender_agent", sender}}
            .dump();
    };
    // Another agent's, another origin's and another message's answers are not this one's.
    const auto bus = h.read("bus_queue.jsonl") + response("ops", "dashboard", id, "not-ops") + "\n" +
                     response("support", "main", id, "not-main") + "\n" +
                     response("support", "dashboard", "other-id", "not-other") + "\n{broken\n";
    h.home.write("bus_queue.jsonl", bus);
    EXPECT_EQ(answer()["status"], "pending");
    // The right answer stands behind the broken line, so the reader must go on after a line it
    // cannot parse.
    h.home.write("bus_queue.jsonl", bus + response("support", "dashboard", id, "Three tickets are open.") + "\n");
    // answered_at is the timestamp of the answer's own line, not the time of reading.
    EXPECT_EQ(answer(), (json{{"answered_at", "2026-12-28T00:00:00Z"}, {"message_id", id}, {"response", "Three tickets are open."},
                              {"status", "answered"}}));
    EXPECT_EQ(h.error("agents.delegate_answer", {{"agent_id", "support"}}, op), "message_id is required");
}

// The waiting form runs on an account of the Accounts page and is paid for like any turn, an
// empty answer too: one ledger row a run, as the SDK's route, under that account.
TEST(AgentsDelegate, TheWaitingFormUsesAnAccountOfTheAccountsPageAndIsBookedUnderIt) {
    EditHome h;
    // Without the variable in the environment the key can only come from the accounts in
    // config.toml.
    vellomar::test::ScopedEnv no_key{"ANTHROPIC_API_KEY", std::nullopt};
    h.home.write("config.toml", "[[accounts]]\nid = \"work\"\ntype = \"api_key\"\napi_key = \"sk-from-accounts\"\n");
    vellomar::gateway::model::ModelContext ledger;
    ASSERT_TRUE(ledger.telemetry.init(h.home.path()));
    // The record gets the address of a local ledger, so the ledger must live through both
    // delegations below.
    record_of<gh::DelegateDeps>(*h.state).ledger = &ledger;
    vellomar::test::FakeHttpServer api;
    const std::string usage = R"("usage":{"input_tokens":1200,"output_tokens":24})";
    // The same usage goes into both replies, so the two ledger rows can be checked against the
    // same numbers.
    api.respond(200, R"({"content":[{"type":"text","text":"done it"}],)" + usage + "}");
    record_of<gh::DelegateDeps>(*h.state).api_base = api.base_url();
    auto out = h.call("agents.delegate", {{"agent_id", "support"}, {"prompt", "do it"}, {"wait_for_response", true}});
    ASSERT_TRUE(out["ok"]) << out;
    EXPECT_EQ(out["payload"]["response"], "done it");
    ASSERT_EQ(api.requests().size(), 1u);
    std::string key;
    // Kept in a named copy, so that the headers stay alive while the loop walks through them.
    const auto requests = api.requests();
    for (const auto& [name, value] : requests[0].headers)
        if (name == "x-api-key") key = value;
    EXPECT_EQ(key, "sk-from-accounts");

    // The call succeeds over HTTP and reports tokens, but its text is empty. The caller gets an
    // error, yet the tokens were used and must be booked.
    api.respond(200, R"({"content":[{"type":"text","text":""}],)" + usage + "}");
    EXPECT_EQ(h.error("agents.delegate", {{"agent_id", "support"}, {"prompt", "do it"}, {"wait_for_response", true}}),
              "Delegate execution failed: Empty response");
    const auto rows = ledger.telemetry.get()->recent_records(10).value();
    // Two runs and two rows: the failed one is not left out, and neither is booked twice.
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.agent_id, "support");
        EXPECT_EQ(row.account_id, "work");
        EXPECT_EQ(row.route, "sdk");
        EXPECT_EQ(row.input_tokens, 1200u);
        EXPECT_EQ(row.output_tokens, 24u);
    }
}

// Reading a key for the waiting form is no turn: the turns' rotator hands the next turn the
// account it would have had without the delegation.
TEST(AgentsDelegate, TheWaitingFormLeavesTheRotationWhereItWas) {
    EditHome h;
    vellomar::test::ScopedEnv no_key{"ANTHROPIC_API_KEY", std::nullopt};
    // Round robin moves on with each selection, so with two accounts a single extra step would
    // already show.
    h.home.write("config.toml", "[rotation]\nstrategy = \"round_robin\"\n\n"
                                "[[accounts]]\nid = \"first\"\ntype = \"api_key\"\napi_key = \"sk-first-account-key\"\n\n"
                                "[[accounts]]\nid = \"second\"\ntype = \"api_key\"\napi_key = \"sk-second-account-key\"\n");
    // The same rotator is held by the test and handed to the handlers, so its position after the
    // delegations can be asked for directly.
    auto rotator = vellomar::agent::AccountRotator::create_from_config(vellomar::agent::read_config_table(h.home.path()));
    rotator->load_from_config(h.home.path());
    record_of<gh::AccountsDeps>(*h.state).rotator = [rotator](bool) { return rotator; };
    vellomar::test::FakeHttpServer api;
    api.respond(200, R"({"content":[{"type":"text","text":"done it"}]})");
    record_of<gh::DelegateDeps>(*h.state).api_base = api.base_url();
    // Two delegations in a row: if each took a turn, the second would carry the second account's
    // key.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(h.call("agents.delegate", {{"agent_id", "support"}, {"prompt", "do it"}, {"wait_for_response", true}})["ok"]);
    std::vector<std::string> keys;
    for (const auto& request : api.requests())
        for (const auto& [name, value] : request.headers)
            if (name == "x-api-key") keys.push_back(value);
    EXPECT_EQ(keys, (std::vector<std::string>{"sk-first-account-key", "sk-first-account-key"}));
    // The first real selection still gets "first", so neither delegation moved the position.
    auto next = rotator->select();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->account_id, "first");
}

TEST(AgentsDelegate, TheWaitingFormAsksTheModelWithTheSoulAndEndsAtItsLimit) {
    EditHome h;
    // CONFIG has no accounts, so the key from the environment is the one to use here.
    vellomar::test::ScopedEnv key{"ANTHROPIC_API_KEY", "sk-test-delegate"};
    vellomar::test::FakeHttpServer api;
    api.respond(200, R"({"content":[{"type":"text","text":"done it"}]})");
    record_of<gh::DelegateDeps>(*h.state).api_base = api.base_url();
    auto out = h.call("agents.delegate", {{"agent_id", "support"}, {"prompt", "do it"}, {"wait_for_response", true}});
    ASSERT_TRUE(out["ok"]) << out;
    EXPECT_EQ(out["payload"]["response"], "done it");
    EXPECT_EQ(out["payload"]["status"], "completed");
    ASSERT_EQ(api.requests().size(), 1u);
    // EditHome wrote this text to the agent's SOUL.md; it must reach the model as the system
    // prompt.
    EXPECT_EQ(json::parse(api.requests()[0].body)["system"], "You are Support.");

    // A model that never answers: the wait ends at the limit.
    h.home.write("slow-python", "#!/bin/sh\nexec sleep 30\n");
    // The script is run as a program, so it needs the execute permission that writing a file does
    // not give.
    std::filesystem::permissions(h.home / "slow-python", std::filesystem::perms::owner_all);
    record_of<gh::DelegateDeps>(*h.state).python = (h.home / "slow-python").string();
    // One second against a script that sleeps for 30: the error can come only from the limit, and
    // its text names the configured value.
    record_of<gh::DelegateDeps>(*h.state).time_limit = std::chrono::seconds(1);
    EXPECT_EQ(h.error("agents.delegate", {{"agent_id", "support"}, {"prompt", "x"}, {"wait_for_response", true}}),
              "Delegate execution failed: no answer within 1 s");
}
