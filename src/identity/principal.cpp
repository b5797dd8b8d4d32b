#include "identity/principal.hpp"

#include "core/chat_services.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace vellomar::identity {

namespace {

constexpr std::array<std::pair<ChannelKind::Kind, std::string_view>, 8> WIRE_NAMES = {{
    {ChannelKind::Kind::Discord, "discord"},
    {ChannelKind::Kind::Line, "line"},
    {ChannelKind::Kind::Telegram, "telegram"},
    {ChannelKind::Kind::Slack, "slack"},
    {ChannelKind::Kind::WhatsApp, "whatsapp"},
    {ChannelKind::Kind::Feishu, "feishu"},
    {ChannelKind::Kind::WebChat, "webchat"},
    {ChannelKind::Kind::Email, "email"},
}};

// Every chat service's type is a wire name, and every wire name is a chat service's but e-mail's
// (a person's handle, not a service the gateway talks on).
static_assert(
    [] {
        for (const auto& service : core::CHAT_SERVICES) {
            bool named = false;
            for (const auto& [kind, name] : WIRE_NAMES) named = named || name == service.type;
            if (!named) return false;
        }
        for (const auto& [kind, name] : WIRE_NAMES)
            if (name != "email" && core::chat_service(name) == nullptr) return false;
        return true;
    }(),
    "the wire names and the chat services disagree");

}  // namespace

ChannelKind ChannelKind::parse_wire(std::string_view text) {
    for (const auto& [kind, name] : WIRE_NAMES) {
        if (name == text) return ChannelKind(kind, {});
    }
    return ChannelKind(Kind::Other, std::string(text));
}

std::string_view ChannelKind::as_wire() const {
    for (const auto& [kind, name] : WIRE_NAMES) {
        if (kind == kind_) return name;
    }
    return other_;
}

nlohmann::ordered_json to_json(const ResolvedPerson& person) {
    nlohmann::ordered_json handles = nlohmann::ordered_json::object();
    for (const auto& [channel, id] : person.channel_handles) handles[channel] = id;
    return nlohmann::ordered_json{
        {"person_id", person.person_id},
        {"display_name", person.display_name},
        {"roles", person.roles},
        {"project_ids", person.project_ids},
        {"emails", person.emails},
        {"channel_handles", std::move(handles)},
        {"source", person.source},
        {"fetched_at", person.fetched_at},
    };
}

}  // namespace vellomar::identity
