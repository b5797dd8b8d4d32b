// The account, model and channel methods over a temporary home: the live rotator's view,
// config.toml edited in place (every other byte kept, keys sealed, writers taking turns), the
// model list, and the channels' state and tokens.
#include "fixture.hpp"

#include "agent/account_rotator.hpp"
#include "agent/fixtures.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "core/runtime.hpp"
#include "core/toml.hpp"
#include "security/config_crypto.hpp"
#include "gateway/handlers/accounts_deps.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

using namespace gwtest;
using nlohmann::json;
namespace gh = vellomar::gateway::handlers;
namespace fs = std::filesystem;
namespace agent = vellomar::agent;

namespace account_methods {

// Only the role differs between the users made here, so a different answer to the same call comes
// from the role.
auth::UserContext as_role(auth::UserRole role) {
    auth::UserContext u;
    u.user_id = "caller-1";
    u.email = "caller@x.test";
    u.role = role;
    return u;
}

const auto ACCOUNTS_ADMIN = as_role(auth::UserRole::Admin);

// Written by a person: comments, spacing and a table of another subsystem after the accounts.
constexpr std::string_view HAND_WRITTEN = R"(# Model accounts
[[accounts]]
id = "main"          # the company key
anthropic_api_key = "sk-main"
monthly_budget_cents = 5000
priority = 1

[[accounts]]
id   = 'backup'
anthropic_api_key = "sk-backup"
monthly_budget_cents = 2500

[rotation]
strategy = "priority"   # lowest first
)";

// One temporary home with the gateway state, the shared rotator and a runtime to run the methods
// on. Members are destroyed in reverse order: rt goes first, while the state, the rotator and the
// directory its work may use still exist.
struct AccountsHome {
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state;
    std::shared_ptr<agent::AccountRotator> rotator;
    vellomar::core::Runtime rt{2};

    // An empty config writes no config.toml at all, which is how the tests reach the case of a
    // missing file.
    explicit AccountsHome(std::string_view config = HAND_WRITTEN) {
        if (!config.empty()) home.write("config.toml", std::string(config));
        state = make_state(home, clock);
        // The gateway's shared rotator, with no `claude` login to find.
        agent::RotatorHooks hooks;
        // Without this hook, a login on the machine that runs the tests could add an account of
        // its own to the lists.
        hooks.locate_claude = [] { return std::optional<std::string>(); };
        rotator = agent::AccountRotator::create_from_config(agent::read_config_table(home.path()), hooks);
        rotator->load_from_config(home.path());
        // The methods get this same rotator on each request. With reload set it first reads
        // config.toml again, so an edit shows up without a new rotator object. The lambda holds
        // its own copies of the pointer and the path and does not refer to the fixture.
        record_of<gh::AccountsDeps>(*state).rotator = [r = rotator, h = home.path()](bool reload) {
            if (reload) r->load_from_config(h);
            return r;
        };
    }
    // Runs a method to its end and flattens the reply: {"ok", "payload"} on success, with a null
    // payload where the reply has none, and {"ok", "error"} otherwise. A reply that is no response
    // at all becomes the error "no response", so a test fails on it with a readable text.
    json call(std::string method, json params = nullptr, auth::UserContext user = ACCOUNTS_ADMIN) {
        auto out = rt.block_on(gh::dispatch(*state, std::move(method), std::move(params), std::move(user)));
        auto* res = out.reply.response();
        if (res && res->ok) return json{{"ok", true}, {"payload", res->payload ? *res->payload : json()}};
        return json{{"ok", false}, {"error", res && res->error ? *res->error : json("no response")}};
    }
    // A call that succeeds has no "error" entry and gives "" here, so a refusal test cannot pass
    // by accident when the method accepts its input.
    std::string error(std::string method, json params = nullptr) { return call(std::move(method), std::move(params)).value("error", ""); }
    std::string config() const { return home.read("config.toml"); }
    json account(const std::string& id) {
        // The answer is kept in a named value because the loop walks a reference into it; looping
        // over the temporary directly would leave that reference dangling. An unknown id gives
        // null.
        const auto listed = call("accounts.list");
        for (const auto& a : listed["payload"]["accounts"])
            if (a["id"] == id) return a;
        return nullptr;
    }
};

// The element of config.toml's accounts with that id.
const vellomar::core::tree::Node* stored(const vellomar::core::tree::Node& root, std::string_view id) {
    // The first element with that id wins, which matters where ids repeat. The result points into
    // root, so root has to outlive it.
    for (const auto& e : root.entries)
        if (e.key == "accounts")
            for (const auto& item : e.value.items)
                for (const auto& kv : item.entries)
                    if (kv.key == "id" && kv.value.text == id) return &item;
    return nullptr;
}
// Integers are turned into decimal text so that one string comparison serves both kinds. A missing
// key gives "<absent>", which differs from a key that is present with an empty text.
std::string text_at(const vellomar::core::tree::Node& table, std::string_view key) {
    for (const auto& kv : table.entries)
        if (kv.key == key) return kv.value.kind == vellomar::core::tree::Node::Kind::Integer ? std::to_string(kv.value.integer) : kv.value.text;
    return "<absent>";
}

}  // namespace account_methods

using namespace account_methods;

TEST(AccountsAdd, AppendsOneSealedElementAndKeepsEveryOtherByte) {
    struct Case {
        json params;
        std::string type;
        std::string sealed_under;
        std::string budget;
        std::string priority;
    };
    // The budget and priority are strings because text_at returns them that way. The first case
    // gives neither number and shows the defaults, 5000 and 1; the third sends -1 and the string
    // "2" and must end with the same two.
    const Case cases[] = {
        {{{"id", "a1"}, {"key", "sk-secret-a1-0123456789"}}, "api_key", "anthropic_api_key_enc", "5000", "1"},
        {{{"id", "a2"}, {"key", "tok-a2-0123456789abcdefgh"}, {"type", "oauth"}, {"monthly_budget_cents", 700}, {"priority", 4}},
         "oauth", "oauth_token_enc", "700", "4"},
        // Lenient numbers: what is not a non-negative integer takes the default.
        {{{"id", "a3"}, {"key", "sk-a3-0123456789abcdefgh"}, {"monthly_budget_cents", -1}, {"priority", "2"}}, "api_key", "anthropic_api_key_enc", "5000", "1"},
        {{{"id", "a4"}, {"key", "sk-a4-0123456789abcdefgh"}, {"monthly_budget_cents", 12.5}, {"type", 3}}, "api_key", "anthropic_api_key_enc", "5000", "1"},
    };
    for (const auto& c : cases) {
        // Each case gets its own home, so the file it appends to is still exactly HAND_WRITTEN.
        AccountsHome h;
        const auto id = c.params["id"].get<std::string>();
        const auto key = c.params["key"].get<std::string>();
        const auto answer = h.call("accounts.add", c.params);
        ASSERT_TRUE(answer["ok"]) << answer.dump();
        EXPECT_EQ(answer["payload"], (json{{"id", id}, {"success", true}, {"type", c.type}}));
        // The answer must not echo the plain key back to the caller.
        EXPECT_EQ(answer.dump().find(key), std::string::npos);

        const auto text = h.config();
        // The old file has to be an unchanged prefix of the new one, comments and spacing
        // included, so the new element can only have been appended.
        ASSERT_EQ(text.substr(0, HAND_WRITTEN.size()), HAND_WRITTEN) << id;
        EXPECT_EQ(text.find(key), std::string::npos) << "the key is only stored sealed";
        auto root = vellomar::core::toml::parse(text);
        ASSERT_TRUE(root) << text;
        const auto* added = stored(*root, id);
        ASSERT_NE(added, nullptr) << text;
        EXPECT_EQ(text_at(*added, "type"), c.type);
        EXPECT_EQ(text_at(*added, "monthly_budget_cents"), c.budget);
        EXPECT_EQ(text_at(*added, "priority"), c.priority);
        // Decrypting with the same home must give back the key that was sent. If the value sat
        // under the other key name, text_at would return "<absent>" and this would fail.
        EXPECT_EQ(vellomar::security::decrypt_value(text_at(*added, c.sealed_under), h.home.path()), key);
    }
}

TEST(AccountsAdd, TheSharedRotatorListsTheNewAccountAtOnceAndKeepsTheOthersState) {
    AccountsHome h;
    // The 321 cents are recorded before the add, so they show afterwards only if the reload keeps
    // the state of accounts that were already there.
    h.rotator->on_success("main", 321);
    ASSERT_TRUE(h.call("accounts.add", {{"id", "fresh"}, {"key", "sk-fresh-0123456789abcdef"}, {"monthly_budget_cents", 900}})["ok"]);
    EXPECT_EQ(h.account("fresh")["monthly_budget_cents"], 900);
    EXPECT_EQ(h.account("main")["spent_this_month"], 321);
}

TEST(AccountsAdd, RefusalsWriteNothing) {
    struct Case {
        std::string_view config;  // empty: no file
        json params;
        std::string error;
    };
    // The key "k" in these cases is itself too short to be accepted, yet each expects another
    // message. The checks on id, type, duplicates, number range and section therefore have to run
    // before the check on the key's form.
    const Case cases[] = {
        {HAND_WRITTEN, {{"key", "k"}}, "Missing 'id' parameter"},
        {HAND_WRITTEN, {{"id", ""}, {"key", "k"}}, "Missing 'id' parameter"},
        {HAND_WRITTEN, {{"id", "x"}}, "Missing 'key' parameter"},
        {HAND_WRITTEN, {{"id", "x"}, {"key", "k"}, {"type", "OAuth"}}, "Invalid 'type' parameter: use \"api_key\" or \"oauth\""},
        {HAND_WRITTEN, {{"id", "backup"}, {"key", "k"}}, "Account 'backup' already exists"},
        {HAND_WRITTEN, {{"id", "x"}, {"key", "k"}, {"monthly_budget_cents", 9223372036854775808ULL}},
         "'monthly_budget_cents' is larger than 9223372036854775807"},
        {"accounts = \"x\"\n", {{"id", "x"}, {"key", "k"}}, "Invalid 'accounts' section in config.toml"},
    };
    for (const auto& c : cases) {
        AccountsHome h(c.config);
        EXPECT_EQ(h.error("accounts.add", c.params), c.error) << c.params.dump();
        // Compared with the text the case started from, so a refusal that had already written part
        // of its change would show.
        EXPECT_EQ(h.config(), c.config) << c.params.dump();
    }
    // A key that cannot be one is refused with the reason, before anything is sealed or written.
    const Case keys[] = {
        {HAND_WRITTEN, {{"id", "x"}, {"key", "hello"}}, "The key is too short to be one (a key has at least 20 characters)"},
        {HAND_WRITTEN, {{"id", "x"}, {"key", "sk-0123456789 abcdef-012"}, {"type", "oauth"}},
         "The key contains spaces or line breaks: paste the key alone, in one piece"},
        {HAND_WRITTEN, {{"id", "x"}, {"key", "sk-0123456789abcdef-012\n"}},
         "The key contains spaces or line breaks: paste the key alone, in one piece"},
    };
    // These keys come with a free id and a readable file, so the form of the key is the only
    // reason left to refuse. The second one has more than 20 characters and fails for the space
    // inside it; the third fails for a newline at its end alone.
    for (const auto& c : keys) {
        AccountsHome h(c.config);
        EXPECT_EQ(h.error("accounts.add", c.params), c.error) << c.params.dump();
        EXPECT_EQ(h.config(), c.config) << c.params.dump();
    }
    // A file that does not read is left as it is rather than replaced by the accounts alone.
    const std::string broken = "[rotation\nstrategy = 1\n";
    AccountsHome h(broken);
    // "sk-leak" is too short as well, but the unreadable file has to be reported first. Only a
    // part of the message is matched.
    EXPECT_NE(h.error("accounts.add", {{"id", "x"}, {"key", "sk-leak"}}).find("config.toml is not valid TOML"), std::string::npos);
    EXPECT_EQ(h.config(), broken);
}

TEST(AccountsAdd, WithoutAConfigFileMakesOneAndAnElementThatIsNotATableDoesNotStopIt) {
    AccountsHome none("");
    ASSERT_TRUE(none.call("accounts.add", {{"id", "only"}, {"key", "sk-only-0123456789abcdefg"}})["ok"]);
    // The new file starts with the table header itself, with no blank line before it, and id is
    // the first key of the element.
    EXPECT_TRUE(none.config().starts_with("[[accounts]]\nid = \"only\"\n"));
    // Here accounts is an inline array whose first item is a number. The add must get past that
    // item and still produce a file from which the rotator lists b.
    AccountsHome mixed("accounts = [1, { id = \"a\", anthropic_api_key = \"sk-a\" }]\n");
    ASSERT_TRUE(mixed.call("accounts.add", {{"id", "b"}, {"key", "sk-b-0123456789abcdefghij"}})["ok"]);
    EXPECT_NE(mixed.account("b"), nullptr);
}

TEST(AccountsAdd, TwoAddsAtOnceKeepBoth) {
    AccountsHome h;
    std::vector<std::thread> adders;
    for (int i = 0; i < 6; ++i)
        adders.emplace_back([&h, i] {
            // Each thread brings its own runtime, so the adds can overlap on the one shared state
            // and its config.toml instead of sharing the fixture's runtime.
            vellomar::core::Runtime rt{1};
            const json params = {{"id", "c" + std::to_string(i)}, {"key", "sk-c-0123456789abcdefgh" + std::to_string(i)}};
            auto out = rt.block_on(gh::dispatch(*h.state, "accounts.add", params, ACCOUNTS_ADMIN));
            EXPECT_TRUE(out.reply.response() && out.reply.response()->ok);
        });
    for (auto& t : adders) t.join();
    // An add that read the file before another had written it, and wrote afterwards, would drop
    // the other's element. All six ids being present shows that the writers took turns.
    auto root = vellomar::core::toml::parse(h.config());
    ASSERT_TRUE(root);
    for (int i = 0; i < 6; ++i) EXPECT_NE(stored(*root, "c" + std::to_string(i)), nullptr) << i;
}

TEST(AccountsUpdateBudget, SetsTheFirstMatchingElementInPlace) {
    // The first element has the number 7 as its id and the last two share "dup". Only the first
    // "dup" may change; the second keeps its budget of 1.
    constexpr std::string_view TWICE = R"(# two of a kind
[[accounts]]
id = 7
anthropic_api_key = "sk-7"

[[accounts]]
id = "dup"     # first
anthropic_api_key = "sk-d1"
label = "keep me"

[[accounts]]
id = "dup"
monthly_budget_cents = 1
)";
    AccountsHome h(TWICE);
    // Spending is recorded before the edit, so the check for 40 at the end shows that the reload
    // after it kept the account's state.
    h.rotator->on_success("dup", 40);
    // 0 is a valid budget and must not be taken for a missing parameter.
    const auto answer = h.call("accounts.update_budget", {{"account_id", "dup"}, {"monthly_budget_cents", 0}});
    ASSERT_TRUE(answer["ok"]) << answer.dump();
    EXPECT_EQ(answer["payload"], (json{{"account_id", "dup"}, {"monthly_budget_cents", 0}, {"success", true}}));
    std::string want(TWICE);
    // The element has no budget yet, so the new key goes after its last entry and before the blank
    // line. 18 is the length of the label line with its newline: 8 characters up to the value, 9
    // for the quoted text and 1 for the break.
    want.replace(want.find("label = \"keep me\"\n"), 18, "label = \"keep me\"\nmonthly_budget_cents = 0\n");
    EXPECT_EQ(h.config(), want);
    // No temporary file may be left next to the config after a successful edit.
    EXPECT_FALSE(fs::exists(h.home / "config.toml.tmp"));
    EXPECT_EQ(h.account("dup")["monthly_budget_cents"], 0);
    EXPECT_EQ(h.account("dup")["spent_this_month"], 40);

    AccountsHome b;
    ASSERT_TRUE(b.call("accounts.update_budget", {{"account_id", "backup"}, {"monthly_budget_cents", 9999}})["ok"]);
    std::string moved(HAND_WRITTEN);
    // This element already has a budget, so only the digits are replaced. 2500 occurs once in
    // HAND_WRITTEN, which makes the search hit the right place.
    moved.replace(moved.find("2500"), 4, "9999");
    EXPECT_EQ(b.config(), moved);
    // The sum uses the new budget, 5000 + 9999 = 14999, so the summary reads the edited file's
    // values and not the old 2500.
    EXPECT_EQ(b.call("accounts.budget_summary")["payload"]["total_budget_cents"], 5000 + 9999);
}

TEST(AccountsUpdateBudget, RefusalsWriteNothing) {
    struct Case {
        std::string_view config;
        json params;
        std::string error;
    };
    const std::string no_budget = "Missing 'monthly_budget_cents' parameter (integer)";
    // Unlike accounts.add, this method has no default to fall back on: -5, 100.0 and "100" are
    // refused as a missing integer. 18446744073709551615 is an integer but exceeds the signed
    // 64-bit maximum and gets its own message. A file that does not parse, one without accounts
    // and a missing one give the same answer here.
    const Case cases[] = {
        {HAND_WRITTEN, {{"monthly_budget_cents", 1}}, "Missing 'account_id' parameter"},
        {HAND_WRITTEN, {{"account_id", "main"}}, no_budget},
        {HAND_WRITTEN, {{"account_id", "main"}, {"monthly_budget_cents", -5}}, no_budget},
        {HAND_WRITTEN, {{"account_id", "main"}, {"monthly_budget_cents", 100.0}}, no_budget},
        {HAND_WRITTEN, {{"account_id", "main"}, {"monthly_budget_cents", "100"}}, no_budget},
        {HAND_WRITTEN, {{"account_id", "main"}, {"monthly_budget_cents", 18446744073709551615ULL}},
         "'monthly_budget_cents' is larger than 9223372036854775807"},
        {HAND_WRITTEN, {{"account_id", "7"}, {"monthly_budget_cents", 1}}, "Account not found: 7"},
        {"[rotation\n", {{"account_id", "main"}, {"monthly_budget_cents", 1}}, "No [[accounts]] section in config.toml"},
        {"x = 1\n", {{"account_id", "main"}, {"monthly_budget_cents", 1}}, "No [[accounts]] section in config.toml"},
        {"", {{"account_id", "main"}, {"monthly_budget_cents", 1}}, "No [[accounts]] section in config.toml"},
    };
    for (const auto& c : cases) {
        AccountsHome h(c.config);
        EXPECT_EQ(h.error("accounts.update_budget", c.params), c.error) << c.params.dump();
        // The file must be the same after a refusal, including the one that does not parse.
        EXPECT_EQ(h.config(), c.config);
    }
}

TEST(AccountsView, HealthSummaryRotateAndListReadTheSharedRotator) {
    constexpr std::string_view THREE = R"([[accounts]]
id = "a"
anthropic_api_key = "sk-a"
monthly_budget_cents = 5000
[[accounts]]
id = "b"
anthropic_api_key = "sk-b"
monthly_budget_cents = 2500
[[accounts]]
id = "c"
anthropic_api_key = "sk-c"
monthly_budget_cents = 0
)";
    AccountsHome h(THREE);
    // Asks again on each use, so every check sees the rotator as it is at that moment.
    auto health = [&] { return h.call("accounts.health")["payload"]; };
    EXPECT_EQ(health()["status"], "healthy");
    // Reports exactly as many errors as it takes to mark an account unhealthy, using the constant
    // so that the test follows a change of the limit.
    const auto sick = [&](const char* id) {
        for (std::uint32_t i = 0; i < agent::ERRORS_BEFORE_UNHEALTHY; ++i) h.rotator->on_error(id);
    };
    sick("a");
    sick("b");
    // Two of the three accounts are down and c still counts as healthy, even with a budget of 0,
    // so the status is degraded and not unhealthy.
    EXPECT_EQ(health()["status"], "degraded");
    EXPECT_EQ(health()["healthy_count"], 1);
    EXPECT_EQ(health()["total_count"], 3);
    const auto summary = h.call("accounts.budget_summary")["payload"];
    // 5000 + 2500 + 0: the accounts marked unhealthy still count towards the total.
    EXPECT_EQ(summary["total_budget_cents"], 7500);
    EXPECT_EQ(summary["accounts"].size(), 3U);
    const auto listed = h.account("a");
    EXPECT_TRUE(listed["expires_at"].is_null());
    EXPECT_TRUE(listed["days_until_expiry"].is_null());
    EXPECT_EQ(listed["is_healthy"], false);
    // An account shows its health only after its first call.
    EXPECT_EQ(listed["tested"], true);
    EXPECT_EQ(h.account("c")["tested"], false);
    EXPECT_EQ(summary["accounts"][2]["tested"], false);
    // A call that cost nothing still counts as the first call and sets tested.
    h.rotator->on_success("c", 0);
    EXPECT_EQ(h.account("c")["tested"], true);
    // c has no budget left and the others are cooling down: nothing to rotate to.
    EXPECT_EQ(h.error("accounts.rotate"), "No available accounts for rotation");
    // With c down as well, 0 of 3 are healthy, which turns degraded into unhealthy.
    sick("c");
    EXPECT_EQ(health()["status"], "unhealthy");

    // No accounts is a status of its own, not healthy and not unhealthy, and the list is an empty
    // array.
    AccountsHome empty("");
    EXPECT_EQ(empty.call("accounts.health")["payload"],
              (json{{"accounts", json::array()}, {"healthy_count", 0}, {"status", "no_accounts"}, {"total_count", 0}}));
    AccountsHome two;
    // HAND_WRITTEN sets the priority strategy and gives main priority 1, so main has to be chosen
    // over backup, which states no priority.
    const auto rotated = two.call("accounts.rotate")["payload"];
    EXPECT_EQ(rotated["selected_account"], "main");
    EXPECT_EQ(rotated["message"], "Rotated to account 'main'");
}

// Each account's state with its end, the Reset that ends a cool-down or an unhealthy mark, and
// the Test that makes one small call under the account and shows what it said.
TEST(AccountsView, StateWithItsEndAndTheTestAndResetActions) {
    AccountsHome h;
    EXPECT_EQ(h.account("main")["state"], "available");
    EXPECT_TRUE(h.account("main")["state_until"].is_null());
    // main is put into a cool-down and backup, further down, into the unhealthy state, so the
    // reset loop covers both ways an account becomes unavailable.
    h.rotator->on_rate_limited("main", std::chrono::seconds(90));
    EXPECT_EQ(h.account("main")["state"], "rate_limited");
    const auto until = vellomar::core::parse_rfc3339(h.account("main")["state_until"].get<std::string>());
    ASSERT_TRUE(until);
    // The end is set at 90 s and must lie more than 60 s ahead. That leaves 30 s for a slow test
    // run, while a cool-down of a minute or less would fail.
    EXPECT_GT(*until, vellomar::core::now_utc() + std::chrono::seconds(60)) << "the service's 90 s, not a guess";
    for (std::uint32_t i = 0; i < agent::ERRORS_BEFORE_UNHEALTHY; ++i) h.rotator->on_error("backup");
    EXPECT_EQ(h.account("backup")["state"], "unhealthy");

    for (const auto* id : {"main", "backup"}) {
        const auto reset = h.call("accounts.reset", {{"account_id", id}});
        ASSERT_EQ(reset["ok"], true) << reset.dump();
        EXPECT_EQ(h.account(id)["state"], "available") << id;
        EXPECT_EQ(h.account(id)["is_available"], true) << id;
    }
    EXPECT_EQ(h.error("accounts.reset", {{"account_id", "nobody"}}), "Account not found: nobody");
    EXPECT_EQ(h.error("accounts.reset"), "Missing 'account_id' parameter");

    // No test hook has been set yet, and the method has to say so instead of failing on the empty
    // function.
    EXPECT_EQ(h.error("accounts.test", {{"account_id", "main"}}), "Account test unavailable: no model runner in this process");
    std::vector<std::string> tested;
    // The hook stands in for the model call and notes each id it is asked for. It refers to the
    // local vector, so the calls below must finish while that vector exists.
    record_of<gh::AccountsDeps>(*h.state).test = [&tested](fs::path, std::string id)
        -> boost::asio::awaitable<std::expected<std::string, gh::AccountsDeps::TestFailure>> {
        tested.push_back(id);
        if (id == "backup") co_return std::unexpected(gh::AccountsDeps::TestFailure{"claude CLI stream error: API Error: 401", "Authentication"});
        co_return std::string("OK");
    };
    EXPECT_EQ(h.call("accounts.test", {{"account_id", "main"}})["payload"],
              (json{{"account_id", "main"}, {"answer", "OK"}, {"success", true}}));
    // A failed account test is still a successful request: the reply is ok, and its payload has
    // success false with the error text and the outcome.
    EXPECT_EQ(h.call("accounts.test", {{"account_id", "backup"}})["payload"],
              (json{{"account_id", "backup"}, {"error", "claude CLI stream error: API Error: 401"}, {"outcome", "Authentication"}, {"success", false}}));
    // Each request ran the hook exactly once, and in order.
    EXPECT_EQ(tested, (std::vector<std::string>{"main", "backup"}));
    for (const auto* method : {"accounts.test", "accounts.reset"})
        EXPECT_EQ(h.call(method, {{"account_id", "main"}}, as_role(auth::UserRole::Manager))["error"], gh::PERMISSION_DENIED) << method;
}

// The refused calls carry no parameters either, so a manager's accounts.add has to be answered
// with the permission error and not with a missing 'id': the role is checked before the
// parameters.
TEST(AccountsView, EachRoleReachesOnlyItsMethods) {
    AccountsHome h;
    struct Case {
        auth::UserRole role;
        std::string method;
        bool allowed;
    };
    const Case cases[] = {
        {auth::UserRole::Manager, "accounts.budget_summary", true}, {auth::UserRole::Manager, "accounts.list", false},
        {auth::UserRole::Manager, "accounts.add", false},           {auth::UserRole::Employee, "models.list", true},
        {auth::UserRole::Employee, "accounts.budget_summary", false}, {auth::UserRole::Employee, "accounts.update_budget", false},
        {auth::UserRole::Admin, "accounts.health", true},
    };
    for (const auto& c : cases) {
        const auto answer = h.call(c.method, nullptr, as_role(c.role));
        EXPECT_EQ(answer["ok"], c.allowed) << c.method << " " << answer.dump();
        if (!c.allowed) {
            EXPECT_EQ(answer["error"], gh::PERMISSION_DENIED) << c.method;
        }
    }
}

TEST(ModelsList, CloudModelsThenTheGgufFilesAndTheDefault) {
    AccountsHome h("");
    const auto cloud = json::array({
        {{"id", "claude-opus-4-6"}, {"label", "Claude Opus 4.6"}, {"type", "cloud"}},
        {{"id", "claude-sonnet-4-6"}, {"label", "Claude Sonnet 4.6"}, {"type", "cloud"}},
        {{"id", "claude-haiku-4-5"}, {"label", "Claude Haiku 4.5"}, {"type", "cloud"}},
    });
    // The exact comparison also shows that a home without a models directory and without
    // inference.toml gives just these entries and a null default.
    EXPECT_EQ(h.call("models.list", nullptr, as_role(auth::UserRole::Employee))["payload"],
              (json{{"default_model", nullptr}, {"models", cloud}}));

    fs::create_directories(h.home / "models/nested.gguf.d");
    // Of these names only a.b.gguf is a model file. The upper-case extension, the partial download
    // and the text file must be left out, as must the directory made above.
    for (const char* name : {"model.GGUF", "model.gguf.part", "a.b.gguf", "notes.txt"}) h.home.write(std::string("models/") + name, "x");
    {
        // A sparse file: its length counts, not its blocks.
        std::ofstream big(h.home / "models/qwen.gguf");
        // Seeking to 4831838207 and writing one byte makes the file 4831838208 bytes long. That is
        // 4.5 times 1024 * 1024 * 1024, hence the label "4.5GB".
        big.seekp(4831838207);
        big.put('\0');
    }
    // A default that is not a string is read as no default rather than as an error.
    h.home.write("inference.toml", "default_model = 5\n");
    auto payload = h.call("models.list")["payload"];
    EXPECT_TRUE(payload["default_model"].is_null());
    // Keyed by file name, so the checks do not depend on the order in which the directory is read.
    std::map<std::string, json> local;
    for (const auto& m : payload["models"])
        if (m["type"] == "local") local[m["file"]] = m;
    ASSERT_EQ(local.size(), 2U) << payload.dump();
    EXPECT_EQ(local["qwen"], (json{{"file", "qwen"}, {"id", "local:qwen"}, {"label", "qwen (4.5GB)"}, {"size_bytes", 4831838208ULL}, {"type", "local"}}));
    // Only the last extension is removed: a.b.gguf becomes a.b and not a.
    EXPECT_EQ(local["a.b"]["id"], "local:a.b");

    // The file is rewritten between two calls on the same state, so the method has to read it
    // again on each call.
    h.home.write("inference.toml", "default_model = \"local:qwen\"\n");
    EXPECT_EQ(h.call("models.list")["payload"]["default_model"], "local:qwen");
}

TEST(BroadcastEvent, ReachesSubscribersAndIsDroppedWithoutAChannel) {
    AccountsHome h("");
    std::vector<std::string> seen;
    // The subscription is held in a variable so that it stays in place while the event is sent.
    auto sub = h.state->event_tx->subscribe([&](const std::string& text) { seen.push_back(text); });
    gs::broadcast_event(*h.state, "channels.status_changed", json{{"channel", "telegram"}});
    ASSERT_EQ(seen.size(), 1U);
    // Subscribers get one JSON text with the event's name, its payload and the type "event" around
    // it.
    EXPECT_EQ(json::parse(seen[0]), (json{{"event", "channels.status_changed"}, {"payload", {{"channel", "telegram"}}}, {"type", "event"}}));
    // Without a channel the second broadcast has nowhere to go and must simply return.
    h.state->event_tx.reset();
    gs::broadcast_event(*h.state, "x", json::object());
}

namespace account_methods {

// Agents with their own bots, written before the registry is read.
void with_agents(AccountsHome& h, const std::map<std::string, std::string>& channels) {
    for (const auto& [name, section] : channels)
        h.home.write("agents/" + name + "/agent.toml", vellomar::test::agent_toml({.name = name, .extra = section}));
    // The files were written after the state was made, so the registry has to read the directory
    // again before a method can see these agents.
    gh::agent_snapshots(*h.state).rescan_blocking();
}

}  // namespace account_methods

TEST(ChannelsStatus, ConfiguredBotsThenAgentBotsThenLeftoverReports) {
    // telegram has only a sealed token and counts as configured. line has an empty plain token
    // beside a sealed one and does not count. In an agent's own section the same pair does count,
    // as telegram:support shows.
    AccountsHome h("[channels]\ntelegram_bot_token_enc = \"sealed\"\nline_channel_token = \"\"\nline_channel_token_enc = \"x\"\n"
           "discord_bot_token = \"d\"\n");
    // quiet has an empty token and no sealed one, so it gives no entry. In support's file slack
    // stands before telegram, but the answer lists telegram first.
    with_agents(h, {{"support", "[channels.slack]\nbot_token = \"xoxb\"\n[channels.telegram]\nbot_token = \"\"\nbot_token_enc = \"s\"\n"},
                    {"quiet", "[channels.telegram]\nbot_token = \"\"\n"}});
    const auto at = vellomar::core::now_utc();
    {
        // The entries are changed under their mutex, and the block releases it before the method
        // call that reads them.
        std::unique_lock lock(h.state->channel_status->mu);
        auto& e = h.state->channel_status->entries;
        e["discord"] = {true, at, std::nullopt};
        e["line"] = {true, at, std::nullopt};  // no token configured: not listed
        // A report for an agent that does not exist. It is still listed, at the end, so that its
        // error stays visible.
        e["telegram:gone"] = {false, at, std::string("401 Unauthorized")};
    }
    const auto stamp = vellomar::core::to_rfc3339(at);
    const auto answer = h.call("channels.status");
    ASSERT_TRUE(answer["ok"]) << answer.dump();
    // A configured bot without a report shows as not connected with the error "connecting" and no
    // time. A bot with a report shows that report's own values, and telegram:gone keeps its time
    // although it is not connected.
    EXPECT_EQ(answer["payload"]["channels"],
              json::array({
                  {{"connected", false}, {"error", "connecting"}, {"last_connected", nullptr}, {"name", "telegram"}},
                  {{"connected", true}, {"error", nullptr}, {"last_connected", stamp}, {"name", "discord"}},
                  {{"connected", false}, {"error", "connecting"}, {"last_connected", nullptr}, {"name", "telegram:support"}},
                  {{"connected", false}, {"error", "connecting"}, {"last_connected", nullptr}, {"name", "slack:support"}},
                  {{"connected", false}, {"error", "401 Unauthorized"}, {"last_connected", stamp}, {"name", "telegram:gone"}},
              }));
    AccountsHome none("");
    // A home without channels gives an empty array, not null.
    EXPECT_EQ(none.call("channels.status")["payload"]["channels"], json::array());

    // The page's form offers the services from the chat-service rows, not a list of its own.
    EXPECT_EQ(answer["payload"]["services"], json::array({
                                                 {{"agent_bots", true}, {"type", "discord"}},
                                                 {{"agent_bots", true}, {"type", "telegram"}},
                                                 {{"agent_bots", false}, {"type", "line"}},
                                                 {{"agent_bots", true}, {"type", "slack"}},
                                                 {{"agent_bots", false}, {"type", "whatsapp"}},
                                                 {{"agent_bots", false}, {"type", "feishu"}},
                                             }));
}

TEST(ChannelsTest, SaysWhetherATokenIsConfiguredWithoutShowingIt) {
    AccountsHome h("");
    // Sealed for this very home, because the method must be able to tell from the sealed value
    // that a token exists.
    const auto sealed = vellomar::security::encrypt_value("123:tg-secret", h.home.path());
    ASSERT_TRUE(sealed);
    h.home.write("config.toml", "[channels]\ntelegram_bot_token_enc = \"" + *sealed + "\"\ndiscord_bot_token = \"\"\n");
    with_agents(h, {{"support", "[channels.telegram]\nbot_token = \"t\"\n"}});
    struct Case {
        json params;
        json payload;  // null: an error
        std::string error;
    };
    // An agent that does not exist is answered like one without a token. line has no agent bots,
    // so line:support is an unknown platform, while plain slack is an unknown type although agents
    // may have slack bots. A missing type and one that is not a string both read as "unknown".
    const Case cases[] = {
        {{{"type", "telegram"}}, {{"message", "telegram token is configured"}, {"success", true}, {"type", "telegram"}}, ""},
        {{{"type", "discord"}}, {{"message", "discord token 未設定"}, {"success", false}, {"type", "discord"}}, ""},
        {{{"type", "telegram:support"}}, {{"message", "telegram:support bot_token is configured"}, {"success", true}, {"type", "telegram:support"}}, ""},
        {{{"type", "discord:support"}}, {{"message", "discord:support token 未設定"}, {"success", false}, {"type", "discord:support"}}, ""},
        {{{"type", "telegram:ghost"}}, {{"message", "telegram:ghost token 未設定"}, {"success", false}, {"type", "telegram:ghost"}}, ""},
        {{{"type", "line:support"}}, nullptr, "Unknown channel platform: line"},
        {{{"type", "slack"}}, nullptr, "Unknown channel type: slack"},
        {json::object(), nullptr, "Unknown channel type: unknown"},
        {{{"type", 5}}, nullptr, "Unknown channel type: unknown"},
    };
    for (const auto& c : cases) {
        const auto answer = h.call("channels.test", c.params);
        if (c.payload.is_null()) {
            EXPECT_EQ(answer["error"], c.error) << c.params.dump();
        } else {
            EXPECT_EQ(answer["payload"], c.payload) << c.params.dump();
        }
        // Checked for the refusals too: the plain token may not appear in an answer of either
        // kind.
        EXPECT_EQ(answer.dump().find("tg-secret"), std::string::npos);
    }
}
