#include "cli_runtime/transcript.hpp"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace vellomar::cli_runtime {

namespace {

std::optional<std::string> env_value(const std::map<std::string, std::string>& env, const char* name) {
    if (auto it = env.find(name); it != env.end()) {
        if (it->second.empty()) return std::nullopt;
        return it->second;
    }
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// The text blocks of one assistant record, joined as the program joins them for print mode.
std::string text_of(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& block : content)
        if (block.is_object() && block.value("type", "") == "text" && block.contains("text") && block["text"].is_string())
            out += block["text"].get<std::string>();
    return out;
}

}  // namespace

std::filesystem::path claude_config_dir(const std::map<std::string, std::string>& env) {
    if (auto dir = env_value(env, "CLAUDE_CONFIG_DIR")) return *dir;
    return std::filesystem::path(env_value(env, "HOME").value_or("/")) / ".claude";
}

std::optional<std::filesystem::path> find_transcript(const std::filesystem::path& config_dir, std::string_view session_id) {
    const std::string name = std::string(session_id) + ".jsonl";
    std::error_code ec;
    std::filesystem::directory_iterator it(config_dir / "projects", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto candidate = it->path() / name;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::string read_appended(const std::filesystem::path& file, std::uint64_t offset) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(offset));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A line still being written is read on the next pass.
    const auto end = data.rfind('\n');
    data.resize(end == std::string::npos ? 0 : end + 1);
    return data;
}

TranscriptTurn read_turn(std::string_view appended) {
    TranscriptTurn turn;
    std::optional<std::string> message_id;
    while (!appended.empty()) {
        const auto nl = appended.find('\n');
        const auto line = appended.substr(0, nl);
        appended.remove_prefix(nl == std::string_view::npos ? appended.size() : nl + 1);
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        const std::string type = record.value("type", "");
        if (type == "system" && record.value("subtype", "") == "turn_duration") {
            turn.finished = true;
            break;
        }
        if (type != "assistant" || !record.contains("message") || !record["message"].is_object()) continue;
        const auto& message = record["message"];
        std::string text = text_of(message.value("content", nlohmann::json()));
        // The program gives up on the turn after such a record (a refused login, a rate limit,
        // billing) and records no duration.
        if (record.value("isApiErrorMessage", false)) {
            turn.error = text;
            turn.finished = true;
            break;
        }
        if (text.empty()) continue;
        // One answer may be recorded a block at a time under one message id.
        const std::string id = message.value("id", "");
        if (message_id && *message_id == id && !id.empty()) turn.answer += text;
        else turn.answer = std::move(text);
        message_id = id;
        turn.error.reset();
    }
    return turn;
}

}  // namespace vellomar::cli_runtime
