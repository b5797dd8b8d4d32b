#include "container/image_build.hpp"

#include "container/docker.hpp"
#include "container/engine_paths.hpp"
#include "core/image_version.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vellomar::container {

namespace {

constexpr std::size_t TAR_BLOCK = 512;

// Octal, zero-padded to width - 1 digits and ended by NUL, as ustar numbers are.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    const auto text = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(field, text.data(), std::min(text.size(), width - 1));
    field[width - 1] = '\0';
}

// Turns the engine's stream of JSON objects into progress lines and a failure, if one is reported.
class BuildStream {
public:
    explicit BuildStream(std::function<void(std::string_view)>& progress) : progress_(progress) {}

    bool feed(std::string_view bytes) {
        pending_.append(bytes);
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            line(std::string_view(pending_).substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return true;
    }
    void finish() {
        if (!pending_.empty()) line(pending_);
        pending_.clear();
    }
    const std::string& error() const { return error_; }

private:
    void line(std::string_view text) {
        auto doc = nlohmann::json::parse(text, nullptr, false);
        if (!doc.is_object()) return;
        if (auto stream = doc.find("stream"); stream != doc.end() && stream->is_string()) {
            std::string_view said = stream->get_ref<const std::string&>();
            while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
            if (!said.empty()) progress_(said);
        }
        if (auto status = doc.find("status"); status != doc.end() && status->is_string()) progress_(status->get_ref<const std::string&>());
        for (const auto* key : {"error", "message"})
            if (auto error = doc.find(key); error != doc.end() && error->is_string() && error_.empty()) error_ = error->get<std::string>();
    }

    std::function<void(std::string_view)>& progress_;
    std::string pending_;
    std::string error_;
};

}  // namespace

std::string context_archive(const std::vector<ContextFile>& files) {
    std::string out;
    for (const auto& file : files) {
        char header[TAR_BLOCK] = {};
        std::memcpy(header, file.name.data(), std::min<std::size_t>(file.name.size(), 99));
        put_octal(header + 100, 8, file.mode);
        put_octal(header + 108, 8, 0);
        put_octal(header + 116, 8, 0);
        put_octal(header + 124, 12, file.content.size());
        put_octal(header + 136, 12, 0);
        header[156] = '0';
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (const unsigned char c : header) sum += c;
        put_octal(header + 148, 7, sum);
        header[155] = ' ';
        out.append(header, TAR_BLOCK);
        out.append(file.content);
        out.append((TAR_BLOCK - file.content.size() % TAR_BLOCK) % TAR_BLOCK, '\0');
    }
    out.append(2 * TAR_BLOCK, '\0');
    return out;
}

const std::vector<ImageSpec>& project_images() {
    static const std::vector<ImageSpec> images = {{AGENT_IMAGE, "agent.Containerfile"}, {COMPUTER_USE_IMAGE, "computer-use.Containerfile"}};
    return images;
}

namespace {

// What the base would start and set in every container of ours: its entry point and the names
// of its environment variables (their values may be secrets and are never shown).
struct BaseSettings {
    bool found = false;
    std::string entrypoint;  // JSON text; empty when it has none
    std::vector<std::string> env_names;
};

// The variables the Containerfiles set themselves.
bool set_by_us(std::string_view name) { return name == "PATH" || name == "HOME"; }

boost::asio::awaitable<BaseSettings> inspect_base(EngineClient& client, const std::string& base) {
    BaseSettings settings;
    auto answer = co_await client.request("GET", fmt::format("/images/{}/json", path_segment(base)));
    if (!answer || !answer->ok()) co_return settings;
    auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (!doc.is_object()) co_return settings;
    settings.found = true;
    const auto config = doc.find("Config");
    if (config == doc.end() || !config->is_object()) co_return settings;
    if (auto entry = config->find("Entrypoint"); entry != config->end() && entry->is_array() && !entry->empty())
        settings.entrypoint = entry->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto env = config->find("Env"); env != config->end() && env->is_array())
        for (const auto& entry : *env)
            if (entry.is_string()) {
                const auto& text = entry.get_ref<const std::string&>();
                auto name = text.substr(0, text.find('='));
                if (!name.empty() && !set_by_us(name)) settings.env_names.push_back(std::move(name));
            }
    co_return settings;
}

void tell_base(const BaseSettings& base, std::string_view name, const std::function<void(std::string_view)>& progress) {
    if (!base.entrypoint.empty())
        progress(fmt::format("The base {} sets ENTRYPOINT {}: the images reset it (ENTRYPOINT []) and every run names its own command", name,
                             base.entrypoint));
    if (!base.env_names.empty()) {
        std::string names;
        for (const auto& n : base.env_names) names += (names.empty() ? "" : ", ") + n;
        progress(fmt::format("The base {} sets environment variables {}: the images set them empty, and every run sets the variables its "
                             "programs read",
                             name, names));
    }
}

// The build context with the base's variables emptied at the end of each Containerfile. Names are
// written only if they are plain identifiers; any other (no engine makes one) refuses the build.
std::expected<std::string, std::string> context_for(const BaseSettings& base) {
    std::string resets;
    for (const auto& name : base.env_names) {
        const bool plain = std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
        if (!plain) return std::unexpected(fmt::format("the base sets an environment variable with an unusual name: {}", name));
        resets += fmt::format("ENV {}=\n", name);
    }
    if (resets.empty()) return context_archive(image_context_files());
    std::vector<std::string> texts;
    std::vector<ContextFile> files = image_context_files();
    texts.reserve(files.size());
    for (auto& file : files) {
        if (!file.name.ends_with(".Containerfile")) continue;
        texts.push_back(std::string(file.content) + "\n# Emptied: the base sets them.\n" + resets);
        file.content = texts.back();
    }
    return context_archive(files);
}

// An image a tag names: its id and its size.
struct TaggedImage {
    std::string id;
    std::uint64_t bytes = 0;
};

boost::asio::awaitable<std::optional<TaggedImage>> tagged_image(EngineClient& client, std::string_view tag) {
    auto answer = co_await client.request("GET", fmt::format("/images/{}/json", path_segment(tag)));
    if (!answer || !answer->ok()) co_return std::nullopt;
    auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (!doc.is_object() || !doc.contains("Id") || !doc["Id"].is_string()) co_return std::nullopt;
    TaggedImage image{doc["Id"].get<std::string>()};
    if (auto size = doc.find("Size"); size != doc.end() && size->is_number_unsigned()) image.bytes = size->get<std::uint64_t>();
    co_return image;
}

// Megabytes as the engines' own listings count them.
std::uint64_t megabytes(std::uint64_t bytes) { return (bytes + 500'000) / 1'000'000; }

// The images a rebuild left without a tag: each removed unless a container still uses it (the
// engine refuses those), and the user told what went and what stays.
boost::asio::awaitable<void> remove_replaced(EngineClient& client, const std::vector<TaggedImage>& replaced,
                                             const std::function<void(std::string_view)>& progress) {
    std::uint64_t removed = 0, kept = 0;
    for (const auto& image : replaced) {
        auto answer = co_await client.request("DELETE", fmt::format("/images/{}", path_segment(image.id)));
        (answer && (answer->ok() || answer->status == 404) ? removed : kept) += image.bytes;
    }
    if (removed > 0) progress(fmt::format("Removed the previous images ({} MB)", megabytes(removed)));
    if (kept == 0) co_return;
    auto version = co_await client.request("GET", "/version");
    const bool podman = version && version->ok() && version->body.find("Podman") != std::string::npos;
    progress(fmt::format("The previous images {} MB remain, used by a container: `{} image prune` removes them once it is gone",
                         megabytes(kept), podman ? "podman" : "docker"));
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> build_images(EngineClient& client, BuildRequest request,
                                                                       std::function<void(std::string_view)> progress) {
    auto base = co_await inspect_base(client, request.base);
    if (base.found) tell_base(base, request.base, progress);
    const auto args = nlohmann::json{{"BASE", request.base}, {"CLAUDE_PACKAGE", request.claude_package}}.dump();
    // Each image says which vellomar built it, so that a run and the doctor can tell an older one.
    const auto labels = nlohmann::json{{std::string(core::IMAGE_VERSION_LABEL), std::string(core::image_version())}}.dump();
    const auto& images = project_images();
    std::vector<TaggedImage> replaced;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto& image = images[i];
        const auto previous = co_await tagged_image(client, image.tag);
        auto archive = context_for(base);
        if (!archive) co_return std::unexpected(fmt::format("Building {} failed: {}", image.tag, archive.error()));
        progress(fmt::format("Building {} from {} ...", image.tag, request.base));
        // pull=false: the engine fetches the base only when it does not have it, and nothing else.
        // layers=false (Podman's; Docker ignores it): no image committed per instruction, each of
        // which is a whole copy of the base on vfs storage, the final one only.
        const auto target = fmt::format("/build?t={}&dockerfile={}&buildargs={}&labels={}&pull=false&rm=true&forcerm=true&layers=false",
                                        path_segment(image.tag), path_segment(image.containerfile), path_segment(args), path_segment(labels));
        BuildStream stream(progress);
        auto answer = co_await client.stream_request("POST", target, std::move(*archive), "application/x-tar",
                                                     [&stream](std::string_view bytes) { return stream.feed(bytes); });
        stream.finish();
        if (!answer) co_return std::unexpected(fmt::format("Building {} failed: {}", image.tag, answer.error().message));
        if (!stream.error().empty()) co_return std::unexpected(fmt::format("Building {} failed: {}", image.tag, stream.error()));
        if (*answer < 200 || *answer >= 300)
            co_return std::unexpected(fmt::format("Building {} failed: the engine answered HTTP {}", image.tag, *answer));
        if (previous)
            if (auto now = co_await tagged_image(client, image.tag); now && now->id != previous->id) replaced.push_back(*previous);
        if (!base.found) {
            // The engine fetched the base for this build: what it sets is known only now, and the
            // image just built is made again with it.
            base = co_await inspect_base(client, request.base);
            base.found = true;
            tell_base(base, request.base, progress);
            if (!base.env_names.empty()) {
                --i;
                continue;
            }
        }
        progress(fmt::format("Built {}", image.tag));
    }
    co_await remove_replaced(client, replaced, progress);
    co_return std::expected<void, std::string>{};
}

}  // namespace vellomar::container
