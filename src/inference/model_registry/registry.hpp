// The catalogue's record of one downloadable GGUF model (curated or found on the model hub), its
// tier, the addresses of its file or shards on the hub and its mirror, a size for people, the
// model id the engine loads it by, and its JSON form (the hub search cache holds entries).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::inference::model_registry {

enum class ModelTier : std::uint8_t { Recommended, Community };
// "recommended", "community".
std::string_view to_string(ModelTier tier);

// One file of a model to fetch: its address on the hub and on the mirror, and the name it gets in
// the models directory (a shard's folder in the repository is left out).
struct ShardUrl {
    std::string hub;
    std::string mirror;
    std::string local_name;

    friend bool operator==(const ShardUrl&, const ShardUrl&) = default;
};

struct RegistryEntry {
    std::string name;
    std::string repo;      // "owner/name" on the hub
    std::string filename;  // the file, or the first shard's base name
    std::uint64_t size_bytes = 0;  // all shards together
    std::string quantization;
    std::string params;
    std::vector<std::string> languages;
    std::vector<std::string> tags;
    std::uint64_t min_ram_mb = 0;
    std::string description;
    ModelTier tier = ModelTier::Community;
    std::uint64_t downloads = 0;
    std::vector<std::string> shards;  // repository paths in shard order; empty for one file

    // <hub>/<repo>/resolve/main/<filename>, inserted as they are; callers check names first.
    std::string download_url() const;
    std::string mirror_url() const;
    // One triple for a single file; one per shard path otherwise.
    std::vector<ShardUrl> shard_urls() const;
    // "4.7 GB" from 2^30 bytes up, else "512 MB" (units of 2^30 and 2^20 bytes).
    std::string size_display() const;
    // The file name without its ".gguf" suffixes and, for a first shard, its "-00001-of-..." tail.
    std::string model_id() const;

    friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

// The hub and mirror origins: VELLOMAR_MODEL_HUB_BASE and VELLOMAR_MODEL_HUB_MIRROR_BASE when set
// and passing the base-address rule, else the real ones (a refused value is logged).
std::string hub_origin();
std::string mirror_origin();
inline constexpr std::string_view DEFAULT_HUB_BASE = "https://huggingface.co";
inline constexpr std::string_view DEFAULT_MIRROR_BASE = "https://hf-mirror.com";

// HF_TOKEN when it is set, not empty and valid UTF-8. Sent only to the hub, never logged.
std::optional<std::string> hub_token();

// The entry as one JSON object, keys in field order, "shards" left out when empty.
std::string write_entry_json(const RegistryEntry& entry);
// Twelve keys required, "shards" optional, other keys ignored; a repeated key, a wrong type or a
// tier other than the two exact texts fails the read.
std::expected<RegistryEntry, std::string> read_entry_json(std::string_view text);

}  // namespace vellomar::inference::model_registry
