// A key fact: a short statement about a user that the reply pipeline extracted from a turn and
// injects into later prompts of that user's conversations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellomar::memory {

struct KeyFact {
    std::string id;
    std::string agent_id;
    std::string fact;
    std::string channel;
    std::string chat_id;
    std::string source_session;
    // RFC 3339 text as stored; not parsed.
    std::string timestamp;
    std::uint32_t access_count = 0;

    friend bool operator==(const KeyFact&, const KeyFact&) = default;
};

// The chat a fact came from, as the reply pipeline stores it (the session id's channel and the
// rest of it).
struct FactChat {
    std::string_view channel;
    std::string_view chat_id;
};

}  // namespace vellomar::memory
