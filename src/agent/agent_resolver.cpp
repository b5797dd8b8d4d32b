#include "agent/agent_resolver.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace vellomar::agent {

namespace {

struct WantedBinding {
    std::string_view kind;
    std::string_view id;
};

// "discord:123" is a channel, "discord:thread:456" a thread, "discord:123:extra" the channel 123.
// The first part is not looked at, so other channels' two-part keys meet the channel bindings too.
std::optional<WantedBinding> binding_for(std::string_view chat_key) {
    auto first = chat_key.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    auto rest = chat_key.substr(first + 1);
    auto second = rest.find(':');
    if (second == std::string_view::npos) return WantedBinding{"channel", rest};
    auto middle = rest.substr(0, second);
    if (middle == "thread") return WantedBinding{"thread", rest.substr(second + 1)};
    return WantedBinding{"channel", middle};
}

// A character that carries a word on: a letter, a number or '_' of a script written with spaces.
// Han and kana text runs words together, so "請@Desk幫忙" still names @Desk.
bool continues_word(char32_t c) {
    if (c == '_') return true;
    if (!core::unicode::is_alphanumeric(c)) return false;
    const auto script = static_cast<std::int32_t>(core::unicode::script_of(c));
    constexpr std::int32_t HIRAGANA = 20, KATAKANA = 22;
    return script != static_cast<std::int32_t>(core::unicode::Script::Han) && script != HIRAGANA &&
           script != KATAKANA;
}

char32_t char_before(std::string_view s, std::size_t i) {
    std::size_t start = i;
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80 && i - start < 3) --start;
    if (start == 0) return 0;
    return core::utf8::decode_at(s, start - 1).c;
}

char32_t first_char(std::string_view s) { return s.empty() ? 0 : core::utf8::decode_at(s, 0).c; }

// True when `trigger` stands in `text` as a whole: the text goes on with no word character where
// the trigger's own edge is one, so "@desk" is not found in "@desktwo" (nor "desk" in "mydesk").
bool names_whole(std::string_view text, std::string_view trigger) {
    const bool word_start = continues_word(first_char(trigger));
    const bool word_end = continues_word(char_before(trigger, trigger.size()));
    for (auto at = text.find(trigger); at != std::string_view::npos; at = text.find(trigger, at + 1)) {
        const auto end = at + trigger.size();
        if (word_start && at > 0 && continues_word(char_before(text, at))) continue;
        if (word_end && end < text.size() && continues_word(core::utf8::decode_at(text, end).c)) continue;
        return true;
    }
    return false;
}

}  // namespace

const LoadedAgent* AgentResolver::resolve(const core::Message& message) const {
    const auto agents = registry_.list();

    // The longest trigger named wins, so "@Desktwo" reaches Desktwo even when "@Desk" is listed first.
    std::optional<std::string> lowered_text;
    const LoadedAgent* named = nullptr;
    std::size_t named_length = 0;
    for (const auto* agent : agents) {
        const auto& trigger = agent->config.agent.trigger;
        if (trigger.empty()) continue;
        if (!lowered_text) lowered_text = core::unicode::to_lower(message.content);
        const auto lowered = core::unicode::to_lower(trigger);
        if (lowered.size() > named_length && names_whole(*lowered_text, lowered)) {
            named = agent;
            named_length = lowered.size();
        }
    }
    if (named) return named;

    if (auto wanted = binding_for(message.chat_id)) {
        for (const auto* agent : agents) {
            const auto& channels = agent->config.channels;
            if (!channels || !channels->discord) continue;
            for (const auto& b : channels->discord->bindings)
                if (b.kind == wanted->kind && b.id == wanted->id) return agent;
        }
    }

    for (const auto* agent : agents) {
        for (const auto& allowed : agent->config.permissions.allowed_channels)
            if (allowed == message.channel) return agent;
    }

    return registry_.main_agent();
}

}  // namespace vellomar::agent
