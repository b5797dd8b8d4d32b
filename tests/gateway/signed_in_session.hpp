// A dashboard session over the real /ws of a running gateway: signed in through /api/login with
// an email and password, then `connect` with the access token. Replies are matched by id; event
// frames that arrive meanwhile are kept in `events`.
#pragma once

#include "net/test_client.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace gatest {

struct SignedInSession {
    testnet::WsClient ws;
    int next = 0;
    std::vector<nlohmann::json> events;

    SignedInSession(std::uint16_t port, const std::string& email, const std::string& password) {
        using nlohmann::json;
        const auto login = testnet::http_call(port, "POST", "/api/login", {{"content-type", "application/json"}},
                                                        json{{"email", email}, {"password", password}}.dump());
        if (login.status != 200) throw std::runtime_error("login failed: " + login.body);
        if (const int status = ws.connect(port); status != 101)
            throw std::runtime_error("no upgrade: " + std::to_string(status));
        const auto hello = call("connect", json{{"jwt", json::parse(login.body)["access_token"]}});
        if (!hello["ok"].get<bool>()) throw std::runtime_error("connect refused: " + hello.dump());
    }
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
        using nlohmann::json;
        const auto id = std::to_string(++next);
        ws.send(json{{"type", "req"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
        for (;;) {
            auto frame = json::parse(ws.read_text().data);
            if (frame["type"] == "res" && frame["id"] == id) return frame;
            if (frame["type"] == "event") events.push_back(std::move(frame));
        }
    }
};

}  // namespace gatest
