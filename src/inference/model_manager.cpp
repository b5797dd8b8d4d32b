#include "inference/model_manager.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <array>
#include <charconv>

#include <sys/stat.h>

namespace vellomar::inference {

namespace {

constexpr std::string_view MODEL_MANAGER_TARGET = "vellomar_inference::model_manager";

constexpr std::array<std::string_view, 27> QUANTIZATIONS = {
    "Q2_K",   "Q3_K_S",  "Q3_K_M", "Q3_K_L", "Q4_0",  "Q4_1",    "Q4_K_S", "Q4_K_M", "Q4_K_L",
    "Q5_0",   "Q5_1",    "Q5_K_S", "Q5_K_M", "Q6_K",  "Q8_0",    "F16",    "F32",    "IQ1_S",
    "IQ2_XXS", "IQ2_XS", "IQ2_S",  "IQ2_M",  "IQ3_XXS", "IQ3_XS", "IQ3_S",  "IQ4_XS", "IQ4_NL"};

bool ascii_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string lossy(const std::filesystem::path& p) { return core::utf8_lossy(p.native()); }

ModelInfo describe(std::string name, std::string path, std::uint64_t size) {
    ModelInfo m;
    m.param_count = ModelManager::extract_param_count(name);
    m.architecture = ModelManager::extract_architecture(name);
    m.quantization = ModelManager::extract_quantization(name);
    m.size_bytes = size;
    m.estimated_memory_mb = size / 1'048'576 * 11 / 10;
    m.kv_cache_mb = ModelInfo::estimate_kv_cache_mb(m.param_count, 4096);
    m.context_length = 4096;
    m.name = std::move(name);
    m.path = std::move(path);
    return m;
}

struct Found {
    std::string stem;
    std::filesystem::path path;
    std::uint64_t size;
};

// The directory's ".gguf" entries in listing order, or the operating system's error.
std::expected<std::vector<Found>, std::error_code> list_gguf(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec);
    std::vector<Found> found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        const auto& path = it->path();
        const auto ext = path.extension().native();
        if (ext != ".gguf") continue;
        struct stat st {};
        // A link is not followed: its own size is what a scan reports.
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        found.push_back({core::utf8_lossy(path.stem().native()), path, static_cast<std::uint64_t>(st.st_size)});
    }
    if (ec) return std::unexpected(ec);
    return found;
}

}  // namespace

std::optional<std::size_t> shard_suffix_length(std::string_view stem) {
    constexpr std::size_t LENGTH = 1 + 5 + 4 + 5;  // "-00001-of-00003"
    if (stem.size() < LENGTH) return std::nullopt;
    const auto tail = stem.substr(stem.size() - LENGTH);
    if (tail[0] != '-' || !ascii_digits(tail.substr(1, 5)) || tail.substr(6, 4) != "-of-" || !ascii_digits(tail.substr(10, 5)))
        return std::nullopt;
    return LENGTH;
}

std::string ModelManager::extract_param_count(std::string_view name) {
    const std::string lower = core::utf8::ascii_lower(name);
    std::string_view rest = lower;
    for (;;) {
        const auto cut = rest.find_first_of("-_");
        const auto part = rest.substr(0, cut);
        if (part.size() > 1 && part.back() == 'b') {
            auto number = part.substr(0, part.size() - 1);
            if (!number.empty() && number.front() == '+') number.remove_prefix(1);
            double v = 0;
            const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
            if (!number.empty() && ec == std::errc() && end == number.data() + number.size())
                return core::utf8::ascii_upper(part);
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return "unknown";
}

std::string ModelManager::extract_architecture(std::string_view name) {
    const std::string lower = core::utf8::ascii_lower(name);
    constexpr std::array<std::pair<std::string_view, std::string_view>, 7> FAMILIES = {{{"llama", "llama"},
                                                                                       {"qwen", "qwen2"},
                                                                                       {"gemma", "gemma"},
                                                                                       {"phi", "phi"},
                                                                                       {"mistral", "mistral"},
                                                                                       {"deepseek", "deepseek"},
                                                                                       {"minimax", "minimax"}}};
    for (const auto& [needle, family] : FAMILIES)
        if (lower.find(needle) != std::string::npos) return std::string(family);
    return "unknown";
}

std::string ModelManager::extract_quantization(std::string_view name) {
    const std::string upper = core::utf8::ascii_upper(name);
    for (auto q : QUANTIZATIONS)
        if (upper.find(q) != std::string::npos) return std::string(q);
    return "unknown";
}

boost::asio::awaitable<InferenceResult<std::vector<ModelInfo>>> ModelManager::scan() {
    const auto dir = models_dir_;
    auto work = [dir]() -> InferenceResult<std::optional<std::vector<Found>>> {
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec) || ec) {
            std::error_code create;
            std::filesystem::create_directories(dir, create);
            if (create) return std::unexpected(InferenceError::io(create));
            return std::optional<std::vector<Found>>();
        }
        auto found = list_gguf(dir);
        if (!found) return std::unexpected(InferenceError::io(found.error()));
        return std::optional<std::vector<Found>>(std::move(*found));
    };
    auto listed = co_await core::on_blocking_pool(std::move(work));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (!*listed) co_return std::vector<ModelInfo>{};

    std::vector<ModelInfo> models;
    struct Group {
        std::filesystem::path path;
        std::uint64_t size = 0;
    };
    std::map<std::string, Group> groups;
    for (auto& f : **listed) {
        const auto suffix = shard_suffix_length(f.stem);
        if (!suffix) {
            models.push_back(describe(f.stem, lossy(f.path), f.size));
            continue;
        }
        auto [it, inserted] = groups.try_emplace(f.stem.substr(0, f.stem.size() - *suffix), Group{f.path, 0});
        it->second.size += f.size;
        if (f.path < it->second.path) it->second.path = f.path;
    }
    for (auto& [base, group] : groups) models.push_back(describe(base, lossy(group.path), group.size));
    {
        std::unique_lock lock(catalogue_mu_);
        catalogue_.clear();
        for (const auto& m : models) catalogue_.insert_or_assign(m.name, m);
    }
    log::emit(log::Level::Info, MODEL_MANAGER_TARGET, "Scanned models",
              {{"count", std::to_string(models.size())}, {"dir", lossy(models_dir_)}});
    co_return models;
}

boost::asio::awaitable<std::vector<ModelInfo>> ModelManager::list() {
    {
        std::shared_lock lock(catalogue_mu_);
        if (!catalogue_.empty()) {
            const auto loaded = loaded_name();
            std::vector<ModelInfo> out;
            out.reserve(catalogue_.size());
            for (const auto& [name, info] : catalogue_) {
                out.push_back(info);
                out.back().loaded = loaded && *loaded == name;
            }
            co_return out;
        }
    }
    auto scanned = co_await scan();
    co_return scanned ? std::move(*scanned) : std::vector<ModelInfo>{};
}

boost::asio::awaitable<InferenceResult<std::filesystem::path>> ModelManager::resolve_path(std::string name) {
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name.find("..") != std::string::npos)
        co_return std::unexpected(InferenceError::model_not_found(name));
    const auto dir = models_dir_;
    auto work = [dir, name]() -> std::optional<std::filesystem::path> {
        std::error_code ec;
        auto candidate = dir / (name + ".gguf");
        if (std::filesystem::exists(candidate, ec)) return candidate;
        candidate = dir / name;
        if (std::filesystem::exists(candidate, ec)) return candidate;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) return std::nullopt;
        const std::string prefix = name + "-";
        std::optional<std::filesystem::path> best;
        for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string file = core::utf8_lossy(it->path().filename().native());
            if (!file.starts_with(prefix) || !file.ends_with(".gguf")) continue;
            const auto stem = std::string_view(file).substr(0, file.size() - 5);
            const auto suffix = shard_suffix_length(stem);
            // The name's hyphen may be the suffix's own.
            if (!suffix) continue;
            if (!best || it->path() < *best) best = it->path();
        }
        return best;
    };
    auto found = co_await core::on_blocking_pool(std::move(work));
    if (!found) co_return std::unexpected(InferenceError::model_not_found(name));
    co_return std::move(*found);
}

void ModelManager::set_loaded(const std::string& name, std::uint32_t context_length) {
    {
        std::unique_lock lock(loaded_mu_);
        loaded_ = name;
    }
    std::unique_lock lock(catalogue_mu_);
    if (auto it = catalogue_.find(name); it != catalogue_.end()) {
        it->second.context_length = context_length;
        it->second.kv_cache_mb = ModelInfo::estimate_kv_cache_mb(it->second.param_count, context_length);
    }
}

void ModelManager::set_unloaded() {
    std::unique_lock lock(loaded_mu_);
    loaded_.reset();
}

std::optional<std::string> ModelManager::loaded_name() const {
    std::shared_lock lock(loaded_mu_);
    return loaded_;
}

}  // namespace vellomar::inference
