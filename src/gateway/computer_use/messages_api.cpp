/*
 * Turns a picture, a task and earlier messages into a signed Messages API call and its answer into
 * actions the caller can run. execute_step drives it: it checks the action budget, picks an
 * endpoint, builds the body once, then sends it through an attempt coroutine that hands a good
 * answer to parse_response. With a model context the attempt goes to the account walk, which
 * supplies the key; without one it runs a single time with the session's own key. The state
 * carried from step to step is action_count, which parse_response raises, and own_endpoint, which
 * is made on first need.
 */
#include "gateway/computer_use/messages_api.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/model/direct_api.hpp"
#include "gateway/model/model_context.hpp"
#include "gateway/model/rotation.hpp"
#include "net/http.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::computer_use {

namespace {

using nlohmann::json;
constexpr std::string_view API_TARGET = "vellomar_gateway::computer_use";
// Bounds how much of a failed answer's body is quoted in the error text.
constexpr std::size_t ERROR_BODY_BYTES = 300;

// Reads a counter leniently: a missing usage object, a missing key or a value that is not an
// unsigned integer gives 0, so odd accounting data does not cost the step its actions. A count of
// 1200 is returned as it is, while -5 or "1200" in quotes reads as 0.
std::uint64_t token_count(const json& response, const char* key) {
    auto usage = response.find("usage");
    if (usage == response.end() || !usage->is_object()) return 0;
    auto it = usage->find(key);
    return it != usage->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

namespace {

// The tool's version and the beta that enables it go together (computer_20250124 belongs with
// computer-use-2025-01-24, and so on).
constexpr std::string_view COMPUTER_TOOL_TYPE = "computer_20251124";
constexpr std::string_view COMPUTER_TOOL_BETA = "computer-use-2025-11-24";

}  // namespace

json ComputerUseSession::build_tool_definition() const {
    // The display size here and in the system text of build_request_body comes from the same two
    // fields, so the model is told one size in both places.
    return json{{"type", COMPUTER_TOOL_TYPE}, {"name", "computer"}, {"display_width_px", display_width}, {"display_height_px", display_height}};
}

std::string ComputerUseSession::build_request_body(const std::string& screenshot, const std::string& task, const std::vector<Message>& history,
                                                   const std::optional<std::string>& note) const {
    using ojson = nlohmann::ordered_json;
    // The ordered variant keeps keys in the order they are written, where plain json sorts them by
    // name.
    ojson messages = ojson::array();
    for (const auto& m : history) {
        ojson content = ojson::array();
        for (const auto& t : m.texts) content.push_back({{"type", "text"}, {"text", t}});
        messages.push_back({{"role", m.role}, {"content", std::move(content)}});
    }
    // The new user turn goes after the whole history, with the picture first, then the question,
    // then the note if there is one. The screenshot goes in as it is given, so it must already be
    // base64 text of a PNG.
    ojson content =
        ojson::array({{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", screenshot}}}},
                      {{"type", "text"}, {"text", "Here is the current screenshot. What action should I take next?"}}});
    if (note) content.push_back({{"type", "text"}, {"text", *note}});
    messages.push_back({{"role", "user"}, {"content", std::move(content)}});
    ojson body = {
        {"model", model},
        {"max_tokens", 4096},
        {"system", fmt::format("You are controlling a computer with a {}x{} display to accomplish the following task:\n\n{}",
                               display_width, display_height, task)},
        {"tools", ojson::array({ojson::parse(build_tool_definition().dump())})},
        {"messages", std::move(messages)}};
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw, and
    // a stray byte in the task or history would then end the step with an exception.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Not const, because each accepted action is charged to action_count, which lasts for the whole
// session. With max_actions 50 and 48 taken, an answer with four readable actions yields the first
// two and drops the others; the count is then 50, and the next execute_step refuses before sending
// anything.
std::expected<ComputerUseResult, ComputerUseError> ComputerUseSession::parse_response(const json& response) {
    auto content = response.is_object() ? response.find("content") : response.end();
    if (!response.is_object() || content == response.end() || !content->is_array())
        return std::unexpected(ComputerUseError::parse("Missing 'content' array in response"));
    ComputerUseResult out;
    std::vector<std::string> texts;
    std::size_t accepted = 0, dropped = 0;
    // Only a missing content array fails the whole answer. A block that is malformed or of another
    // type is passed over, and the rest of the answer still counts.
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        if (type == block.end() || !type->is_string()) continue;
        if (*type == "tool_use") {
            auto name = block.find("name");
            auto input = block.find("input");
            // The name must stay equal to the one sent by build_tool_definition, or every action
            // the model asks for would be skipped here.
            if (name == block.end() || !name->is_string() || *name != "computer" || input == block.end()) continue;
            const auto input_text = input->dump(-1, ' ', false, json::error_handler_t::replace);
            auto act = read_action_json(input_text);
            if (!act) {
                // The input may hold typed text: its shape is logged, not its content.
                log::emit(log::Level::Warn, API_TARGET, "Failed to parse computer action",
                          {{"error", act.error()}, {"input", fmt::format("[{} bytes]", input_text.size())}});
                continue;
            }
            // One answer runs no more than the budget has left; what it asks beyond is not done.
            if (action_count >= max_actions) {
                ++dropped;
                continue;
            }
            // Counted after the action has been read, so an unreadable one does not use up budget.
            ++action_count;
            ++accepted;
            out.actions.push_back(std::move(*act));
        } else if (*type == "text") {
            auto text = block.find("text");
            if (text != block.end() && text->is_string()) texts.push_back(text->get<std::string>());
        }
    }
    out.input_tokens = token_count(response, "input_tokens");
    out.output_tokens = token_count(response, "output_tokens");
    // Text blocks are joined by newlines, "a" and "b" giving "a\nb". Without any text block the
    // field stays empty, which differs from a block holding an empty string.
    if (!texts.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
        out.text = std::move(joined);
    }
    if (dropped > 0)
        log::emit(log::Level::Warn, API_TARGET, "Computer use actions beyond the budget dropped",
                  {{"dropped", std::to_string(dropped)}, {"max_actions", std::to_string(max_actions)}});
    log::emit(log::Level::Info, API_TARGET, "Computer use step completed",
              {{"actions_count", std::to_string(accepted)},
               {"total_actions", std::to_string(action_count)},
               {"max_actions", std::to_string(max_actions)},
               {"input_tokens", std::to_string(out.input_tokens)},
               {"output_tokens", std::to_string(out.output_tokens)}});
    return out;
}

boost::asio::awaitable<std::expected<ComputerUseResult, ComputerUseError>> ComputerUseSession::execute_step(
    std::string screenshot, std::string task, std::vector<Message> history, std::optional<std::string> note) {
    // Checked before anything is built or sent, so a spent budget costs no request.
    if (action_count >= max_actions) {
        log::emit(log::Level::Warn, API_TARGET, "Computer use action limit reached",
                  {{"taken", std::to_string(action_count)}, {"max", std::to_string(max_actions)}});
        co_return std::unexpected(ComputerUseError{ComputerUseError::Kind::MaxActionsExceeded, {}});
    }
    const model::Endpoint* target = endpoint;
    if (target == nullptr && models != nullptr) target = &models->direct_api;
    if (target == nullptr) {
        // ANTHROPIC_BASE_URL under the base-address rule, as every other route reads it.
        if (!own_endpoint) own_endpoint = std::make_shared<model::Endpoint>();
        target = own_endpoint.get();
    }
    // A refused base address ends the step before a key is touched.
    if (!target->base_error().empty()) co_return std::unexpected(ComputerUseError::api(target->base_error()));
    const auto body = build_request_body(screenshot, task, history, note);
    // One request signed with `key`: the step's answer, or the failure worded as the loop tells it.
    std::optional<ComputerUseResult> step;
    std::optional<ComputerUseError> unread;
    // Captures by reference, which holds because the walk is awaited below while this frame and
    // its locals are alive. Results leave by two routes: the ModelResult tells the walk how the
    // call went, while step and unread carry the answer or the reading error out to the end of the
    // function.
    auto attempt = [&](std::string key) -> boost::asio::awaitable<model::ModelResult> {
        auto posted = co_await model::post_messages(*target, std::move(key), COMPUTER_TOOL_BETA, body);
        if (!posted) {
            const auto& failure = posted.error();
            // Without an HTTP status there is no code or body to quote, so the error is passed on
            // with its own wording.
            if (failure.status == 0) co_return std::unexpected(failure.error);
            const auto reason = net::reason_phrase(failure.status);
            co_return std::unexpected(failure.error.reworded(
                fmt::format("API error ({} {}): {}", failure.status, reason.empty() ? std::string_view("<unknown status code>") : reason,
                            core::truncate_bytes(core::utf8_lossy(failure.body), ERROR_BODY_BYTES))));
        }
        // Exceptions are turned off, so bad JSON comes back as a discarded value, tested next.
        auto doc = json::parse(*posted, nullptr, false);
        if (doc.is_discarded()) {
            // The service did answer, so the walk gets an empty reply without usage instead of a
            // model error, and the reading error travels in unread.
            unread = ComputerUseError::parse("JSON parse failed: not valid JSON");
            co_return model::ClaudeReply{std::string(), std::nullopt, std::nullopt};
        }
        auto read = parse_response(doc);
        if (!read) {
            unread = std::move(read.error());
            co_return model::ClaudeReply{std::string(), std::nullopt, std::nullopt};
        }
        // What the step used is what the ledger books.
        core::TokenUsage usage;
        usage.input_tokens = read->input_tokens;
        usage.output_tokens = read->output_tokens;
        // Copied out before read is moved into step on the next line.
        auto text = read->text.value_or(std::string());
        step = std::move(*read);
        co_return model::ClaudeReply{std::move(text), usage, std::nullopt};
    };
    model::ModelResult answered;
    if (models != nullptr) {
        const model::ModelError no_key{"No API key available for computer use (OAuth accounts require CLI path)", model::CallOutcome::NoAccounts};
        model::RotationNotices notices;
        notices.unavailable = [](const std::string&) { return true; };
        // prompt_bytes is the size of the whole serialized body, the base64 picture included.
        const model::Booking booking{.agent_id = agent_id, .model = model, .booked_as = "computer_use", .prompt_bytes = body.size()};
        answered = co_await model::call_over_key_accounts(models, home, booking, attempt, no_key, std::move(notices));
    } else {
        answered = co_await attempt(api_key);
    }
    // The order matters: a failed call is reported first, then an answer that could not be read.
    // The last check guards the dereference of step.
    if (!answered) co_return std::unexpected(ComputerUseError::api(answered.error().text));
    if (unread) co_return std::unexpected(std::move(*unread));
    if (!step) co_return std::unexpected(ComputerUseError::parse("Missing 'content' array in response"));
    co_return std::move(*step);
}

}  // namespace vellomar::gateway::computer_use
