/*
 * Turns the text of a web chat frame into a ChatMessage and back, with JSON as the wire form and a
 * "type" key naming the variant. Reading parses the text, checks that the top is a table, picks
 * the variant by its tag and lets that type's Schema say which fields to take. Writing does not
 * use the Schemas: it sets the keys by hand, so a field added to a type must go into both places.
 * Both directions keep no state between calls, and a failed read comes back as an error string.
 */
#include "gateway/bots/webchat/chat_message.hpp"

#include "core/json_tree.hpp"
#include "core/record_io.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::core::record {

// The Schema specialisations stand ahead of read_variant because C++ needs each one declared
// before the first use that would instantiate it.
template <>
struct Schema<gateway::bots::webchat::UserMessage> {
    using R = gateway::bots::webchat::UserMessage;
    static constexpr std::string_view name = "variant ChatMessage::UserMessage";
    static constexpr FieldInfo fields[] = {req<&R::content>("content"), opt<&R::session_id>("session_id"),
                                           opt<&R::agent>("agent")};
};
template <>
struct Schema<gateway::bots::webchat::AssistantChunk> {
    using R = gateway::bots::webchat::AssistantChunk;
    static constexpr std::string_view name = "variant ChatMessage::AssistantChunk";
    static constexpr FieldInfo fields[] = {req<&R::content>("content")};
};
template <>
struct Schema<gateway::bots::webchat::AssistantDone> {
    using R = gateway::bots::webchat::AssistantDone;
    static constexpr std::string_view name = "variant ChatMessage::AssistantDone";
    // halted is optional here to match the writer, which leaves the key out when there is none.
    static constexpr FieldInfo fields[] = {req<&R::content>("content"), req<&R::tokens_used>("tokens_used"),
                                           opt<&R::halted>("halted")};
};
template <>
struct Schema<gateway::bots::webchat::ChatError> {
    using R = gateway::bots::webchat::ChatError;
    static constexpr std::string_view name = "variant ChatMessage::Error";
    static constexpr FieldInfo fields[] = {req<&R::message>("message"), opt<&R::code>("code")};
};
template <>
struct Schema<gateway::bots::webchat::SessionInfo> {
    using R = gateway::bots::webchat::SessionInfo;
    static constexpr std::string_view name = "variant ChatMessage::SessionInfo";
    static constexpr FieldInfo fields[] = {req<&R::session_id>("session_id"), req<&R::agent_name>("agent_name"),
                                           req<&R::agent_icon>("agent_icon")};
};

template <>
struct Schema<gateway::bots::webchat::Progress> {
    using R = gateway::bots::webchat::Progress;
    static constexpr std::string_view name = "variant ChatMessage::Progress";
    static constexpr FieldInfo fields[] = {req<&R::content>("content")};
};

}  // namespace vellomar::core::record

namespace vellomar::gateway::bots::webchat {

namespace {

using ordered = nlohmann::ordered_json;

template <class R>
std::expected<ChatMessage, std::string> read_variant(const core::tree::Node& tree) {
    // The whole tree goes in, its "type" key included, although no Schema lists that key.
    auto record = core::record::read<R>(tree);
    if (!record) return std::unexpected(std::move(record.error()));
    return ChatMessage{std::move(*record)};
}

}  // namespace

std::expected<ChatMessage, std::string> read_chat_message(std::string_view text) {
    namespace record = core::record;
    auto tree = core::json_tree::parse(text);
    if (!tree) return std::unexpected(tree.error().detail());
    const record::KeyPath top{};
    // Valid JSON such as [1] parses but has no keys to look up, so it is turned away before the
    // tag is sought.
    if (tree->kind != core::tree::Node::Kind::Table)
        return std::unexpected(record::invalid_type(*tree, "internally tagged enum ChatMessage", top));
    // A null result covers both a missing tag and one that is not text; the second lookup tells
    // them apart. {"type": 5} gives the invalid type error, {} the missing field one.
    const auto* type = record::find_text(*tree, {"type"});
    if (type == nullptr) {
        if (record::find(*tree, "type") != nullptr)
            return std::unexpected(record::invalid_type(*record::find(*tree, "type"), "variant identifier", top));
        return std::unexpected(record::missing_field("type", *tree, top));
    }
    if (*type == "user_message") return read_variant<UserMessage>(*tree);
    if (*type == "assistant_chunk") return read_variant<AssistantChunk>(*tree);
    if (*type == "assistant_done") return read_variant<AssistantDone>(*tree);
    if (*type == "error") return read_variant<ChatError>(*tree);
    if (*type == "session_info") return read_variant<SessionInfo>(*tree);
    if (*type == "progress") return read_variant<Progress>(*tree);
    // Used only for the error text, so it has to be kept in step with the comparisons above by
    // hand.
    static constexpr std::string_view VARIANTS[] = {"user_message", "assistant_chunk", "assistant_done", "error",
                                                    "session_info", "progress"};
    return std::unexpected(record::unknown_variant(*record::find(*tree, "type"), VARIANTS, top));
}

std::string write_chat_message(const ChatMessage& message) {
    // The ordered form keeps keys as they are inserted, so "type" comes first; plain
    // nlohmann::json would sort them by name.
    ordered out;
    std::visit(
        [&out](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, UserMessage>) {
                out["type"] = "user_message";
                out["content"] = m.content;
                // Unlike agent below, an absent session_id is still written, as null, so the key
                // is there in every user_message.
                out["session_id"] = m.session_id ? ordered(*m.session_id) : ordered(nullptr);
                if (m.agent) out["agent"] = *m.agent;
            } else if constexpr (std::is_same_v<M, AssistantChunk>) {
                out["type"] = "assistant_chunk";
                out["content"] = m.content;
            } else if constexpr (std::is_same_v<M, AssistantDone>) {
                out["type"] = "assistant_done";
                out["content"] = m.content;
                out["tokens_used"] = m.tokens_used;
                if (m.halted) out["halted"] = *m.halted;
            } else if constexpr (std::is_same_v<M, ChatError>) {
                out["type"] = "error";
                out["message"] = m.message;
                if (m.code) out["code"] = *m.code;
            } else if constexpr (std::is_same_v<M, Progress>) {
                out["type"] = "progress";
                out["content"] = m.content;
            } else {
                // SessionInfo is whatever the branches above did not match. A new alternative with
                // these same three members would compile and go out tagged session_info, so it
                // needs its own branch.
                out["type"] = "session_info";
                out["session_id"] = m.session_id;
                out["agent_name"] = m.agent_name;
                out["agent_icon"] = m.agent_icon;
            }
        },
        message);
    // Invalid UTF-8 from a reply is replaced rather than failing the frame.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vellomar::gateway::bots::webchat
