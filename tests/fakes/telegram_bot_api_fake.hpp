// The Telegram Bot API as far as the bot uses it, on 127.0.0.1 (VELLOMAR_TELEGRAM_API_BASE),
// for the tests that run a gateway: updates handed out by Telegram's offset rule, and every
// message, answer and chat action the bot sends, kept per chat.
#pragma once

#include "fake_http_server.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::test {

// The Bot API as far as the bot uses it, with Telegram's offset rule: getUpdates hands out every
// update from the offset on, and an update below it is confirmed and gone. An empty poll waits a
// little for news, as a long poll does.
class TelegramBotApiFake {
public:
    using json = nlohmann::json;
    using Clock = std::chrono::steady_clock;

    explicit TelegramBotApiFake(std::string token = "T0K") : token_(std::move(token)) {
        http.on(path("getMe"), FakeResponse{200, R"({"ok":true,"result":{"id":1,"username":"vbot"}})"});
        http.on(path("setMyCommands"), FakeResponse{200, R"({"ok":true,"result":true})"});
        http.on(path("sendMessage"), [this](const SeenRequest& r) { return sent(r); });
        http.on(path("sendChatAction"), [this](const SeenRequest& r) { return acted(r); });
        http.on(path("getUpdates"), [this](const SeenRequest& r) { return poll(r); });
    }

    std::string path(std::string_view method) const { return fmt::format("/bot{}/{}", token_, method); }

    // An update built around its id.
    std::int64_t add(const std::function<std::string(std::int64_t id)>& make) {
        std::lock_guard lock(mu_);
        const auto id = next_id_++;
        pending_.emplace_back(id, make(id));
        cv_.notify_all();
        return id;
    }
    std::int64_t add_text(std::int64_t chat, const std::string& text) {
        return add([&](std::int64_t id) {
            return json{{"update_id", id},
                        {"message",
                         {{"message_id", id}, {"chat", {{"id", chat}, {"type", "private"}}}, {"from", {{"id", chat}}}, {"text", text}}}}
                .dump();
        });
    }

    // Answers (replies to a message) per chat.
    std::map<std::int64_t, int> answers() const {
        std::lock_guard lock(mu_);
        return answers_;
    }
    std::size_t answered_chats() const { return answers().size(); }
    // The answers' texts sent to a chat, in order.
    std::vector<std::string> answer_texts(std::int64_t chat) const {
        std::lock_guard lock(mu_);
        auto it = answer_texts_.find(chat);
        return it == answer_texts_.end() ? std::vector<std::string>{} : it->second;
    }
    // Every text sent to a chat, in order.
    std::vector<std::string> texts_to(std::int64_t chat) const {
        std::lock_guard lock(mu_);
        auto it = texts_.find(chat);
        return it == texts_.end() ? std::vector<std::string>{} : it->second;
    }
    // The chat actions each chat was shown, in order.
    std::vector<std::string> actions_to(std::int64_t chat) const {
        std::lock_guard lock(mu_);
        auto it = actions_.find(chat);
        return it == actions_.end() ? std::vector<std::string>{} : it->second;
    }
    // Every getUpdates as it arrived.
    std::vector<Clock::time_point> polls() const {
        std::lock_guard lock(mu_);
        return polls_;
    }
    std::vector<std::int64_t> offsets() const {
        std::lock_guard lock(mu_);
        return offsets_;
    }
    // Runs inside the handler of the n-th answer, before it is acknowledged.
    void on_answer(int n, std::function<void()> f) {
        std::lock_guard lock(mu_);
        trigger_at_ = n;
        trigger_ = std::move(f);
    }

    FakeHttpServer http;

private:
    // Telegram takes a chat id as a number or as its text: the bots send the one, the gateway's
    // other senders (forwarded answers, cron posts, reminders) the other.
    static std::int64_t chat_of(const json& body) {
        const auto id = body.find("chat_id");
        if (id == body.end()) return 0;
        if (id->is_number_integer()) return id->get<std::int64_t>();
        if (id->is_string()) return std::strtoll(id->get_ref<const std::string&>().c_str(), nullptr, 10);
        return 0;
    }

    FakeResponse sent(const SeenRequest& r) {
        const auto body = json::parse(r.body, nullptr, false);
        std::function<void()> trigger;
        {
            std::lock_guard lock(mu_);
            // Progress notices carry no reference; an answer refers to the message.
            if (body.is_object()) texts_[chat_of(body)].push_back(body.value("text", ""));
            if (body.is_object() && body.contains("reply_parameters")) {
                ++answers_[chat_of(body)];
                answer_texts_[chat_of(body)].push_back(body.value("text", ""));
                if (++answer_count_ == trigger_at_) trigger = trigger_;
            }
        }
        if (trigger) trigger();
        return FakeResponse{200, R"({"ok":true,"result":{}})"};
    }

    FakeResponse acted(const SeenRequest& r) {
        const auto body = json::parse(r.body, nullptr, false);
        std::lock_guard lock(mu_);
        if (body.is_object()) actions_[chat_of(body)].push_back(body.value("action", ""));
        return FakeResponse{200, R"({"ok":true,"result":true})"};
    }

    FakeResponse poll(const SeenRequest& r) {
        std::int64_t offset = 0;
        if (auto at = r.target.find("offset="); at != std::string::npos) offset = std::atoll(r.target.c_str() + at + 7);
        std::unique_lock lock(mu_);
        polls_.push_back(Clock::now());
        offsets_.push_back(offset);
        std::erase_if(pending_, [&](const auto& p) { return p.first < offset; });
        if (pending_.empty()) cv_.wait_for(lock, std::chrono::milliseconds(300));
        std::string result = R"({"ok":true,"result":[)";
        std::size_t n = 0;
        for (const auto& [id, text] : pending_) {
            if (n == 100) break;
            result += (n++ ? "," : "") + text;
        }
        return FakeResponse{200, result + "]}"};
    }

    std::string token_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::int64_t next_id_ = 1;
    std::vector<std::pair<std::int64_t, std::string>> pending_;
    std::map<std::int64_t, int> answers_;
    std::map<std::int64_t, std::vector<std::string>> texts_, answer_texts_;
    std::map<std::int64_t, std::vector<std::string>> actions_;
    int answer_count_ = 0;
    int trigger_at_ = -1;
    std::function<void()> trigger_;
    std::vector<Clock::time_point> polls_;
    std::vector<std::int64_t> offsets_;
};

}  // namespace vellomar::test
