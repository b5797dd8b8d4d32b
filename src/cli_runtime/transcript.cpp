#include "cli_runtime/transcript.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// A member that is text, else empty: the file is any program's to write.
std::string text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text blocks of one assistant record, joined as the program joins them for print mode.
std::string text_of(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& block : content)
        if (block.is_object() && text_member(block, "type") == "text" && block.contains("text") && block["text"].is_string())
            out += block["text"].get<std::string>();
    return out;
}

// The usage of each request of a turn by its message id. An answer is recorded a block at a
// time, each record with the usage known by then: the last record of an id is the request's.
struct RequestUsage {
    std::vector<std::string> ids;
    std::vector<core::TokenUsage>& usage;
};

void note_usage(const nlohmann::json& message, RequestUsage& requests) {
    const auto used = message.find("usage");
    if (used == message.end()) return;
    const auto usage = core::TokenUsage::from_json(*used);
    if (!usage) return;
    const std::string id = text_member(message, "id");
    const auto seen = std::find(requests.ids.begin(), requests.ids.end(), id);
    if (id.empty() || seen == requests.ids.end()) {
        requests.ids.push_back(id);
        requests.usage.push_back(*usage);
    } else {
        requests.usage[static_cast<std::size_t>(seen - requests.ids.begin())] = *usage;
    }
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
        std::error_code stat_ec;
        if (std::filesystem::symlink_status(candidate, stat_ec).type() != std::filesystem::file_type::not_found && !stat_ec)
            return candidate;
    }
    return std::nullopt;
}

std::expected<TranscriptFile, std::string> TranscriptFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO put in its place must not hold the open; the fstat refuses it anyway.
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::unexpected(fmt::format("cannot open the session's transcript: {}", std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("cannot read the session's transcript: {}", std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the session's transcript is not a regular file"));
    return TranscriptFile(std::move(fd), path, st.st_dev, st.st_ino);
}

bool TranscriptFile::still_at_path() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

std::uint64_t TranscriptFile::size() const {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool TranscriptFile::read_from(std::uint64_t offset, std::string& into, std::size_t limit) const {
    char buf[65536];
    while (into.size() <= limit) {
        // One byte past the limit is enough to know the turn wrote too much.
        const std::size_t want = std::min(sizeof buf, limit + 1 - into.size());
        const ssize_t n = ::pread(fd_.get(), buf, want, static_cast<off_t>(offset + into.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        into.append(buf, static_cast<std::size_t>(n));
    }
    if (into.size() <= limit) return true;
    into.resize(limit);
    return false;
}

TranscriptTurn read_turn(std::string_view appended) {
    TranscriptTurn turn;
    std::optional<std::string> message_id;
    RequestUsage requests{{}, turn.usage};
    while (!appended.empty()) {
        const auto nl = appended.find('\n');
        const auto line = appended.substr(0, nl);
        appended.remove_prefix(nl == std::string_view::npos ? appended.size() : nl + 1);
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        const std::string type = text_member(record, "type");
        if (type == "system" && text_member(record, "subtype") == "turn_duration") {
            turn.finished = true;
            break;
        }
        if (type != "assistant" || !record.contains("message") || !record["message"].is_object()) continue;
        const auto& message = record["message"];
        std::string text = text_of(message.value("content", nlohmann::json()));
        // The program gives up on the turn after such a record (a refused login, a rate limit,
        // billing) and records no duration. The record is the program's own: no request used it.
        if (const auto flag = record.find("isApiErrorMessage"); flag != record.end() && flag->is_boolean() && flag->get<bool>()) {
            TranscriptError error{std::move(text), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
            if (auto code = record.find("error"); code != record.end() && code->is_string()) error.code = code->get<std::string>();
            if (auto status = record.find("apiErrorStatus"); status != record.end() && status->is_number_integer())
                error.status = status->get<std::int64_t>();
            if (auto type = record.find("apiErrorType"); type != record.end() && type->is_string()) error.type = type->get<std::string>();
            if (auto name = record.find("apiError"); name != record.end() && name->is_string()) error.api_error = name->get<std::string>();
            turn.error = std::move(error);
            turn.finished = true;
            break;
        }
        note_usage(message, requests);
        if (text.empty()) continue;
        // One answer may be recorded a block at a time under one message id.
        const std::string id = text_member(message, "id");
        if (message_id && *message_id == id && !id.empty()) turn.answer += text;
        else turn.answer = std::move(text);
        message_id = id;
        turn.error.reset();
    }
    return turn;
}

}  // namespace vellomar::cli_runtime
