// The Odoo connector pool: one sign-in per key however many callers, keys that follow the
// profile, a disconnect that waits for a connect in progress, and the two rules every call
// passes (credentials merged over the global ones, per-agent permissions).
#include "mcp/odoo_pool.hpp"

#include "core/runtime.hpp"
#include "fakes/odoo_fake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace vellomar::mcp::test {
namespace {

using vellomar::test::OdooFake;

// Opens a credential by cutting the 7 characters of "sealed:", so "sealed:eu-key" gives "eu-key".
// Anything else fails with the text the merge test expects to get back unchanged.
std::expected<std::string, std::string> open_plain(std::string_view sealed) {
    if (sealed.starts_with("sealed:")) return std::string(sealed.substr(7));
    return std::unexpected("Odoo credential not found or could not be decrypted");
}

// The pool's connect function uses the runtime and the client through this. The pool is declared
// last and so destroyed first, while both still exist.
class OdooPoolTest : public ::testing::Test {
protected:
    OdooPoolTest() {
        global.url = fake.url();
        global.db = "odoo";
        global.username = "bot";
        global.api_key_enc = "sealed:odoo-key-123";
        pool.set_global(global);
    }

    OdooFake fake;
    core::Runtime rt{2};
    net::HttpClient client;
    OdooConfig global;
    // Turns the asynchronous connect into a call that returns its result, which is the form the
    // pool takes.
    OdooConnectorPool pool{[this](const OdooConfig& s, std::string secret) {
        return rt.block_on(OdooConnector::connect(s, std::move(secret), client));
    }};
};

TEST_F(OdooPoolTest, ConcurrentCallersOfOneKeyShareOneSignIn) {
    // Each thread writes its own slot, so no lock is needed. A failed call leaves its slot null,
    // which the loop after the join catches.
    std::vector<OdooConnector::Shared> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            auto c = pool.get_or_connect("sales", open_plain);
            if (c) got[i] = *c;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake.count("common", "authenticate"), 1u);
    for (const auto& c : got) {
        ASSERT_TRUE(c);
        EXPECT_EQ(c, got[0]);
    }
    // A credential opener that fails when asked. It tells a pooled connector, which is returned
    // without asking, from a new sign-in, which has to ask.
    auto refusing = [](std::string_view) -> std::expected<std::string, std::string> { return std::unexpected("no"); };
    EXPECT_EQ(*pool.get_or_connect("sales", refusing), got[0]) << "a held connector needs no credential";
    EXPECT_FALSE(pool.get_or_connect("other", refusing)) << "another agent never shares it";
}

TEST_F(OdooPoolTest, AProfileMovesTheAgentsKey) {
    ASSERT_TRUE(pool.get_or_connect("sales", open_plain));
    EXPECT_TRUE(pool.is_connected("sales"));
    // The key changes from the agent with its default profile to the pair sales and eu. The
    // connector made before is not found under the new key, so a second sign-in follows.
    pool.register_agent("sales", AgentOdooConfig{.profile = "eu"});
    EXPECT_EQ(pool.pool_key("sales"), (PoolKey{"sales", "eu"}));
    EXPECT_FALSE(pool.is_connected("sales"));
    ASSERT_TRUE(pool.get_or_connect("sales", open_plain));
    EXPECT_EQ(fake.count("common", "authenticate"), 2u);
    pool.disconnect("sales");
    EXPECT_FALSE(pool.is_connected("sales"));
    // Disconnecting an agent that never connected must simply return.
    pool.disconnect("nobody");
}

TEST_F(OdooPoolTest, DisconnectWaitsForAConnectInProgress) {
    std::mutex m;
    std::condition_variable cv;
    // The first flag tells the test that the connect is running, the second lets it finish. Both
    // are guarded by m.
    bool entered = false, release = false;
    OdooConnectorPool slow([&](const OdooConfig& s, std::string secret) {
        {
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            // Waiting gives up the lock, which lets the test take it and set release.
            cv.wait(lock, [&] { return release; });
        }
        return rt.block_on(OdooConnector::connect(s, std::move(secret), client));
    });
    slow.set_global(global);
    std::thread connecting([&] { EXPECT_TRUE(slow.get_or_connect("sales", open_plain)); });
    {
        std::unique_lock lock(m);
        // The disconnect may start only once the connect is inside the function; earlier it could
        // find nothing to wait for and return at once.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
    }
    std::atomic<bool> disconnected{false};
    std::thread dropping([&] {
        slow.disconnect("sales");
        disconnected = true;
    });
    // Gives the disconnect time to return too early. If its thread starts late the flag is still
    // false, so a busy machine cannot make this check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(disconnected);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    connecting.join();
    dropping.join();
    EXPECT_TRUE(disconnected);
    // The connect had succeeded, so an empty pool shows that the disconnect took effect after it
    // and not before.
    EXPECT_FALSE(slow.is_connected("sales"));
}

TEST(OdooCredentials, MergeChoosesAndOpens) {
    OdooConfig g;
    g.username = "bot";
    g.api_key_enc = "sealed:global-key";
    g.password_enc = "sealed:global-pass";
    // A case with an error text expects the merge to fail; its username and secret are then not
    // looked at.
    struct Case { std::optional<AgentOdooConfig> o; std::string username, secret, error; };
    // An unset field takes the global value, but an empty one replaces it: with api_key_enc set to
    // "" the choice falls to the global password, and with both empty there is nothing left. An
    // unreadable key is an error and does not fall back to the password.
    const Case cases[] = {
        {std::nullopt, "bot", "global-key", ""},
        {AgentOdooConfig{.allowed_models = {"crm.lead"}}, "bot", "global-key", ""},
        {AgentOdooConfig{.username = "eu-bot", .api_key_enc = "sealed:eu-key"}, "eu-bot", "eu-key", ""},
        {AgentOdooConfig{.api_key_enc = ""}, "bot", "global-pass", ""},
        {AgentOdooConfig{.api_key_enc = "", .password_enc = ""}, "", "",
         "no Odoo credential configured (api_key_enc / password_enc both empty)"},
        {AgentOdooConfig{.api_key_enc = "garbage"}, "", "", "Odoo credential not found or could not be decrypted"},
    };
    for (const auto& c : cases) {
        auto r = merge_credentials(g, c.o, open_plain);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->settings.username, c.username);
        EXPECT_EQ(r->secret, c.secret);
    }
}

TEST(OdooPermissions, ModelsBeforeActions) {
    // No settings at all, or settings with both lists empty, put no limit on the agent.
    EXPECT_TRUE(check_action_permission(std::nullopt, "write", "res.users"));
    EXPECT_TRUE(check_action_permission(AgentOdooConfig{.profile = "x"}, "execute", "anything"));
    const AgentOdooConfig o{.allowed_models = {"crm.lead"}, .allowed_actions = {"search"}};
    // The action "search" is allowed here, so the refusal comes from the model alone. In the next
    // case the model is allowed and the action is not.
    EXPECT_EQ(check_action_permission(o, "search", "sale.order").error(),
              "model 'sale.order' is not in this agent's allowed_models list");
    EXPECT_EQ(check_action_permission(o, "create", "crm.lead").error(),
              "action 'create' on model 'crm.lead' is not in this agent's allowed_actions list");
    EXPECT_TRUE(check_action_permission(o, "search", "crm.lead"));
}

}  // namespace
}  // namespace vellomar::mcp::test
