// Model hub search: GGUF models for a free-text query as registry entries, the last search that
// found any kept for a day in <home>/cache/hf-search-cache.json, models too big for the machine
// dropped, trusted publishers first and then the most downloaded. A search never fails: every
// problem is logged and gives fewer or no results.
#pragma once

#include "inference/model_registry/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::inference::model_registry {

struct HfSibling {
    std::string rfilename;
    std::uint64_t size = 0;
};

struct HfModel {
    std::string model_id;
    std::uint64_t downloads = 0;
    std::vector<std::string> tags;
    std::vector<HfSibling> siblings;
};

inline constexpr std::int64_t SEARCH_CACHE_SECONDS = 86'400;

struct SearchOptions {
    // Seconds since the Unix epoch; the system clock unless a test sets it.
    std::function<std::int64_t()> now;
    // The hub origin; hub_origin() unless set.
    std::optional<std::string> hub_base;
    std::chrono::milliseconds timeout{10'000};
};

// The first 200 characters of the query, with " gguf" appended unless it mentions gguf in any case.
std::string effective_query(std::string_view query);
// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as %XX.
std::string percent_encode(std::string_view text);

// The hub's JSON array of models; an error text when it is not one.
std::expected<std::vector<HfModel>, std::string> parse_hf_models(std::string_view body);
// One entry per model with a plain GGUF file in its top folder (and an owner/name id that passes
// the repository check), for its preferred quantization.
std::vector<RegistryEntry> convert_hf_models(const std::vector<HfModel>& models);
// Drops entries needing more than `max_ram_mb` (0: none dropped), then sorts stably: recommended
// first, then by downloads, most first.
std::vector<RegistryEntry> filter_and_sort(std::vector<RegistryEntry> entries, std::uint64_t max_ram_mb);

boost::asio::awaitable<std::vector<RegistryEntry>> search_models(std::string query, std::filesystem::path home,
                                                                 std::uint64_t max_ram_mb, SearchOptions options = {});

std::filesystem::path search_cache_path(const std::filesystem::path& home);

}  // namespace vellomar::inference::model_registry
