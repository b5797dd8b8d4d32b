// Who a chat sender is: the channel a handle belongs to and the person an identity provider
// resolves it to. Used by the reply pipeline's sender block and the identity MCP tool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::identity {

class ChannelKind {
public:
    enum class Kind { Discord, Line, Telegram, Slack, WhatsApp, Feishu, WebChat, Email, Other };

    // Byte for byte against the eight lower-case wire names; anything else (including "Discord"
    // and the empty text) is Other holding the text unchanged.
    static ChannelKind parse_wire(std::string_view text);

    Kind kind() const { return kind_; }
    // The wire name, or the held text for Other.
    std::string_view as_wire() const;

    friend bool operator==(const ChannelKind&, const ChannelKind&) = default;

private:
    ChannelKind(Kind kind, std::string other) : kind_(kind), other_(std::move(other)) {}
    Kind kind_;
    std::string other_;
};

struct ResolvedPerson {
    std::string person_id;
    std::string display_name;
    std::vector<std::string> roles;
    std::vector<std::string> project_ids;
    std::vector<std::string> emails;
    std::map<std::string, std::string> channel_handles;  // wire name -> the person's id there
    std::string source;
    std::string fetched_at;  // RFC 3339, UTC, "Z"

    friend bool operator==(const ResolvedPerson&, const ResolvedPerson&) = default;
};

// The members in the order person_id, display_name, roles, project_ids, emails,
// channel_handles (keys ascending), source, fetched_at.
nlohmann::ordered_json to_json(const ResolvedPerson& person);

}  // namespace vellomar::identity
