/*
 * Pins the JSON text of the web chat's frames in both directions. One test writes each sample
 * message, compares the result with its expected text, then reads that text back and checks that
 * the same kind of message comes out. The other feeds broken or mistyped text to the reader and
 * wants a failed result, not a half-filled message.
 */
#include "gateway/bots/webchat/chat_message.hpp"

#include <gtest/gtest.h>

using namespace vellomar::gateway::bots::webchat;

TEST(ChatMessageFrames, WriteInFixedKeyOrderAndReadBack) {
    struct Case {
        ChatMessage message;
        const char* text;
    } cases[] = {
        {UserMessage{"hi", std::nullopt}, R"({"type":"user_message","content":"hi","session_id":null})"},
        {UserMessage{"hi", "webchat:x"}, R"({"type":"user_message","content":"hi","session_id":"webchat:x"})"},
        {AssistantDone{"ok", 3}, R"({"type":"assistant_done","content":"ok","tokens_used":3})"},
        {ChatError{"bad"}, R"({"type":"error","message":"bad"})"},
        {SessionInfo{"s", "Nova", "🐾"}, R"({"type":"session_info","session_id":"s","agent_name":"Nova","agent_icon":"🐾"})"},
        {AssistantChunk{"c"}, R"({"type":"assistant_chunk","content":"c"})"},
        {UserMessage{"hi", std::nullopt, "ops"}, R"({"type":"user_message","content":"hi","session_id":null,"agent":"ops"})"},
        {Progress{"⏳ working"}, R"({"type":"progress","content":"⏳ working"})"},
    };
    for (const auto& c : cases) {
        // Comparing whole strings rather than parsed JSON pins the key order as well. It also
        // shows that a missing session is written as null, while a missing agent leaves its key
        // out.
        EXPECT_EQ(write_chat_message(c.message), c.text);
        auto back = read_chat_message(c.text);
        // Stops the test here on a failed read, because the next line dereferences the result.
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->index(), c.message.index()) << c.text;
    }
    // "type" may come last; unknown keys are skipped.
    auto late = read_chat_message(R"({"content":"x","extra":[1],"type":"user_message"})");
    ASSERT_TRUE(late);
    EXPECT_EQ(std::get<UserMessage>(*late).content, "x");
}

TEST(ChatMessageFrames, RefusesMalformedFrames) {
    for (const char* text : {"not json", R"({"content":"x"})", R"({"type":"shout","content":"x"})", R"({"type":"user_message"})",
                             R"({"type":"user_message","content":5})",
                             R"({"type":"user_message","content":"x","agent":5})", R"({"type":"progress"})", R"({"type":7})", R"([1,2])",
                             R"({"type":"assistant_done","content":"x","tokens_used":-1})"}) {
        EXPECT_FALSE(read_chat_message(text)) << text;
    }
}
