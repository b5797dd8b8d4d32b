// A dashboard socket of a running gateway signed in with an access token (`connect` with `jwt`),
// for tests of what happens to it when its user changes: replies are matched by id, and a socket
// the server closed reads as closed rather than holding the test.
#pragma once

#include "net/test_client.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace gwtest_socket {

struct TokenSocket {
    testnet::WsClient ws;
    int next = 0;
    nlohmann::json hello;  // the answer to `connect`
    bool ended = false;    // the server closed the socket

    TokenSocket(std::uint16_t port, const std::string& token) {
        if (ws.connect(port) != 101) {
            ended = true;
            return;
        }
        hello = call("connect", {{"jwt", token}});
    }
    // The reply, or null once the socket has closed without one; events are skipped.
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
        using nlohmann::json;
        const auto id = std::to_string(++next);
        ws.send(json{{"type", "req"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
        for (;;) {
            const auto m = ws.read_text();
            if (m.kind != testnet::WsMessage::Text) {
                ended = m.kind == testnet::WsMessage::Closed;
                return nullptr;
            }
            auto frame = json::parse(m.data);
            // An answer to no request in particular (the session's end) is the last one.
            if (frame["type"] == "res" && (frame["id"] == id || frame["id"] == "")) return frame;
        }
    }
    // True once the server has closed the socket; false when it still answers (a ping it is
    // sent now), so that a socket left open fails the test rather than holds it.
    bool closed() {
        if (!ended) {
            try {
                ws.send(R"({"type":"req","id":"probe","method":"ping","params":{}})");
            } catch (const std::exception&) {  // the close has come already
            }
        }
        while (!ended) {
            const auto m = ws.read_text();
            if (m.kind == testnet::WsMessage::Text) {
                if (nlohmann::json::parse(m.data).value("id", "") == "probe") return false;
                continue;
            }
            ended = m.kind == testnet::WsMessage::Closed;
            if (!ended) return false;
        }
        return true;
    }
};

}  // namespace gwtest_socket
