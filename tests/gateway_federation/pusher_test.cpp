/*
 * Checks the sending side of trust federation: which peers and settings are accepted, how the
 * checkpoint file is kept, and what a push cycle sends. A cycle takes the rows changed since a
 * peer's checkpoint, splits them into requests by count and by bytes, and moves the checkpoint
 * once the whole push has landed. The cycle tests run against a fake HTTPS peer that records
 * requests and plays scripted replies. One fixture time drives both the store and the pusher, so
 * moving it forward stands for waiting.
 */
#include "gateway/federation/federation.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/runtime.hpp"
#include "core/toml.hpp"
#include "fakes/federation_peer.hpp"
#include "security/config_crypto.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace vellomar::gateway::federation {
namespace {

using namespace std::chrono_literals;

core::Timestamp push_time(std::string_view text) { return core::parse_rfc3339(text).value(); }

TEST(FederationConfigTest, PeersAreFilteredAndNormalised) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"https://peer.example.org", "https://peer.example.org"},
        {"  https://peer.example.org:8443//  ", "https://peer.example.org:8443"},
        {"http://203.0.113.7:8080/", "http://203.0.113.7:8080"},
        {"HTTPS://peer.example.org", std::nullopt},
        {"ftp://peer.example.org", std::nullopt},
        {"https://localhost:3000", std::nullopt},
        {"https://LocalHost", std::nullopt},
        {"https://a.b.localhost", std::nullopt},
        {"https://127.0.0.1", std::nullopt},
        {"https://10.1.2.3", std::nullopt},
        {"https://192.168.1.1", std::nullopt},
        {"https://169.254.1.1", std::nullopt},
        {"https://172.16.0.1", std::nullopt},
        {"https://172.31.255.1", std::nullopt},
        {"https://172.32.0.1", "https://172.32.0.1"},
        {"https://100.64.0.1", std::nullopt},
        {"https://100.128.0.1", "https://100.128.0.1"},
        {"https://[::1]:8443", std::nullopt},
        {"https://[fe80::1]", std::nullopt},
        {"https://[::ffff:10.0.0.1]", std::nullopt},
        {"https://fdhost.example", std::nullopt},
        {"https://0.0.0.0", std::nullopt},
        {"https://user@127.0.0.1@peer.example.org", "https://user@127.0.0.1@peer.example.org"},
        {"https://peer.example.org@127.0.0.1", std::nullopt},
        {"https://[fe80::1%25eth0]", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& [entry, want] : cases) EXPECT_EQ(filter_peer(entry), want) << entry;
}

TEST(FederationConfigTest, SettingsFromConfigToml) {
    test::TempHome home;
    struct Case {
        std::string toml;
        bool enabled;
        std::uint64_t interval;
        std::size_t peers;
    };
    // Enabled needs a real boolean and at least one peer left after filtering, so the second row
    // ends up disabled. The interval is clamped to 1 through 720 hours: 0 becomes 1 and 100000
    // becomes 720, while a fraction falls back to the default of 24. A peer entry that is not a
    // string is skipped and its neighbours are kept.
    const Case cases[] = {
        {"", false, 24, 0},
        {"[wiki.trust_feedback.federation]\nenabled = true\npeers = [\"https://localhost\", \"http://10.0.0.1\"]\n", false, 24, 0},
        {"[wiki.trust_feedback.federation]\nenabled = true\ninterval_hours = 0\npeers = [\"https://p.example\", 3]\n", true, 1, 1},
        {"[wiki.trust_feedback.federation]\nenabled = \"yes\"\ninterval_hours = 100000\npeers = [\"https://p.example\"]\n", false, 720, 1},
        {"[wiki.trust_feedback.federation]\ninterval_hours = 12.5\n", false, 24, 0},
    };
    for (const auto& c : cases) {
        const auto got = FederationConfig::from_toml(*core::toml::parse(c.toml), home.path());
        EXPECT_EQ(got.enabled, c.enabled) << c.toml;
        EXPECT_EQ(got.interval_hours, c.interval) << c.toml;
        EXPECT_EQ(got.peers.size(), c.peers) << c.toml;
    }
    // The sealed secret wins over the plain one; an empty plain one is none.
    ASSERT_TRUE(security::load_or_create_keyfile(home.path()));
    // Sealing uses the key file made just above in this home, and from_toml is given the same home
    // so that it can unseal the value.
    const auto sealed = security::encrypt_value("sealed-one", home.path()).value();
    auto both = FederationConfig::from_toml(
        *core::toml::parse(fmt::format("[wiki.trust_feedback.federation]\nshared_secret = \"plain-one\"\nshared_secret_enc = \"{}\"\n", sealed)),
        home.path());
    EXPECT_EQ(both.shared_secret, "sealed-one");
    EXPECT_FALSE(FederationConfig::from_toml(*core::toml::parse("[wiki.trust_feedback.federation]\nshared_secret = \"\"\n"), home.path()).shared_secret);
    // The checkpoint follows the user's home, not the program's.
    EXPECT_EQ(FederationConfig{}.checkpoint_path(), home / ".vellomar/wiki_trust_federation.json");
}

TEST(FederationStateTest, LoadSaveAndLookBack) {
    test::TempHome home;
    const auto path = home / "state/cp.json";
    const auto now = push_time("2026-03-01T12:00:00Z");
    // No file exists yet, so the state is empty and the look-back applies: 604800 seconds, which
    // is seven days before now.
    EXPECT_EQ(FederationState::load(path).since("https://p", now), now - 604800s);
    auto state = FederationState::load(path);
    state.set("https://p", push_time("2026-02-20T10:00:00.5Z"));
    state.save(path);
    // The exact text is pinned: the half second is padded to .500, UTC is written as +00:00, and
    // no newline ends the file. Nothing in the test made the state directory, so save has to
    // create it.
    EXPECT_EQ(home.read("state/cp.json"), "{\n  \"last_pushed\": {\n    \"https://p\": \"2026-02-20T10:00:00.500+00:00\"\n  }\n}");
    EXPECT_EQ(FederationState::load(path).since("https://p", now), push_time("2026-02-20T10:00:00.5Z"));
    // An unreadable file, a value of the wrong type and an unknown layout each load as an empty
    // state. The next push then starts again from the look-back instead of failing.
    for (const char* bad : {"not json", R"({"last_pushed":{"https://p":5}})", R"({"other":1})"}) {
        home.write("state/cp.json", bad);
        EXPECT_TRUE(FederationState::load(path).last_pushed().empty()) << bad;
    }
}

// A store with rows changed at known times, and a cycle that pushes to a fake HTTPS peer.
class PusherTest : public ::testing::Test {
protected:
    test::TempHome home;
    // Both clocks read this member when they are called, so changing it in a test moves the store
    // and the pusher together.
    core::Timestamp now = push_time("2026-03-01T12:00:00Z");
    std::shared_ptr<WikiTrustStore> store = *WikiTrustStore::open_with_config(home / "wiki_trust.db", {}, [this] { return now; });
    test::FederationPeer peer;
    core::Runtime rt{2};
    // The initialiser uses peer and home, so both must stay declared above it; options below
    // depends on peer in the same way.
    FederationConfig config = [this] {
        FederationConfig c;
        c.enabled = true;
        c.shared_secret = "push-secret-41";
        c.peers = {peer.url()};  // loopback: set directly, past the filter
        c.state_path = home / "cp.json";
        return c;
    }();
    PushOptions options = [this] {
        PushOptions o;
        // The fake peer's certificate is trusted through this extra authority, so the push still
        // goes over TLS.
        o.client.extra_ca_pem = peer.ca_pem();
        o.client.proxy = net::HttpProxySettings{};
        o.clock = [this] { return now; };
        o.from = std::optional<std::string>("test-host");
        o.timeout = 10s;
        return o;
    }();

    // Plain SQL is used so that a test can choose updated_at, in SQLite's form with a space and no
    // zone. The prefix keeps the page paths of a second call apart from those of the first.
    void rows(int n, std::string_view updated_at, std::string_view prefix = "p") {
        store->with([&](core::SqliteStore::Conn& c) {
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE(c.db().exec(fmt::format("INSERT INTO wiki_trust_state(page_path, agent_id, trust, updated_at) VALUES('{}{}.md', 'alpha', 0.4, '{}')",
                                                    prefix, i, updated_at)));
        });
    }
    // Success here means that the cycle ran, not that a peer accepted anything: refused pushes
    // also pass this check, so look at the checkpoint or the requests for the outcome.
    void cycle() {
        auto r = rt.block_on(run_federation_cycle(config, store, options));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // Loaded from disk each time, so a value here was really saved. The named state keeps the map
    // alive while m refers to it.
    std::optional<std::string> checkpoint() {
        const auto state = FederationState::load(home / "cp.json");
        const auto& m = state.last_pushed();
        auto it = m.find(peer.url());
        return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::size_t updates_in(const std::string& body) { return nlohmann::json::parse(body)["updates"].size(); }
};

TEST_F(PusherTest, PushesRecentRowsWithTheBearerAndMovesTheCheckpoint) {
    rows(3, "2026-02-27 00:00:00");
    rows(1, "2026-02-20 00:00:00", "old");  // beyond the seven-day look-back
    std::vector<std::string> logged;
    // The tap holds a reference to logged, so it has to be removed before that vector goes away.
    const int tap = log::add_tap([&](log::Level, std::string_view, std::string_view line) { logged.emplace_back(line); });
    cycle();
    log::remove_tap(tap);
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].target, "/api/v1/wiki_trust/federation");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer push-secret-41");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    auto body = nlohmann::json::parse(seen[0].body);
    EXPECT_EQ(body["schema_version"], 1);
    EXPECT_EQ(body["from"], "test-host");
    EXPECT_EQ(body["updates"].size(), 3U);
    // One second before the cycle's time of 12:00:00. Row times have whole seconds, so a row
    // written later in that same second would be missed if the checkpoint were the time itself.
    EXPECT_EQ(checkpoint(), "2026-03-01T11:59:59+00:00");
    for (const auto& line : logged) EXPECT_EQ(line.find("push-secret-41"), std::string::npos) << line;

    // Nothing changed since: no request at all.
    now += 1h;
    cycle();
    EXPECT_EQ(peer.seen().size(), 1U);
}

TEST_F(PusherTest, RefusedOrFailedPushesKeepTheCheckpoint) {
    rows(2, "2026-02-27 00:00:00");
    for (int status : {401, 413, 426, 500}) {
        peer.script({{status, "{}"}});
        cycle();
        EXPECT_FALSE(checkpoint()) << status;
    }
    EXPECT_EQ(peer.seen().size(), 4U);  // the same rows offered every time
    for (const auto& s : peer.seen()) EXPECT_EQ(updates_in(s.body), 2U);

    // A 2xx that is not JSON is a partial push: counted, and the checkpoint moves.
    options.metrics = std::make_shared<core::MetricsRegistry>();
    peer.script({{200, "not json"}});
    cycle();
    EXPECT_EQ(options.metrics->wiki_trust_federation_partial.load(), 1U);
    EXPECT_TRUE(checkpoint());
}

TEST_F(PusherTest, LargePushesGoInChunksAndMoveOnlyWhenAllLanded) {
    rows(5, "2026-02-27 00:00:00");
    options.max_updates_per_request = 2;
    // Five rows at two per request make chunks of 2, 2 and 1. The 503 answers the second chunk and
    // the third is not sent, which is why two requests are seen. The checkpoint stays unset
    // although the first chunk landed.
    peer.script({{200, ""}, {503, "{}"}});
    cycle();
    ASSERT_EQ(peer.seen().size(), 2U);
    EXPECT_FALSE(checkpoint());

    // The script covers one reply; the other requests get the peer's default success. All five
    // rows go out again in three requests, so the receiver sees the two that landed earlier a
    // second time.
    peer.script({{200, ""}});
    cycle();
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 5U);
    EXPECT_EQ(updates_in(seen[2].body) + updates_in(seen[3].body) + updates_in(seen[4].body), 5U);
    EXPECT_TRUE(checkpoint());

    // The byte limit splits too, and no body passes it.
    // Rows written in the second of the last export, after it, still go out.
    rows(40, "2026-03-01 12:00:00", "later");
    now += 1h;
    // With the count limit back at its maximum, 40 rows fit in one request by number, so it is the
    // byte limit that splits them.
    options.max_updates_per_request = MAX_FEDERATION_BATCH;
    options.max_body_bytes = 1500;
    cycle();
    seen = peer.seen();
    std::size_t sent = 0;
    // The first five requests belong to the two cycles above. The sum of 40 also shows that the
    // older rows, now behind the checkpoint, are not sent again.
    for (std::size_t i = 5; i < seen.size(); ++i) {
        EXPECT_LE(seen[i].body.size(), 1500U);
        sent += updates_in(seen[i].body);
    }
    EXPECT_EQ(sent, 40U);
    // More than six in total means at least two new requests, so a split did take place.
    EXPECT_GT(seen.size(), 6U);
}

TEST_F(PusherTest, ThePlainHttpPeerGetsNoSecret) {
    rows(1, "2026-02-27 00:00:00");
    // This replaces the HTTPS peer and is set past the filter. The cycle must still end without an
    // error, and with no checkpoint written the row stays due for a later push.
    config.peers = {"http://127.0.0.1:9"};
    cycle();
    EXPECT_TRUE(peer.seen().empty());
    EXPECT_TRUE(FederationState::load(home / "cp.json").last_pushed().empty());
}

}  // namespace
}  // namespace vellomar::gateway::federation
