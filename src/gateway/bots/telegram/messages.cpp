#include "gateway/bots/telegram/messages.hpp"

#include "core/json_tree.hpp"
#include "core/record_io.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>


namespace vellomar::core::record {

using namespace vellomar::gateway::bots::telegram;

template <>
struct Schema<TgUser> {
    static constexpr std::string_view name = "struct TgUser";
    static constexpr FieldInfo fields[] = {
        req<&TgUser::id>("id"),
        opt<&TgUser::username>("username"),
        opt<&TgUser::first_name>("first_name"),
    };
};

template <>
struct Schema<TgChat> {
    static constexpr std::string_view name = "struct TgChat";
    static constexpr FieldInfo fields[] = {req<&TgChat::id>("id"), opt<&TgChat::type>("type")};
};

template <>
struct Schema<TgEntity> {
    static constexpr std::string_view name = "struct TgEntity";
    static constexpr FieldInfo fields[] = {
        req<&TgEntity::type>("type"),
        req<&TgEntity::offset>("offset"),
        req<&TgEntity::length>("length"),
    };
};

template <>
struct Schema<TgPhotoSize> {
    static constexpr std::string_view name = "struct TgPhotoSize";
    static constexpr FieldInfo fields[] = {
        req<&TgPhotoSize::file_id>("file_id"),
        opt<&TgPhotoSize::width>("width"),
        opt<&TgPhotoSize::height>("height"),
        opt<&TgPhotoSize::file_size>("file_size"),
    };
};

template <>
struct Schema<TgDocument> {
    static constexpr std::string_view name = "struct TgDocument";
    static constexpr FieldInfo fields[] = {
        req<&TgDocument::file_id>("file_id"),
        opt<&TgDocument::file_name>("file_name"),
        opt<&TgDocument::mime_type>("mime_type"),
    };
};

template <>
struct Schema<TgAudio> {
    static constexpr std::string_view name = "struct TgAudio";
    static constexpr FieldInfo fields[] = {req<&TgAudio::file_id>("file_id")};
};

template <>
struct Schema<TgVideo> {
    static constexpr std::string_view name = "struct TgVideo";
    static constexpr FieldInfo fields[] = {
        req<&TgVideo::file_id>("file_id"),
        opt<&TgVideo::mime_type>("mime_type"),
        opt<&TgVideo::duration>("duration"),
    };
};

template <>
struct Schema<TgVoice> {
    static constexpr std::string_view name = "struct TgVoice";
    static constexpr FieldInfo fields[] = {req<&TgVoice::file_id>("file_id"), opt<&TgVoice::duration>("duration")};
};

template <>
struct Schema<TgSticker> {
    static constexpr std::string_view name = "struct TgSticker";
    static constexpr FieldInfo fields[] = {
        req<&TgSticker::file_id>("file_id"),
        opt<&TgSticker::emoji>("emoji"),
        opt<&TgSticker::is_animated>("is_animated"),
    };
};

template <>
struct Schema<TgMessage> {
    static constexpr std::string_view name = "struct TgMessage";
    static constexpr FieldInfo fields[] = {
        opt<&TgMessage::message_id>("message_id"),
        opt<&TgMessage::text>("text"),
        opt<&TgMessage::voice>("voice"),
        opt<&TgMessage::audio>("audio"),
        opt<&TgMessage::photo>("photo"),
        opt<&TgMessage::document>("document"),
        opt<&TgMessage::video>("video"),
        opt<&TgMessage::sticker>("sticker"),
        opt<&TgMessage::caption>("caption"),
        req<&TgMessage::chat>("chat"),
        opt<&TgMessage::from>("from"),
        opt<&TgMessage::message_thread_id>("message_thread_id"),
        opt<&TgMessage::entities>("entities"),
    };
};

template <>
struct Schema<TgCallbackQuery> {
    static constexpr std::string_view name = "struct TgCallbackQuery";
    static constexpr FieldInfo fields[] = {
        req<&TgCallbackQuery::id>("id"),
        opt<&TgCallbackQuery::from>("from"),
        opt<&TgCallbackQuery::data>("data"),
        opt<&TgCallbackQuery::message>("message"),
    };
};

template <>
struct Schema<TgUpdate> {
    static constexpr std::string_view name = "struct TgUpdate";
    static constexpr FieldInfo fields[] = {
        req<&TgUpdate::update_id>("update_id"),
        opt<&TgUpdate::message>("message"),
        opt<&TgUpdate::callback_query>("callback_query"),
    };
};

template <>
struct Schema<TgFile> {
    static constexpr std::string_view name = "struct TgFile";
    static constexpr FieldInfo fields[] = {opt<&TgFile::file_path>("file_path")};
};

template <class T>
struct Schema<TgResponse<T>> {
    static constexpr std::string_view name = "struct TgResponse";
    static constexpr FieldInfo fields[] = {
        req<&TgResponse<T>::ok>("ok"),
        opt<&TgResponse<T>::result>("result"),
        opt<&TgResponse<T>::description>("description"),
    };
};

template <>
struct Schema<TgStatus> {
    static constexpr std::string_view name = "struct TgResponse";
    static constexpr FieldInfo fields[] = {req<&TgStatus::ok>("ok"), opt<&TgStatus::description>("description")};
};

}  // namespace vellomar::core::record

namespace vellomar::gateway::bots::telegram {

namespace {

template <class R>
std::expected<R, std::string> read_answer(std::string_view body) {
    auto tree = core::json_tree::parse(body);
    if (!tree) return std::unexpected(tree.error().to_string());
    return core::record::read<R>(*tree);
}

std::string json_text(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<TgResponse<TgUser>, std::string> read_get_me(std::string_view body) {
    return read_answer<TgResponse<TgUser>>(body);
}

std::expected<TgResponse<TgFile>, std::string> read_get_file(std::string_view body) {
    return read_answer<TgResponse<TgFile>>(body);
}

std::expected<TgResponse<bool>, std::string> read_bool_answer(std::string_view body) {
    return read_answer<TgResponse<bool>>(body);
}

std::expected<TgStatus, std::string> read_status(std::string_view body) { return read_answer<TgStatus>(body); }

std::expected<TgUpdate, std::string> read_update(const core::tree::Node& node) {
    return core::record::read<TgUpdate>(node);
}

std::expected<TgUpdate, std::string> read_update(std::string_view text) {
    auto tree = core::json_tree::parse(text);
    if (!tree) return std::unexpected(tree.error().to_string());
    return read_update(*tree);
}

namespace {

// What the brackets of a getUpdates answer show without reading it: the envelope's `ok`, and the
// text and update_id of each element of `result`. Strings are skipped by their quotes and
// escapes and nesting is only counted, so neither depth nor a bad escape stops the walk.
struct ScannedAnswer {
    std::optional<bool> ok;
    bool has_result = false;
    struct Element {
        std::string_view text;
        std::optional<std::int64_t> update_id;
    };
    std::vector<Element> elements;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view body, std::size_t at) {
    while (at < body.size() && json_space(body[at])) ++at;
    return at;
}

std::optional<std::int64_t> integer_at(std::string_view body, std::size_t at) {
    at = skip_space(body, at);
    std::int64_t value = 0;
    const auto* first = body.data() + at;
    const auto* last = body.data() + body.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end == first) return std::nullopt;
    return value;
}

ScannedAnswer scan_answer(std::string_view body) {
    ScannedAnswer out;
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    std::size_t string_start = 0;
    std::string_view last_string;
    bool after_string = false;    // the last token was a string: a ':' makes it a key
    std::string_view top_key;     // the key of the envelope's member being read
    std::string_view element_key; // the key of an element's member being read
    bool in_result = false;       // inside the `result` array (depth 2)
    std::size_t element_start = std::string_view::npos;
    auto end_element = [&](std::size_t end) {
        if (element_start == std::string_view::npos) return;
        out.elements.back().text = body.substr(element_start, end - element_start);
        element_start = std::string_view::npos;
    };
    auto begin_element = [&](std::size_t at) {
        if (!in_result || depth != 2 || element_start != std::string_view::npos) return;
        element_start = at;
        out.elements.push_back({});
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') {
                in_string = false;
                last_string = body.substr(string_start, i - string_start);
                after_string = true;
            }
            continue;
        }
        if (json_space(c)) continue;
        const bool key_follows = after_string && c == ':';
        after_string = false;
        switch (c) {
        case '"':
            begin_element(i);
            in_string = true;
            string_start = i + 1;
            break;
        case ':':
            if (!key_follows) break;
            if (depth == 1) {
                top_key = last_string;
                if (top_key == "ok") {
                    const auto at = skip_space(body, i + 1);
                    if (body.substr(at).starts_with("true")) out.ok = true;
                    else if (body.substr(at).starts_with("false")) out.ok = false;
                }
            } else if (depth == 3 && in_result) {
                element_key = last_string;
                if (element_key == "update_id" && !out.elements.empty() && !out.elements.back().update_id)
                    out.elements.back().update_id = integer_at(body, i + 1);
            }
            break;
        case '{':
        case '[':
            begin_element(i);
            ++depth;
            if (c == '[' && depth == 2 && top_key == "result" && !out.has_result) {
                in_result = true;
                out.has_result = true;
            }
            break;
        case '}':
        case ']':
            if (depth == 0) break;
            if (in_result && depth == 2) {
                // The array itself closes; a scalar element before it ends here.
                end_element(i);
                in_result = false;
            }
            --depth;
            if (in_result && depth == 2) end_element(i + 1);
            break;
        case ',':
            if (in_result && depth == 2) end_element(i);
            break;
        default: begin_element(i); break;
        }
    }
    // A body cut short: the element under way ends with it.
    if (in_result) end_element(body.size());
    return out;
}

}  // namespace

std::expected<TgUpdateBatch, std::string> read_updates(std::string_view body) {
    TgUpdateBatch batch;
    auto tree = core::json_tree::parse(body);
    if (tree) {
        auto envelope = core::record::read<TgStatus>(*tree);
        if (!envelope) return std::unexpected(std::move(envelope.error()));
        batch.ok = envelope->ok;
        batch.description = std::move(envelope->description);
        const auto* result = core::record::find(*tree, "result");
        if (result == nullptr) return batch;
        if (result->kind != core::tree::Node::Kind::Array)
            return std::unexpected(core::record::invalid_type(*result, "a sequence", core::record::KeyPath{nullptr, "result"}));
    }
    auto scanned = scan_answer(body);
    // The whole answer does not read: only an answer that plainly says ok is read piece by
    // piece, and only when it names some update to move past.
    if (!tree) {
        const bool any_id = std::any_of(scanned.elements.begin(), scanned.elements.end(),
                                        [](const auto& e) { return e.update_id.has_value(); });
        if (scanned.ok != true || !scanned.has_result || !any_id) return std::unexpected(tree.error().to_string());
        batch.ok = true;
    }
    for (const auto& element : scanned.elements) {
        const auto& id = element.update_id;
        if (id && (!batch.last_update_id || *id > *batch.last_update_id)) batch.last_update_id = id;
        auto update = read_update(element.text);
        if (update) batch.updates.push_back({std::move(*update), std::string(element.text)});
        else batch.skipped.push_back({id, std::move(update.error())});
    }
    return batch;
}

std::string write_send_message(const SendMessage& body) {
    std::string out = "{\"chat_id\":" + std::to_string(body.chat_id) + ",\"text\":" + json_text(body.text);
    if (body.parse_mode) out += ",\"parse_mode\":" + json_text(*body.parse_mode);
    if (body.message_thread_id) out += ",\"message_thread_id\":" + std::to_string(*body.message_thread_id);
    if (body.reply_parameters) out += ",\"reply_parameters\":" + *body.reply_parameters;
    if (body.reply_markup) out += ",\"reply_markup\":" + *body.reply_markup;
    out += '}';
    return out;
}

std::string write_command_list(const std::vector<std::pair<std::string, std::string>>& commands) {
    std::string out = "{\"commands\":[";
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"command\":" + json_text(commands[i].first) + ",\"description\":" + json_text(commands[i].second) + "}";
    }
    out += "]}";
    return out;
}

}  // namespace vellomar::gateway::bots::telegram
