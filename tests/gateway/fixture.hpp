// A gateway server on 127.0.0.1 and an ephemeral port over a temporary home, with a users
// database, a token key, a clock the test moves, and short handshake and heartbeat times.
#pragma once

#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/registry.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/handlers/wiki_deps.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/broadcast.hpp"
#include "gateway/server/gateway_router.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "memory/wiki/feedback.hpp"
#include "memory/wiki/trust_store.hpp"
#include "net/test_client.hpp"
#include "net/test_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace gwtest {

namespace gs = vellomar::gateway::server;
namespace auth = vellomar::auth;

struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    gs::MonoClock fn() const {
        return [o = offset_ms, b = base] { return b + std::chrono::milliseconds(o->load()); };
    }
    void advance(std::chrono::milliseconds d) const { *offset_ms += d.count(); }
};

// The record a method family reads, as the state holds it.
template <class R>
R& record_of(gs::AppState& state) {
    return state.families.get<R>();
}

inline std::shared_ptr<gs::AppState> make_state(const vellomar::test::TempHome& home, const FakeClock& clock,
                                                std::optional<std::string> static_token = std::nullopt) {
    auto state = std::make_shared<gs::AppState>();
    state->auth = gs::AuthManager(std::move(static_token));
    // One feed for every gateway of the tests, alive for the whole run.
    static const gs::LogFeed log_feed;
    state->log_tx = log_feed.channel();
    state->event_tx = gs::Broadcast::create();
    auto db = auth::UserDb::open(home / "users.db");
    if (!db) throw std::runtime_error(db.error());
    state->user_db = *db;
    auto jwt = auth::JwtConfig::from_secret(std::string(48, 'k'));
    state->jwt_config = std::make_shared<auth::JwtConfig>(*jwt);
    state->home = home.path();
    // As a state built without the start's registry step: the snapshots start empty.
    vellomar::gateway::handlers::fill_state(*state);
    auto& wiki = state->families.get<vellomar::gateway::handlers::WikiDeps>();
    wiki.citations = vellomar::memory::wiki::CitationTracker::for_turns();
    wiki.trust = std::make_shared<vellomar::memory::wiki::TrustStoreSlot>();
    state->use_clock(clock.fn());
    state->timing.handshake_timeout = std::chrono::milliseconds(300);
    return state;
}

struct Gateway {
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state;
    std::unique_ptr<testnet::ServerHarness> server;

    explicit Gateway(std::optional<std::string> static_token = std::nullopt,
                     std::function<void(gs::AppState&)> tweak = {}) {
        state = make_state(home, clock, std::move(static_token));
        if (tweak) tweak(*state);
        gs::RouterParts parts;
        parts.version = "9.9.9";
        auto port = parts.listening_port;
        // As the gateway serves: each connection on one of the server's own threads.
        vellomar::net::ServerOptions options;
        options.connection_threads = 2;
        server = std::make_unique<testnet::ServerHarness>(gs::compose_router(state, std::move(parts)), options);
        port->store(server->port());
    }
    std::uint16_t port() const { return server->port(); }

    auth::User add_user(const std::string& email, auth::UserRole role = auth::UserRole::Admin,
                        const std::string& password = "correct horse") {
        auto u = state->user_db->create_user(email, "Name " + email, password, role);
        if (!u) throw std::runtime_error(u.error());
        return *u;
    }
    testnet::Reply post_json(const std::string& path, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("content-type", "application/json");
        return testnet::http_call(port(), "POST", path, headers, body);
    }
    std::string access_token(const auth::User& u) { return *state->jwt_config->issue_access_token(u, {}); }
};

}  // namespace gwtest
