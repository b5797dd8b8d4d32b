// The Bot API's objects as the bot reads them, and the one body it writes (sendMessage). Each
// record declares only the keys the bot uses; the rest of what the API sends is skipped. An
// answer is judged by what it holds read as TgResponse (ok, result, description), never by its
// HTTP status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellomar::core::tree {
struct Node;
}

namespace vellomar::gateway::bots::telegram {

struct TgUser {
    std::int64_t id = 0;
    std::optional<std::string> username;
    std::optional<std::string> first_name;
};

struct TgChat {
    std::int64_t id = 0;
    std::optional<std::string> type;
};

struct TgEntity {
    std::string type;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct TgPhotoSize {
    std::string file_id;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint64_t> file_size;
};

struct TgDocument {
    std::string file_id;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
};

struct TgAudio {
    std::string file_id;
};

struct TgVideo {
    std::string file_id;
    std::optional<std::string> mime_type;
    std::optional<std::uint32_t> duration;
};

struct TgVoice {
    std::string file_id;
    std::optional<std::uint32_t> duration;
};

struct TgSticker {
    std::string file_id;
    std::optional<std::string> emoji;
    std::optional<bool> is_animated;
};

struct TgMessage {
    std::optional<std::int64_t> message_id;
    std::optional<std::string> text;
    std::optional<TgVoice> voice;
    std::optional<TgAudio> audio;
    std::vector<TgPhotoSize> photo;  // empty when absent
    std::optional<TgDocument> document;
    std::optional<TgVideo> video;
    std::optional<TgSticker> sticker;
    std::optional<std::string> caption;
    TgChat chat;
    std::optional<TgUser> from;
    std::optional<std::int64_t> message_thread_id;
    std::vector<TgEntity> entities;  // empty when absent
};

struct TgCallbackQuery {
    std::string id;
    std::optional<TgUser> from;
    std::optional<std::string> data;
    // A message inside a button press; kept as its own record so the two can nest.
    std::optional<TgMessage> message;
};

struct TgUpdate {
    std::int64_t update_id = 0;
    std::optional<TgMessage> message;
    std::optional<TgCallbackQuery> callback_query;
};

struct TgFile {
    std::optional<std::string> file_path;
};

// The envelope of every answer; `result` is the method's own kind.
template <class T>
struct TgResponse {
    bool ok = false;
    std::optional<T> result;
    std::optional<std::string> description;
};

// An envelope whose result is not examined (sendMessage, sendAudio, setMyCommands).
struct TgStatus {
    bool ok = false;
    std::optional<std::string> description;
};

// A getUpdates answer, read element by element so that one unreadable update does not hide the
// others: `updates` holds the readable ones in order, each with its own text (what the inbox
// keeps); `skipped` the failures, each with the update_id it carried (when that much could be
// found) and the reason. When the answer does not read as a whole (nesting past the reader's
// limit, a lone surrogate), its `result` elements are found by their brackets and read one by one.
struct TgReadUpdate {
    TgUpdate update;
    std::string text;
};

struct TgSkippedUpdate {
    std::optional<std::int64_t> update_id;
    std::string error;
};

struct TgUpdateBatch {
    bool ok = false;
    std::optional<std::string> description;
    std::vector<TgReadUpdate> updates;
    std::vector<TgSkippedUpdate> skipped;
    // The highest update_id seen, readable or not; the poll offset moves past it.
    std::optional<std::int64_t> last_update_id;
};

std::expected<TgResponse<TgUser>, std::string> read_get_me(std::string_view body);
std::expected<TgResponse<TgFile>, std::string> read_get_file(std::string_view body);
std::expected<TgResponse<bool>, std::string> read_bool_answer(std::string_view body);
std::expected<TgStatus, std::string> read_status(std::string_view body);
std::expected<TgUpdateBatch, std::string> read_updates(std::string_view body);
// One update from its parsed form (exposed for tests of the record rules), or from its text.
std::expected<TgUpdate, std::string> read_update(const core::tree::Node& node);
std::expected<TgUpdate, std::string> read_update(std::string_view text);

struct SendMessage {
    std::int64_t chat_id = 0;
    std::string text;
    std::optional<std::string> parse_mode;
    std::optional<std::int64_t> message_thread_id;
    std::optional<std::string> reply_parameters;  // JSON text, written unchanged
    std::optional<std::string> reply_markup;      // JSON text, written unchanged
    // Not sent: the text as written, sent instead when Telegram refuses the formatted one.
    std::optional<std::string> plain_text = {};
};

// Compact JSON, keys in the declared order, absent values left out.
std::string write_send_message(const SendMessage& body);

// {"commands":[{"command":..,"description":..},..]} for setMyCommands.
std::string write_command_list(const std::vector<std::pair<std::string, std::string>>& commands);

}  // namespace vellomar::gateway::bots::telegram
