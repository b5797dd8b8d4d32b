#include "gateway/channels/telegram/messages.hpp"

#include "core/json_tree.hpp"
#include "core/record_io.hpp"

#include <nlohmann/json.hpp>


namespace vellomar::core::record {

using namespace vellomar::gateway::channels::telegram;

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

namespace vellomar::gateway::channels::telegram {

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

std::expected<TgUpdateBatch, std::string> read_updates(std::string_view body) {
    auto tree = core::json_tree::parse(body);
    if (!tree) return std::unexpected(tree.error().to_string());
    auto envelope = core::record::read<TgStatus>(*tree);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    TgUpdateBatch batch;
    batch.ok = envelope->ok;
    batch.description = std::move(envelope->description);
    const auto* result = core::record::find(*tree, "result");
    if (result == nullptr) return batch;
    if (result->kind != core::tree::Node::Kind::Array)
        return std::unexpected(core::record::invalid_type(*result, "a sequence", core::record::KeyPath{nullptr, "result"}));
    for (const auto& item : result->items) {
        std::optional<std::int64_t> id;
        if (const auto* n = core::record::find(item, "update_id"); n && n->kind == core::tree::Node::Kind::Integer)
            id = n->integer;
        if (id && (!batch.last_update_id || *id > *batch.last_update_id)) batch.last_update_id = id;
        auto update = read_update(item);
        if (update) batch.updates.push_back(std::move(*update));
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

}  // namespace vellomar::gateway::channels::telegram
