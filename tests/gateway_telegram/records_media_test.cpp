/*
 * Feeds literal inputs to the Telegram and media helpers and pins their exact results: Bot API
 * answers read into records, messages written as JSON, bytes matched to types, attachments saved,
 * file paths checked and audio given an upload name. Tests that cover many inputs loop over a
 * local table and stream the case's name or input, so a failure shows which row broke. The reading
 * tests build on one another, from a readable answer, to one bad update among good ones, to
 * answers where little more than the ids can be recovered. Only the saving test touches disk,
 * under a temporary home. No state passes between tests.
 */
#include "gateway/bots/telegram/files.hpp"
#include "gateway/bots/media.hpp"
#include "gateway/bots/telegram/messages.hpp"

#include "core/runtime.hpp"
#include "inference/whisper.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

using namespace vellomar;
using namespace vellomar::gateway::bots;
using namespace vellomar::gateway::bots::telegram;

namespace {

// Splices the message in as raw JSON, so it must already be a complete value; the update around it
// has id 5.
std::string updates_with(const std::string& message) {
    return R"({"ok":true,"result":[{"update_id":5,"message":)" + message + "}]}";
}

}  // namespace

TEST(TelegramRecords, ReadsWhatTheBotUsesAndRefusesWhatBreaksARecord) {
    // Unknown fields, even nested objects such as `extra`, must not stop the read, and the absent
    // username must come out empty.
    auto me = read_get_me(R"({"ok":true,"result":{"id":7,"first_name":"Vel","is_bot":true,"extra":{"x":1}}})");
    ASSERT_TRUE(me) << me.error();
    EXPECT_TRUE(me->ok);
    ASSERT_TRUE(me->result);
    EXPECT_EQ(me->result->id, 7);
    EXPECT_EQ(me->result->first_name, "Vel");
    EXPECT_FALSE(me->result->username);

    // A refusal by the server is still a successful read: `ok` is false and the description is
    // kept. The error side of the return value is for text that can't be read.
    auto refused = read_get_me(R"({"ok":false,"description":"Unauthorized"})");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_FALSE(refused->result);
    EXPECT_EQ(refused->description, "Unauthorized");
    // An explicit null counts the same as a missing result.
    auto null_result = read_get_me(R"({"ok":true,"result":null})");
    ASSERT_TRUE(null_result);
    EXPECT_FALSE(null_result->result);

    struct Case {
        const char* name;
        std::string body;
        bool readable;
    };
    // A missing `ok` or a repeated key spoils the whole answer, while absent optional fields do
    // not. The file size is 2^32, one more than 32 bits can hold, so that field must be wider than
    // the photo width tested below.
    const Case cases[] = {
        {"no ok", R"({"result":[]})", false},
        {"duplicate key", R"({"ok":true,"ok":false})", false},
        {"update without message", R"({"ok":true,"result":[{"update_id":3}]})", true},
        {"message without id", updates_with(R"({"chat":{"id":1},"text":"hi"})"), true},
        {"chat without type", updates_with(R"({"chat":{"id":1}})"), true},
        {"big file_size", updates_with(R"({"chat":{"id":1},"photo":[{"file_id":"a","file_size":4294967296}]})"), true},
    };
    for (const auto& c : cases) {
        auto batch = read_updates(c.body);
        EXPECT_EQ(batch.has_value(), c.readable) << c.name;
        if (batch) {
            // Readable here means with nothing lost: an update moved to `skipped` would also leave
            // the batch with a value.
            EXPECT_TRUE(batch->skipped.empty()) << c.name;
        }
    }
}

TEST(TelegramRecords, OneUnreadableUpdateIsSkippedAndTheOthersKept) {
    struct Case {
        const char* name;
        std::string message;
        std::string error_part;
    };
    // The first four rows are sound JSON with a wrong field: -1 doesn't fit an unsigned offset,
    // and 4294967296 is one past the 32-bit maximum. The last row puts escaped quotes and `]}`
    // inside a string, so finding the end of an element has to respect strings and escapes.
    const Case cases[] = {
        {"message without chat", R"({"text":"x"})", "missing field `chat`"},
        {"negative entity offset", R"({"chat":{"id":1},"entities":[{"type":"mention","offset":-1,"length":2}]})", "u64"},
        {"width of 2^32", R"({"chat":{"id":1},"photo":[{"file_id":"a","width":4294967296}]})", "u32"},
        {"fractional chat id", R"({"chat":{"id":1.5}})", "i64"},
        // These make the whole answer unreadable: its elements are then read one by one.
        {"an unknown field nested past the limit", R"({"chat":{"id":9},"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "nested deeper than 128 levels"},
        {"a lone surrogate", R"({"chat":{"id":9},"text":"\ud800 \"quoted\" ]}"})", "surrogate"},
    };
    for (const auto& c : cases) {
        // The bad update sits between two good ones, so a reader that stopped at the first fault
        // would lose update 3.
        const auto body = R"({"ok":true,"result":[{"update_id":1,"message":{"chat":{"id":9},"text":"a"}},)"
                          R"({"update_id":2,"message":)" + c.message +
                          R"(},{"update_id":3,"message":{"chat":{"id":9},"text":"c"}}]})";
        auto batch = read_updates(body);
        ASSERT_TRUE(batch) << c.name << ": " << batch.error();
        ASSERT_EQ(batch->updates.size(), 2u) << c.name;
        EXPECT_EQ(batch->updates[1].update.update_id, 3);
        // Each update keeps its own text, which reads again on its own.
        EXPECT_EQ(batch->updates[1].text, R"({"update_id":3,"message":{"chat":{"id":9},"text":"c"}})");
        ASSERT_TRUE(read_update(batch->updates[0].text)) << c.name;
        ASSERT_EQ(batch->skipped.size(), 1u) << c.name;
        EXPECT_EQ(batch->skipped[0].update_id, 2);
        EXPECT_NE(batch->skipped[0].error.find(c.error_part), std::string::npos) << c.name << ": " << batch->skipped[0].error;
        EXPECT_EQ(batch->last_update_id, 3);
    }
}

TEST(TelegramRecords, AnAnswerThatDoesNotReadIsReadOnlyAsFarAsItsIdsGo) {
    // 200 levels exceed the reader's limit of 128, yet the brackets balance, so the end of the
    // element can still be found.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::int64_t> last_id;  // none: the answer is refused
        std::size_t readable;
    };
    // In the first row update 7 is skipped and 8 is read, giving last id 8 and one readable
    // update. In the second nothing is readable, but id 5 still counts. An id counts only directly
    // in its update: taking the nested 99 would move the position past updates that were never
    // seen.
    const Case cases[] = {
        // The id of the broken update is found after its deep field; the next one is read.
        {"id after the fault", R"({"ok":true,"result":[{"x":)" + deep + R"(,"update_id":7},{"update_id":8,"message":{"chat":{"id":1}}}]})", 8, 1},
        // The only id in sight is the one passed.
        {"ids only where they can be found", R"({"ok":true,"result":[{"update_id":5,"x":)" + deep + R"(},{"x":)" + deep + "}]}", 5, 0},
        {"no id anywhere", R"({"ok":true,"result":[{"x":)" + deep + "}]}", std::nullopt, 0},
        {"not an ok answer", R"({"ok":false,"result":[{"update_id":5,"x":)" + deep + "}]}", std::nullopt, 0},
        {"not JSON at all", "<html>502 Bad Gateway</html>", std::nullopt, 0},
        {"an id nested in a field does not count", R"({"ok":true,"result":[{"x":{"update_id":99},"y":)" + deep + "}]}", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto batch = read_updates(c.body);
        if (!c.last_id) {
            EXPECT_FALSE(batch) << c.name;
            continue;
        }
        ASSERT_TRUE(batch) << c.name << ": " << batch.error();
        EXPECT_TRUE(batch->ok) << c.name;
        // Ids of skipped updates count too. Telegram returns an update again until a higher offset
        // is requested, so leaving them out could bring the same unreadable update back each time.
        EXPECT_EQ(batch->last_update_id, c.last_id) << c.name;
        EXPECT_EQ(batch->updates.size(), c.readable) << c.name;
        EXPECT_FALSE(batch->skipped.empty()) << c.name;
    }
}

TEST(TelegramRecords, SendMessageIsWrittenCompactlyInItsKeyOrder) {
    SendMessage m;
    m.chat_id = -1001;
    m.text = "hi \"there\"";
    // Unset fields are left out altogether, not written as null.
    EXPECT_EQ(write_send_message(m), R"({"chat_id":-1001,"text":"hi \"there\""})");
    m.message_thread_id = 42;
    // The thread id is set before the parse mode but ends up after it below: the writer fixes the
    // key order, not the order of assignment.
    EXPECT_EQ(write_send_message(m), R"({"chat_id":-1001,"text":"hi \"there\"","message_thread_id":42})");
    m.parse_mode = "Markdown";
    // These two fields hold finished JSON and go in unquoted and unescaped, unlike `text`, so
    // their content must be valid JSON.
    m.reply_parameters = R"({"message_id":3})";
    m.reply_markup = R"({"inline_keyboard":[]})";
    EXPECT_EQ(write_send_message(m), R"({"chat_id":-1001,"text":"hi \"there\"","parse_mode":"Markdown",)"
                                     R"("message_thread_id":42,"reply_parameters":{"message_id":3},)"
                                     R"("reply_markup":{"inline_keyboard":[]}})");
    EXPECT_EQ(write_command_list({{"ask", "Ask"}, {"help", "Help"}}),
              R"({"commands":[{"command":"ask","description":"Ask"},{"command":"help","description":"Help"}]})");
}

TEST(TelegramMedia, MimeKindAndExtensionTables) {
    struct Sniff {
        std::string bytes, mime;
    };
    // Rows containing a zero byte give an explicit length, since a plain literal would end there.
    // A RIFF file is told apart by the four letters at offset 8, so the truncated `WAV` stays
    // unknown. JPEG needs its third byte as well.
    const Sniff sniffs[] = {
        {"GIF", "application/octet-stream"},
        {"GIF89a", "image/gif"},
        {"ID3\x7F", "audio/mpeg"},
        {std::string("\xFF\xFB\x90\x00", 4), "audio/mpeg"},
        {std::string("\xFF\xF2\x00\x00", 4), "audio/mpeg"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {std::string("\xFF\xD8\x00\x00", 4), "application/octet-stream"},
        {"RIFF1234WAV", "application/octet-stream"},
        {"RIFF1234WEBP", "image/webp"},
        {"RIFF1234WAVE", "audio/wav"},
        {"RIFF1234AVI ", "application/octet-stream"},
        {"OggS\x00", "audio/ogg"},
        {"\x89PNG\r\n", "image/png"},
        {"%PDF-1.7", "application/octet-stream"},
    };
    for (const auto& s : sniffs) EXPECT_EQ(detect_mime(s.bytes), s.mime) << s.bytes;

    struct Kind {
        std::string mime;
        MediaType kind;
        std::string ext;
    };
    // The kind follows a case-sensitive prefix including the slash, so `video/` is a video and
    // `video` a plain file. The extension needs an exact known type: `image/jpg` is an image but
    // gets `bin`.
    const Kind kinds[] = {
        {"image/jpeg", MediaType::Image, "jpg"},   {"image/jpg", MediaType::Image, "bin"},
        {"IMAGE/JPEG", MediaType::File, "bin"},    {"video/", MediaType::Video, "bin"},
        {"video", MediaType::File, "bin"},         {"audio/x-flac", MediaType::Audio, "bin"},
        {"application/octet-stream", MediaType::File, "bin"}, {"application/pdf", MediaType::File, "pdf"},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(media_type_from_mime(k.mime), k.kind) << k.mime;
        EXPECT_EQ(extension_from_mime(k.mime), k.ext) << k.mime;
    }
    EXPECT_EQ(format_attachment_ref(MediaType::Image, "photo.jpg", "/h/attachments/1_photo.jpg"),
              "[\xF0\x9F\x96\xBC\xEF\xB8\x8F photo.jpg (image)](/h/attachments/1_photo.jpg)");
}

TEST(TelegramMedia, SavesUnderSafeNamesWithoutReplacingAnEarlierFile) {
    test::TempHome home;
    core::Runtime rt{1};
    auto save = [&](std::string bytes, std::string name) {
        // Blocks until the save is done, so the saves in this test run one after another.
        return rt.block_on(save_attachment_to_disk(home.path(), std::move(bytes), std::move(name)));
    };
    struct Case {
        std::string name, suffix;
    };
    // Saved names are digits, an underscore, then the cleaned name. In the first row two
    // three-byte characters and a space become one underscore apiece, which makes four with the
    // separator. Slashes are replaced but dots stay, and an empty name leaves just the separator.
    const Case cases[] = {
        {"\xE6\x8A\xA5\xE5\x91\x8A report.pdf", "____report.pdf"},
        {"../../x", "_.._.._x"},
        {"", "_"},
    };
    for (const auto& c : cases) {
        auto path = save("data", c.name);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->parent_path(), home.path() / "attachments");
        const auto file = path->filename().string();
        EXPECT_TRUE(file.ends_with(c.suffix)) << file;
        // What precedes the suffix must be digits only; an extra underscore would still pass the
        // `ends_with` check.
        EXPECT_EQ(file.substr(0, file.size() - c.suffix.size()).find_first_not_of("0123456789"), std::string::npos) << file;
    }
    // Many saves of one name in a burst: every file keeps its own bytes.
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 20; ++i) {
        auto p = save(std::to_string(i), "same.txt");
        ASSERT_TRUE(p) << p.error();
        paths.push_back(*p);
    }
    // Reading starts only after the last save, so a file overwritten by a later one would show the
    // wrong number.
    for (int i = 0; i < 20; ++i) {
        std::ifstream in(paths[static_cast<std::size_t>(i)]);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content, std::to_string(i));
    }
}

TEST(TelegramFiles, PercentDecodingAndFilePathChecks) {
    struct Decode {
        std::string in, out;
    };
    // An escape takes up to two characters: `%4` at the end gives 4, and `%+A` gives 10 because a
    // plus sign is accepted, while a minus is not. The value is a code point, not a raw byte, so
    // `%E4` becomes two UTF-8 bytes. Anything else stays as written.
    const Decode decodes[] = {
        {"a%2Fb", "a/b"}, {"%zz", "%zz"}, {"end%", "end%"}, {"%4", "\x04"},
        {"%+A", "\n"},    {"%E4", "\xC3\xA4"}, {"%41%42c", "ABc"}, {"%-1x", "%-1x"},
    };
    for (const auto& d : decodes) EXPECT_EQ(percent_decode(d.in), d.out) << d.in;

    struct PathCase {
        std::string path;
        bool ok;
    };
    // Escapes are refused even when they stand for a harmless letter, as in `x%41.jpg`. The
    // explicit length keeps the zero byte in the path.
    const PathCase paths[] = {
        {"voice/file_12.oga", true}, {"../etc/passwd", false}, {"/abs", false},
        {"a b", false},              {"a/%2E%2E/b", false},    {std::string("a\0b", 3), false},
        {"photos/x%41.jpg", false},
    };
    for (const auto& p : paths) EXPECT_EQ(valid_file_path(p.path), p.ok) << p.path;
}

TEST(SpeechToText, UploadNameFollowsTheAudioBytes) {
    struct Case {
        std::string bytes, name, type;
    };
    // Empty or unrecognised bytes fall back to Ogg. `RIFF` alone is enough for WAV here, whereas
    // `detect_mime` also wants the letters at offset 8.
    const Case cases[] = {
        {"OggS....", "audio.ogg", "audio/ogg"}, {"\xFF\xFB..", "audio.mp3", "audio/mpeg"},
        {"ID3", "audio.mp3", "audio/mpeg"},     {"RIFF....", "audio.wav", "audio/wav"},
        {"fLaC", "audio.flac", "audio/flac"},   {"", "audio.ogg", "audio/ogg"},
        {"\x1A\x45\xDF\xA3", "audio.ogg", "audio/ogg"},
    };
    for (const auto& c : cases) {
        const auto up = inference::audio_upload_for(c.bytes);
        EXPECT_EQ(up.file_name, c.name) << c.bytes;
        EXPECT_EQ(up.content_type, c.type) << c.bytes;
    }
}
