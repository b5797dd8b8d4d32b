// A streaming Messages API on 127.0.0.1 for the real `claude` program (ANTHROPIC_BASE_URL): POST
// /v1/messages answered with server-sent events as the service sends them (message_start,
// content_block_start / _delta / _stop for text and tool_use blocks, message_delta with usage
// and the stop reason, message_stop), a plain JSON message when the request does not ask for a
// stream, and /v1/messages/count_tokens.
//
// What it answers is scripted by words of the conversation: the first rule whose marker appears in
// a text block of a user message (and, for a rule given a model, whose request names that model)
// decides; no rule matches, the default text. A rule is one of
//   say(text)                 one text answer;
//   call(tool, input, text)   a tool use, then, once its result comes back, the text with every
//                             "{result}" replaced by that result (several calls: one per request);
//                             a tool missing from the request's tool list (MCP tools are deferred
//                             by the program) is first selected with ToolSearch, as the model does;
//   fail(status)              the service's error answer for 429, 529, 401 or 400 (credit balance)
//                             with `x-should-retry: false`, so the program reports it at once;
//   dropped()                 the connection closed without an answer (a proxy or network that
//                             drops it), on every request, retries included;
//   loop(tool, input)         a tool use on every request, for ever (a run that reaches its turn
//                             limit).
// Each answer is read from the request alone (the step is the number of tool results already in
// the conversation), so one fake serves any number of programs at once.
#pragma once

#include "fake_http_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::test {

struct StreamToolCall {
    std::string tool;
    nlohmann::json input = nlohmann::json::object();
};

struct StreamScript {
    std::vector<StreamToolCall> calls;
    std::string text;
    std::optional<int> error_status;
    // With error_status: the `retry-after` the answer gives, and no `x-should-retry: false`, so
    // the program may try again itself.
    std::optional<int> retry_after;
    bool drop = false;
    bool loop = false;
    int input_tokens = 1200;
    int output_tokens = 24;
    // Runs before the answer goes out, on the request's own connection: a test holds a request
    // there (a model slow to answer) until it lets it go, or notes when it came.
    std::function<void(const SeenRequest&)> before_answer;

    static StreamScript say(std::string text) {
        StreamScript s;
        s.text = std::move(text);
        return s;
    }
    static StreamScript call(std::string tool, nlohmann::json input, std::string text) {
        StreamScript s;
        s.calls.push_back({std::move(tool), std::move(input)});
        s.text = std::move(text);
        return s;
    }
    static StreamScript fail(int status) {
        StreamScript s;
        s.error_status = status;
        return s;
    }
    static StreamScript fail_retry_after(int status, int seconds) {
        StreamScript s;
        s.error_status = status;
        s.retry_after = seconds;
        return s;
    }
    static StreamScript dropped() {
        StreamScript s;
        s.drop = true;
        return s;
    }
    static StreamScript loop_tool(std::string tool, nlohmann::json input) {
        StreamScript s;
        s.calls.push_back({std::move(tool), std::move(input)});
        s.loop = true;
        return s;
    }
};

inline constexpr std::string_view STREAM_FAKE_DEFAULT_TEXT = "Hello from the streaming fake.";
inline constexpr std::string_view CREDIT_BALANCE_MESSAGE =
    "Your credit balance is too low to access the Anthropic API. Please go to Plans & Billing to upgrade or purchase credits.";

// The service's error answer for a status, with the body it sends.
inline FakeResponse messages_api_error(int status) {
    std::string type = "api_error", message = "Internal server error";
    switch (status) {
    case 429:
        type = "rate_limit_error";
        message = "Number of request tokens has exceeded your per-minute rate limit";
        break;
    case 529:
        type = "overloaded_error";
        message = "Overloaded";
        break;
    case 401:
        type = "authentication_error";
        message = "invalid x-api-key";
        break;
    case 400:
        type = "invalid_request_error";
        message = std::string(CREDIT_BALANCE_MESSAGE);
        break;
    default:
        break;
    }
    const nlohmann::json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}, {"request_id", "req_vm_fake"}};
    return FakeResponse{status, body.dump(), "application/json", {{"x-should-retry", "false"}, {"request-id", "req_vm_fake"}}};
}

namespace stream_fake_detail {

// The text of a message's content: a string, or its text blocks joined.
inline std::string text_of(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& block : content) {
        if (block.is_object() && block.value("type", "") == "text" && block.contains("text") && block["text"].is_string()) {
            out += block["text"].get<std::string>();
            out += '\n';
        }
    }
    return out;
}

inline std::string result_text(const nlohmann::json& block) {
    if (!block.contains("content")) return {};
    auto text = text_of(block["content"]);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

inline std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) text.replace(at, what.size(), with);
    return text;
}

inline std::string sse(std::string_view event, const nlohmann::json& data) {
    return "event: " + std::string(event) + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace stream_fake_detail

class MessagesStreamFake {
public:
    MessagesStreamFake() {
        server_.on("/v1/messages", [state = state_](const SeenRequest& request) { return answer(*state, request); });
        server_.on("/v1/messages/count_tokens", FakeResponse{200, R"({"input_tokens":1200})"});
    }

    std::string base_url() const { return server_.base_url(); }
    FakeHttpServer& server() { return server_; }
    std::vector<SeenRequest> requests() const { return server_.requests(); }
    // The requests to /v1/messages whose user text holds the marker.
    std::vector<SeenRequest> requests_with(std::string_view marker) const {
        std::vector<SeenRequest> out;
        for (auto& r : server_.requests()) {
            if (r.path() != "/v1/messages") continue;
            const auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (user_text(body).find(marker) != std::string::npos) out.push_back(std::move(r));
        }
        return out;
    }

    // Conversations whose user text holds `marker` get this script; earlier rules win.
    void when(std::string marker, StreamScript script) { when_model(std::move(marker), {}, std::move(script)); }
    // The same, only for requests to `model` (empty: any).
    void when_model(std::string marker, std::string model, StreamScript script) {
        std::lock_guard lock(state_->mu);
        state_->rules.push_back({std::move(marker), std::move(model), std::move(script), {}});
    }
    // The same, only for requests signed with `key` (its x-api-key, or a login's bearer token).
    void when_key(std::string marker, std::string key, StreamScript script) {
        std::lock_guard lock(state_->mu);
        state_->rules.push_back({std::move(marker), {}, std::move(script), std::move(key)});
    }
    void otherwise(StreamScript script) {
        std::lock_guard lock(state_->mu);
        state_->fallback = std::move(script);
    }

private:
    struct Rule {
        std::string marker, model;
        StreamScript script;
        std::string key;  // empty: any
    };
    struct State {
        std::mutex mu;
        std::vector<Rule> rules;
        StreamScript fallback = StreamScript::say(std::string(STREAM_FAKE_DEFAULT_TEXT));
        std::atomic<unsigned> served{0};
    };

    static std::string user_text(const nlohmann::json& body) {
        std::string all;
        if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return all;
        for (const auto& m : body["messages"]) {
            if (m.is_object() && m.value("role", "") == "user" && m.contains("content")) all += stream_fake_detail::text_of(m["content"]);
        }
        return all;
    }

    static FakeResponse answer(State& state, const SeenRequest& request) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object()) return {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"body is not JSON"}})"};
        StreamScript script;
        {
            const auto text = user_text(body);
            const auto asked = body.value("model", std::string());
            // The credential it was signed with: an API key, or a login's bearer token.
            auto key = request.header("x-api-key").value_or("");
            if (key.empty())
                if (auto bearer = request.header("authorization"); bearer && bearer->starts_with("Bearer ")) key = bearer->substr(7);
            std::lock_guard lock(state.mu);
            script = state.fallback;
            for (const auto& rule : state.rules) {
                if (text.find(rule.marker) != std::string::npos && (rule.model.empty() || rule.model == asked) &&
                    (rule.key.empty() || rule.key == key)) {
                    script = rule.script;
                    break;
                }
            }
        }
        if (script.before_answer) script.before_answer(request);
        if (script.drop) {
            FakeResponse gone;
            gone.hang_up = true;
            return gone;
        }
        if (script.error_status) {
            auto error = messages_api_error(*script.error_status);
            if (script.retry_after) error.headers = {{"retry-after", std::to_string(*script.retry_after)}, {"request-id", "req_vm_fake"}};
            return error;
        }

        // Where the conversation is: the tool results it holds so far, by the ids we gave.
        std::size_t steps_done = 0, results = 0;
        std::vector<std::size_t> searched;
        std::string last_result;
        for (const auto& m : body.value("messages", nlohmann::json::array())) {
            if (!m.is_object() || m.value("role", "") != "user" || !m.contains("content") || !m["content"].is_array()) continue;
            for (const auto& block : m["content"]) {
                if (!block.is_object() || block.value("type", "") != "tool_result") continue;
                ++results;
                const auto id = block.value("tool_use_id", "");
                if (id.starts_with("toolu_vm_search_")) {
                    searched.push_back(std::stoul(id.substr(16)));
                } else {
                    ++steps_done;
                    last_result = stream_fake_detail::result_text(block);
                }
            }
        }
        std::vector<std::string> offered;
        for (const auto& t : body.value("tools", nlohmann::json::array()))
            if (t.is_object() && t.contains("name") && t["name"].is_string()) offered.push_back(t["name"].get<std::string>());

        nlohmann::json block;
        std::string stop_reason = "end_turn";
        if (script.loop || steps_done < script.calls.size()) {
            const auto step = script.loop ? std::size_t{0} : steps_done;
            const auto& call = script.calls[step];
            const bool listed = std::find(offered.begin(), offered.end(), call.tool) != offered.end();
            const bool selected = std::find(searched.begin(), searched.end(), step) != searched.end();
            if (!listed && !selected && !script.loop) {
                block = {{"type", "tool_use"},
                         {"id", "toolu_vm_search_" + std::to_string(step)},
                         {"name", "ToolSearch"},
                         {"input", {{"query", "select:" + call.tool}, {"max_results", 1}}}};
            } else {
                block = {{"type", "tool_use"}, {"id", "toolu_vm_step_" + std::to_string(results)}, {"name", call.tool}, {"input", call.input}};
            }
            stop_reason = "tool_use";
        } else {
            block = {{"type", "text"}, {"text", stream_fake_detail::replace_all(script.text, "{result}", last_result)}};
        }

        const auto id = "msg_vm_" + std::to_string(++state.served);
        const auto model = body.value("model", std::string("claude-sonnet-4-5"));
        const nlohmann::json usage = {{"input_tokens", script.input_tokens},
                                      {"cache_creation_input_tokens", 0},
                                      {"cache_read_input_tokens", 0},
                                      {"output_tokens", script.output_tokens}};
        if (!body.value("stream", false)) {
            const nlohmann::json message = {{"id", id},          {"type", "message"},         {"role", "assistant"},
                                            {"model", model},    {"content", {block}},        {"stop_reason", stop_reason},
                                            {"stop_sequence", nullptr}, {"usage", usage}};
            return FakeResponse{200, message.dump()};
        }
        using stream_fake_detail::sse;
        nlohmann::json start_usage = usage;
        start_usage["output_tokens"] = 1;
        std::string out = sse("message_start", {{"type", "message_start"},
                                                {"message",
                                                 {{"id", id},
                                                  {"type", "message"},
                                                  {"role", "assistant"},
                                                  {"model", model},
                                                  {"content", nlohmann::json::array()},
                                                  {"stop_reason", nullptr},
                                                  {"stop_sequence", nullptr},
                                                  {"usage", start_usage}}}});
        // Each block arrives in two deltas, as a real stream splits it, so a reader that keeps
        // only the last delta is caught.
        if (block["type"] == "text") {
            const auto text = block["text"].get<std::string>();
            const auto half = text.size() / 2;
            out += sse("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
            for (const auto& piece : {text.substr(0, half), text.substr(half)}) {
                out += sse("content_block_delta",
                           {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
            }
        } else {
            const auto json = block["input"].dump();
            const auto half = json.size() / 2;
            out += sse("content_block_start", {{"type", "content_block_start"},
                                               {"index", 0},
                                               {"content_block",
                                                {{"type", "tool_use"}, {"id", block["id"]}, {"name", block["name"]}, {"input", nlohmann::json::object()}}}});
            for (const auto& piece : {json.substr(0, half), json.substr(half)}) {
                out += sse("content_block_delta",
                           {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
            }
        }
        out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
        out += sse("message_delta", {{"type", "message_delta"},
                                     {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                     {"usage", {{"output_tokens", script.output_tokens}}}});
        out += sse("message_stop", {{"type", "message_stop"}});
        return FakeResponse{200, std::move(out), "text/event-stream", {{"request-id", "req_vm_fake"}}};
    }

    FakeHttpServer server_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vellomar::test
