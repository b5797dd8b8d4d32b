/*
 * Turns a catalogue entry into what a download needs: hub and mirror addresses, local file names,
 * a readable size, a model id and a JSON form. Origins are resolved through the environment on
 * each call and not stored here. Writing sets the keys one by one, while reading parses a tree
 * first and then lets the record reader fill the entry.
 */
#include "inference/model_registry/registry.hpp"

#include "core/json_tree.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "inference/model_registry/entry_json.hpp"
#include "net/base_address.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace vellomar::inference::model_registry {

namespace {

constexpr std::string_view REGISTRY_TARGET = "vellomar_inference::model_registry";

// A refused value is not fatal: its error is logged and the fallback takes its place, so callers
// always get an origin. The warning comes again on each call that meets the refused value.
std::string origin_of(std::string_view variable, std::string_view fallback) {
    auto base = net::env_base(variable, fallback);
    if (base) return *base;
    log::warn(REGISTRY_TARGET, "{}; using {}", base.error(), fallback);
    return std::string(fallback);
}

// Plain joining without escaping, so an origin ending in a slash would give a double one.
// Repository "a/b" and path "q4/m.gguf" end up as "/a/b/resolve/main/q4/m.gguf" after the origin.
std::string file_url(const std::string& origin, const std::string& repo, const std::string& path) {
    return origin + "/" + repo + "/resolve/main/" + path;
}

}  // namespace

std::optional<std::string> hub_token() {
    const char* token = std::getenv("HF_TOKEN");
    // The null test must come first, since the later tests read through the pointer. An empty
    // variable counts as unset.
    if (!token || !*token || !core::is_valid_utf8(token)) return std::nullopt;
    return std::string(token);
}

std::string_view to_string(ModelTier tier) { return tier == ModelTier::Recommended ? "recommended" : "community"; }
std::string_view as_str(ModelTier tier) { return to_string(tier); }

std::string hub_origin() { return origin_of("VELLOMAR_MODEL_HUB_BASE", DEFAULT_HUB_BASE); }
std::string mirror_origin() { return origin_of("VELLOMAR_MODEL_HUB_MIRROR_BASE", DEFAULT_MIRROR_BASE); }

std::string RegistryEntry::download_url() const { return file_url(hub_origin(), repo, filename); }
std::string RegistryEntry::mirror_url() const { return file_url(mirror_origin(), repo, filename); }

std::vector<ShardUrl> RegistryEntry::shard_urls() const {
    if (shards.empty()) return {ShardUrl{download_url(), mirror_url(), filename}};
    // Both origins are resolved once before the loop, so all shards share them and a refused
    // variable is logged once instead of once per shard.
    const auto hub = hub_origin();
    const auto mirror = mirror_origin();
    std::vector<ShardUrl> out;
    out.reserve(shards.size());
    for (const auto& path : shards) {
        const auto slash = path.rfind('/');
        // The full path goes into the addresses, but only the part after the last slash names the
        // local file: "q4/m-00001-of-00002.gguf" is stored as "m-00001-of-00002.gguf".
        out.push_back({file_url(hub, repo, path), file_url(mirror, repo, path),
                       slash == std::string::npos ? path : path.substr(slash + 1)});
    }
    return out;
}

std::string RegistryEntry::size_display() const {
    const double gib = static_cast<double>(size_bytes) / 1'073'741'824.0;
    // fmt formats the exact double value, so a tie such as 1.25 goes to the even digit.
    if (gib >= 1.0) return fmt::format("{:.1f} GB", gib);
    return fmt::format("{:.0f} MB", static_cast<double>(size_bytes) / 1'048'576.0);
}

std::string RegistryEntry::model_id() const {
    // Works on a view of the filename and copies only at the end. The loop removes repeated
    // suffixes, so "m.gguf.gguf" gives "m".
    std::string_view id = filename;
    while (id.ends_with(".gguf")) id.remove_suffix(5);
    // Only the first shard's tail is cut: "m-00001-of-00003" gives "m", while "m-00002-of-00003"
    // stays whole.
    if (const auto at = id.rfind("-00001-of-"); at != std::string_view::npos) id = id.substr(0, at);
    return std::string(id);
}

void write_entry(nlohmann::ordered_json& out, const RegistryEntry& e) {
    // Starts from a fresh object, so anything the caller's value held before is dropped.
    out = nlohmann::ordered_json::object();
    out["name"] = e.name;
    out["repo"] = e.repo;
    out["filename"] = e.filename;
    out["size_bytes"] = e.size_bytes;
    out["quantization"] = e.quantization;
    out["params"] = e.params;
    out["languages"] = e.languages;
    out["tags"] = e.tags;
    out["min_ram_mb"] = e.min_ram_mb;
    out["description"] = e.description;
    out["tier"] = to_string(e.tier);
    out["downloads"] = e.downloads;
    if (!e.shards.empty()) out["shards"] = e.shards;
}

std::string write_entry_json(const RegistryEntry& entry) {
    nlohmann::ordered_json out;
    write_entry(out, entry);
    // The replace handler puts U+FFFD where a string holds invalid UTF-8; the library's default
    // handler would throw there. An indent of -1 keeps the output on one line.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<RegistryEntry, std::string> read_entry_json(std::string_view text) {
    auto tree = core::json_tree::parse(text);
    if (!tree) return std::unexpected(tree.error().to_string());
    // Checked before the record read, so valid JSON that is an array or a plain value gets this
    // message and not one about fields.
    if (tree->kind != core::tree::Node::Kind::Table) return std::unexpected(std::string("a registry entry must be an object"));
    return core::record::read<RegistryEntry>(*tree);
}

}  // namespace vellomar::inference::model_registry
