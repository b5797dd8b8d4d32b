// The models an agent can be set to: the cloud models known by name, the local model files in
// <home>/models, and the default model of inference.toml.
#include "core/fs.hpp"
#include "core/toml.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/served_models.hpp"

#include <nlohmann/json.hpp>
#include <fmt/core.h>

namespace vellomar::gateway::handlers {

namespace models {

using nlohmann::json;

// A cloud model as offered to the dashboard: `id` is the value compared and stored in replies,
// `label` the text shown for it.
struct CloudModel {
    std::string_view id;
    std::string_view label;
};
// Read by both list() and unserved_model(), so a row added here is offered and accepted alike.
constexpr CloudModel CLOUD_MODELS[] = {
    {"claude-opus-4-6", "Claude Opus 4.6"},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6"},
    {"claude-haiku-4-5", "Claude Haiku 4.5"},
};

constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

// The .gguf files directly in `dir`, in listing order; a listing that fails part-way keeps what
// it found.
void add_local_models(const std::filesystem::path& dir, json& out) {
    // The error_code overloads keep a missing folder from throwing: `ec` is set, the loop never
    // starts and `out` stays as it was.
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() != ".gguf") continue;
        std::error_code size_ec;
        // A separate error code, so one unreadable size does not end the listing. On failure
        // file_size() returns the largest value of its type, hence the reset to 0, shown as
        // "0.0GB".
        auto size = it->file_size(size_ec);
        if (size_ec) size = 0;
        // Only the last extension goes: "tiny.q4.gguf" gives the name "tiny.q4" and the id
        // "local:tiny.q4". With 1,610,612,736 bytes its label reads "tiny.q4 (1.5GB)".
        const std::string name = path.stem().string();
        out.push_back(json{{"file", name},
                           {"id", fmt::format("local:{}", name)},
                           {"label", fmt::format("{} ({:.1f}GB)", name, static_cast<double>(size) / GIB)},
                           {"size_bytes", size},
                           {"type", "local"}});
    }
}

// Gives JSON null when the file cannot be read or parsed, or has no string `default_model` among
// its root entries, so models.list still answers with its models.
json default_model(const std::filesystem::path& home) {
    auto text = core::read_file(home / "inference.toml");
    if (!text) return nullptr;
    auto root = core::toml::parse(*text);
    if (!root) return nullptr;
    for (const auto& e : root->entries)
        if (e.key == "default_model" && e.value.kind == core::tree::Node::Kind::String) return e.value.text;
    return nullptr;
}

Reply list(MethodCall& call) {
    json out = json::array();
    for (const auto& m : CLOUD_MODELS) out.push_back(json{{"id", m.id}, {"label", m.label}, {"type", "cloud"}});
    add_local_models(call.home / "models", out);
    return Reply::ok(json{{"default_model", default_model(call.home)}, {"models", std::move(out)}});
}

constexpr MethodDef ROWS[] = {
    {"models.list", Gate::none(), Receives::Nothing, blocking(list)},
};

}  // namespace models

// Returns nothing when `id` is served, otherwise the error text to answer with. `param` only names
// the offending parameter in that text. Local models match by their full id, "local:" included.
std::optional<std::string> unserved_model(const std::filesystem::path& home, std::string_view param, std::string_view id) {
    nlohmann::json served = nlohmann::json::array();
    for (const auto& m : models::CLOUD_MODELS) served.push_back(std::string(m.id));
    nlohmann::json local = nlohmann::json::array();
    models::add_local_models(home / "models", local);
    for (const auto& m : local) served.push_back(m["id"]);
    // The command-line route passes any Claude model id through (dated ids and newer models).
    if (id.starts_with("claude-") && id.size() > 7 && id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string_view::npos)
        return std::nullopt;
    // Built while searching, as the list is needed only if no entry matches. The bare prefix
    // "claude-" is 7 characters, fails the size test above and ends up here.
    std::string listed;
    for (const auto& m : served) {
        if (m.get<std::string>() == id) return std::nullopt;
        listed += (listed.empty() ? "" : ", ") + m.get<std::string>();
    }
    return fmt::format("Invalid {} '{}': no configured route serves it. Valid: {}", param, id, listed);
}

std::span<const MethodDef> models_methods() { return rows_of<models::ROWS>(); }

}  // namespace vellomar::gateway::handlers
