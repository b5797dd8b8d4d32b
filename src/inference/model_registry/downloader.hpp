// Model file downloads from the hub, or its mirror when the hub fails, into the models directory:
// each file is written to "<name>.partial" beside its final name, an interrupted download resumes
// with one ranged request, progress reports speed and remaining time, and the file gets its final
// name only when it is whole. Names from callers or the hub are checked before they reach a path
// or an address.
#pragma once

#include "inference/error.hpp"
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

struct DownloadProgress {
    std::uint64_t downloaded_bytes = 0;  // on disk, resumed bytes included
    std::uint64_t total_bytes = 0;       // 0: unknown
    double speed_bytes_per_sec = 0.0;
    double eta_secs = 0.0;

    // "1.5 MB/s" (2^20 bytes).
    std::string display_speed() const;
    // "1h0m", "1m1s", "60s".
    std::string display_eta() const;
};

using ProgressFn = std::function<void(const DownloadProgress&)>;

inline constexpr std::uint64_t DOWNLOAD_SIZE_CAP = 100ull << 30;
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 64ull << 20;

// The seams of a download; the defaults are the real ones.
struct DownloadOptions {
    std::uint64_t size_cap = DOWNLOAD_SIZE_CAP;
    // Bytes free for this user in the directory; statvfs unless set. nullopt: unknown (no check).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // The whole transfer of one file, from the request to the last byte.
    std::chrono::milliseconds timeout{std::chrono::hours(1)};
};

InferenceResult<void> validate_repo(std::string_view repo);
InferenceResult<void> validate_filename(std::string_view filename);
InferenceResult<void> validate_shard_filename(std::string_view filename);

// `url` to <dest>/<filename> through <dest>/<filename>.partial. The hub token (HF_TOKEN) goes
// only when `send_token`. `expected_size`, when above 0, is what the file must come to.
boost::asio::awaitable<InferenceResult<std::filesystem::path>> download_with_resume(
    std::string url, std::filesystem::path dest, std::string filename, const ProgressFn* progress, bool send_token,
    std::uint64_t expected_size = 0, DownloadOptions options = {});

// One file, hub first (with the token), mirror second (without); a file already present is kept.
boost::asio::awaitable<InferenceResult<std::filesystem::path>> download_model(std::string hub_url, std::string mirror_url,
                                                                             std::filesystem::path models_dir,
                                                                             std::string filename, ProgressFn progress = {},
                                                                             std::uint64_t expected_size = 0,
                                                                             DownloadOptions options = {});
// The entry's file from its addresses, its repository and file name checked first; its
// size_bytes is the size the file must have when known.
boost::asio::awaitable<InferenceResult<std::filesystem::path>> download_model(const RegistryEntry& entry,
                                                                             std::filesystem::path models_dir,
                                                                             ProgressFn progress = {},
                                                                             DownloadOptions options = {});

// Every shard in order, each with the same fallback; the path of the first shard.
boost::asio::awaitable<InferenceResult<std::filesystem::path>> download_model_shards(std::vector<ShardUrl> shards,
                                                                                    std::filesystem::path models_dir,
                                                                                    ProgressFn progress = {},
                                                                                    DownloadOptions options = {});

}  // namespace vellomar::inference::model_registry
