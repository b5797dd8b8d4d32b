// A stand-in for the code host's repository search: GET /search/repositories answers the items
// scripted for the request's `q`, an empty item list for any other query, or a scripted failure.
#pragma once

#include "fakes/fake_http_server.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vellomar::test {

// Serves scripted search results over a FakeHttpServer so that a test can steer each query on its
// own. answer() and fail() write into a shared State, and the handler registered in the
// constructor looks the request's decoded `q` up there on each request, so scripts may change
// while the server runs. One mutex covers both sides. repo() builds items in the shape that
// answer() hands out.
class RepoSearchFake {
public:
    RepoSearchFake() {
        server_.on("/search/repositories", [state = state_](const SeenRequest& r) {
            std::lock_guard lock(state->mutex);
            const auto q = query_param(r.target, "q");
            // Failures are looked up first and stay in place, so fail() wins over an answer() for
            // the same query, whichever was called last.
            if (auto f = state->failures.find(q); f != state->failures.end()) return f->second;
            auto it = state->items.find(q);
            nlohmann::json items = it == state->items.end() ? nlohmann::json::array() : it->second;
            return FakeResponse{200, nlohmann::json{{"total_count", items.size()}, {"items", items}}.dump()};
        });
    }

    std::string base_url() const { return server_.base_url(); }
    FakeHttpServer& server() { return server_; }

    // The query is the decoded text: "a b" matches both `q=a+b` and `q=a%20b`. A second call for
    // it replaces the items.
    void answer(const std::string& query, nlohmann::json items) {
        std::lock_guard lock(state_->mutex);
        state_->items[query] = std::move(items);
    }
    void fail(const std::string& query, FakeResponse response) {
        std::lock_guard lock(state_->mutex);
        state_->failures[query] = std::move(response);
    }

    // One search item as the code host writes it.
    static nlohmann::json repo(const std::string& name, const std::string& owner, const std::string& description = "",
                               nlohmann::json topics = nlohmann::json::array(), const std::string& language = "") {
        nlohmann::json item = {{"name", name},
                               {"owner", {{"login", owner}}},
                               {"html_url", "https://example.test/" + owner + "/" + name},
                               {"description", description},
                               {"topics", std::move(topics)}};
        // Without a language the key is left out, not written as an empty string.
        if (!language.empty()) item["language"] = language;
        return item;
    }

    // The decoded value of one query parameter ("+" is a blank).
    static std::string query_param(const std::string& target, const std::string& name) {
        const auto q = target.find('?');
        if (q == std::string::npos) return {};
        std::string rest = target.substr(q + 1);
        std::size_t pos = 0;
        // A trailing "&" leaves pos equal to the size, where substr() still gives an empty pair
        // and the loop then breaks.
        while (pos <= rest.size()) {
            auto amp = rest.find('&', pos);
            auto pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            auto eq = pair.find('=');
            if (eq != std::string::npos && pair.substr(0, eq) == name) return decode(pair.substr(eq + 1));
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
        return {};
    }

private:
    static std::string decode(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') out += ' ';
            else if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else out += s[i];
        }
        return out;
    }

    struct State {
        std::mutex mutex;
        std::map<std::string, nlohmann::json> items;
        std::map<std::string, FakeResponse> failures;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    FakeHttpServer server_;
};

}  // namespace vellomar::test
