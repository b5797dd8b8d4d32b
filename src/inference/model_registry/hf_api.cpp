/*
 * Answers a search from the one-entry disk cache or from a single hub request. The query is first
 * normalized, and that form serves as both the cache key and the search text. A response body
 * passes through parse_hf_models, which uses the schemas declared here, then convert_hf_models,
 * which picks one file per model. Results are cached before filter_and_sort runs, so both paths
 * end in the same filtering for the caller's memory limit. The schemas must stand between the
 * declarations of the cache functions and their definitions, which is why the namespaces close and
 * reopen.
 */
#include "inference/model_registry/hf_api.hpp"

#include "core/fs.hpp"
#include "core/json_tree.hpp"
#include "core/log.hpp"
#include "inference/model_registry/curated.hpp"
#include "inference/model_registry/downloader.hpp"
#include "inference/model_registry/entry_json.hpp"
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

namespace vellomar::inference::model_registry {

namespace {

constexpr std::string_view HF_API_TARGET = "vellomar_inference::model_registry::hf_api";
constexpr std::size_t MAX_QUERY_CHARS = 200;
constexpr std::size_t CACHE_READ_LIMIT = 16 * 1024 * 1024;

// Just one search is kept: a search with another query that finds something overwrites it. `query`
// holds the effective_query form, so "llama" and "llama gguf" share an entry.
struct SearchCache {
    std::uint64_t timestamp = 0;
    std::string query;
    std::vector<RegistryEntry> results;
};

// ASCII only and independent of the locale; bytes of multi-byte characters pass through unchanged.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Removes each occurrence and puts nothing in its place. The search restarts from the beginning
// after an erase, so a match formed by the joined ends goes too. `what` must not be empty: an
// empty text is found at 0 forever.
void replace_all(std::string& s, std::string_view what) {
    for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

bool plain_file_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The rule of a model file name, with the suffix in lower case as the hub writes it.
bool usable_file(std::string_view name) {
    // The character check already refuses slashes, but it allows dots, so ".." and a leading dot
    // need their own tests. A file in a subfolder fails on its slash.
    return name.size() > 4 && name.ends_with(".gguf") && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos && !name.starts_with('.') &&
           std::ranges::all_of(name, plain_file_char);
}

// Best choice first: convert_hf_models tries these in order, so moving one changes which file is
// offered.
constexpr std::array<std::string_view, 5> PREFERRED = {"Q4_K_M", "Q4_K_S", "Q5_K_M", "Q4_0", "Q8_0"};
// The first label found in the upper-cased file name wins, so "model-q4_0_4_4.gguf" is labelled
// "Q4_0".
constexpr std::array<std::string_view, 21> QUANTIZATIONS = {
    "Q4_K_M", "Q4_K_S", "Q4_K_L", "Q4_0", "Q4_1", "Q5_K_M", "Q5_K_S", "Q5_0", "Q5_1",   "Q3_K_M",  "Q3_K_S",
    "Q3_K_L", "Q6_K",   "Q8_0",   "Q2_K", "F16",  "F32",    "IQ4_XS", "IQ4_NL", "IQ3_XS", "IQ3_XXS",
};
constexpr std::array<std::string_view, 8> LANGUAGES = {"en", "zh", "ja", "ko", "de", "fr", "es", "multilingual"};

// The number must use up the whole text: "7" and "1.5" pass, while "8x7" fails because parsing
// stops at the "x".
bool is_decimal(std::string_view s) {
    if (s.empty()) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
}

// Takes the first piece between "-" or "_" that is a number followed by "b". "Llama-3-8B" splits
// into "llama", "3" and "8b" and gives "8B"; "Mixtral-8x7B" has no such piece and gives "?B".
std::string params_of(std::string_view display_name) {
    const auto name = lower(display_name);
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find_first_of("-_", start);
        if (end == std::string::npos) end = name.size();
        const std::string_view piece(name.data() + start, end - start);
        if (!piece.empty() && piece.back() == 'b' && is_decimal(piece.substr(0, piece.size() - 1))) return upper(piece);
        start = end + 1;
    }
    return "?B";
}

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Declared ahead of the schemas and defined after them: the Schema<SearchCache> specialization
// must be seen before record::read<SearchCache> is instantiated.
std::optional<SearchCache> read_cache(const std::filesystem::path& path);
void write_cache(const std::filesystem::path& home, std::uint64_t timestamp, const std::string& query,
                 const std::vector<RegistryEntry>& results);

void info(std::string_view message, const std::string& query, std::size_t count) {
    log::emit(log::Level::Info, HF_API_TARGET, message, {{"query", query}, {"count", std::to_string(count)}});
}

}  // namespace

}  // namespace vellomar::inference::model_registry

namespace vellomar::core::record {

template <>
struct Schema<inference::model_registry::HfSibling> {
    using S = inference::model_registry::HfSibling;
    static constexpr std::string_view name = "struct HfSibling";
    // A sibling without a size keeps 0, which later gives a memory need of 0.
    static constexpr FieldInfo fields[] = {req<&S::rfilename>("rfilename"), opt<&S::size>("size")};
};

template <>
struct Schema<inference::model_registry::HfModel> {
    using S = inference::model_registry::HfModel;
    static constexpr std::string_view name = "struct HfModel";
    // A model listed without siblings still parses, with an empty list, and convert_hf_models then
    // skips it.
    static constexpr FieldInfo fields[] = {req<&S::model_id>("modelId"), opt<&S::downloads>("downloads"),
                                           opt<&S::tags>("tags"), opt<&S::siblings>("siblings")};
};

template <>
struct Schema<inference::model_registry::SearchCache> {
    using S = inference::model_registry::SearchCache;
    static constexpr std::string_view name = "struct SearchCache";
    static constexpr FieldInfo fields[] = {req<&S::timestamp>("timestamp"), req<&S::query>("query"), req<&S::results>("results")};
};

}  // namespace vellomar::core::record

namespace vellomar::inference::model_registry {

namespace {

// A file that can't be read, parsed or matched to the schema gives nullopt, which the search
// treats like no cache and goes to the hub.
std::optional<SearchCache> read_cache(const std::filesystem::path& path) {
    auto text = core::read_bytes(path, CACHE_READ_LIMIT);
    if (!text) return std::nullopt;
    auto tree = core::json_tree::parse(*text);
    if (!tree || tree->kind != core::tree::Node::Kind::Table) return std::nullopt;
    auto cache = core::record::read<SearchCache>(*tree);
    if (!cache) return std::nullopt;
    return std::move(*cache);
}

void write_cache(const std::filesystem::path& home, std::uint64_t timestamp, const std::string& query,
                 const std::vector<RegistryEntry>& results) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["timestamp"] = timestamp;
    doc["query"] = query;
    // `list` refers to a value inside `doc`, whose ordered object stores its members in a vector.
    // Adding another key to `doc` after this line could move them and leave the reference
    // dangling, so new keys belong above it.
    auto& list = doc["results"] = nlohmann::ordered_json::array();
    for (const auto& e : results) write_entry(list.emplace_back(), e);
    const auto dir = home / "cache";
    if (!core::create_dirs(dir)) return;
    // Whole or not at all: a reader never meets half a file.
    (void)core::atomic_write(search_cache_path(home), doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                             {.mode = 0644, .fsync = false});
}

}  // namespace

std::filesystem::path search_cache_path(const std::filesystem::path& home) { return home / "cache" / "hf-search-cache.json"; }

std::string effective_query(std::string_view query) {
    std::size_t chars = 0, end = 0;
    for (; end < query.size(); ++end) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted. The loop stops
        // at the byte that starts character 201, so the cut never splits a character.
        if ((static_cast<unsigned char>(query[end]) & 0xC0) == 0x80) continue;
        if (chars == MAX_QUERY_CHARS) break;
        ++chars;
    }
    std::string cut(query.substr(0, end));
    // Tested on the cut text: a "gguf" beyond the limit doesn't count and the suffix is added, so
    // the result can reach 205 characters. An empty query becomes " gguf".
    if (lower(cut).find("gguf") == std::string::npos) return fmt::format("{} gguf", cut);
    return cut;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned, so bytes from 0x80 up format as two hex digits rather than as a negative number: a
    // space gives "%20" and "é" gives "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::expected<std::vector<HfModel>, std::string> parse_hf_models(std::string_view body) {
    auto tree = core::json_tree::parse(body);
    if (!tree) return std::unexpected(tree.error().to_string());
    if (tree->kind != core::tree::Node::Kind::Array)
        return std::unexpected(std::string("invalid type: the response is not an array of models"));
    std::vector<HfModel> out;
    // A set `f` holds the failure text, not a result. One reported failure rejects the whole
    // response, even if some models were already read into `out`.
    if (auto f = core::record::RecordListCodec<HfModel>::read(*tree, out, core::record::KeyPath{})) return std::unexpected(*f);
    return out;
}

std::vector<RegistryEntry> convert_hf_models(const std::vector<HfModel>& models) {
    std::vector<RegistryEntry> out;
    for (const auto& m : models) {
        // The id reaches addresses later (a download of a listed model): it must be owner/name.
        if (!validate_repo(m.model_id)) continue;
        std::vector<const HfSibling*> usable;
        for (const auto& s : m.siblings)
            if (usable_file(s.rfilename)) usable.push_back(&s);
        if (usable.empty()) continue;
        const HfSibling* chosen = nullptr;
        // Markers are the outer loop, so preference beats the hub's file order: with a Q8_0 file
        // listed before a Q4_K_M one, the Q4_K_M file is chosen. When no marker matches, the first
        // usable file is taken.
        for (auto marker : PREFERRED) {
            for (const auto* s : usable)
                if (upper(s->rfilename).find(marker) != std::string::npos) {
                    chosen = s;
                    break;
                }
            if (chosen) break;
        }
        if (!chosen) chosen = usable.front();

        const auto slash = m.model_id.rfind('/');
        std::string display = slash == std::string::npos ? m.model_id : m.model_id.substr(slash + 1);
        // Done before params_of sees the name, and only for these two spellings; another mix of
        // case stays in the display name.
        replace_all(display, "-GGUF");
        replace_all(display, "-gguf");
        const auto file_upper = upper(chosen->rfilename);
        std::string quantization = "unknown";
        for (auto label : QUANTIZATIONS)
            if (file_upper.find(label) != std::string::npos) {
                quantization = std::string(label);
                break;
            }

        RegistryEntry e;
        e.params = params_of(display);
        for (const auto& tag : m.tags)
            if (std::ranges::find(LANGUAGES, tag) != LANGUAGES.end()) e.languages.push_back(tag);
        // Language tags are matched exactly, in lower case; a model with none of them is listed as
        // English.
        if (e.languages.empty()) e.languages = {"en"};
        for (const auto& tag : m.tags)
            if (!tag.starts_with("license:")) e.tags.push_back(tag);
        e.name = display;
        e.repo = m.model_id;
        e.filename = chosen->rfilename;
        e.size_bytes = chosen->size;
        e.quantization = std::move(quantization);
        // One and a half times the file size in whole MiB: 4,294,967,296 bytes give 4096, then
        // 6144. Dividing first drops the part below one MiB, so a smaller or unknown size gives 0
        // and passes any memory limit.
        e.min_ram_mb = e.size_bytes / 1'048'576 * 15 / 10;
        e.description = fmt::format("{} ({})", display, e.params);
        e.tier = is_trusted(m.model_id) ? ModelTier::Recommended : ModelTier::Community;
        e.downloads = m.downloads;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<RegistryEntry> filter_and_sort(std::vector<RegistryEntry> entries, std::uint64_t max_ram_mb) {
    if (max_ram_mb > 0) std::erase_if(entries, [&](const RegistryEntry& e) { return e.min_ram_mb > max_ram_mb; });
    // Stable, so entries equal in tier and downloads keep the order they came in.
    std::ranges::stable_sort(entries, [](const RegistryEntry& a, const RegistryEntry& b) {
        if (a.tier != b.tier) return a.tier == ModelTier::Recommended;
        return a.downloads > b.downloads;
    });
    return entries;
}

// The query and path are taken by value because they must outlive the suspension at the request.
boost::asio::awaitable<std::vector<RegistryEntry>> search_models(std::string query, std::filesystem::path home,
                                                                 std::uint64_t max_ram_mb, SearchOptions options) {
    const auto search = effective_query(query);
    // Clamped to 0 or more so that the age subtraction below can't overflow and the timestamp
    // stored later isn't a huge unsigned number.
    const auto now = std::max<std::int64_t>(0, options.now ? options.now() : system_now());
    const auto cache_path = search_cache_path(home);
    if (auto cache = read_cache(cache_path); cache && cache->query == search) {
        // A timestamp above INT64_MAX is capped before the cast, which would otherwise turn it
        // negative and make the age wrong.
        const auto age = now - static_cast<std::int64_t>(std::min<std::uint64_t>(cache->timestamp, INT64_MAX));
        if (age <= SEARCH_CACHE_SECONDS) {
            info("Using cached HF search results", search, cache->results.size());
            co_return filter_and_sort(std::move(cache->results), max_ram_mb);
        }
    }

    const std::string base = options.hub_base ? *options.hub_base : hub_origin();
    net::ClientRequest req("GET", base + "/api/models?search=" + percent_encode(search) +
                                      "&filter=gguf&sort=downloads&direction=-1&limit=20");
    req.timeout = options.timeout;
    // Keeps connecting from being allowed more time than the whole request.
    req.connect_timeout = std::min(req.connect_timeout, options.timeout);
    if (auto token = hub_token()) req.headers.emplace_back("Authorization", "Bearer " + *token);
    const net::HttpClient client;
    std::vector<RegistryEntry> results;
    auto res = co_await client.request(std::move(req));
    // Each failure only logs and leaves `results` empty; control then goes on to the common ending
    // below.
    if (!res) {
        log::emit(log::Level::Warn, HF_API_TARGET, "HF API unreachable", {{"error", res.error().to_string()}});
    } else if (!res->ok()) {
        log::emit(log::Level::Warn, HF_API_TARGET, "HF API error", {{"status", std::to_string(res->status)}});
    } else if (auto models = parse_hf_models(res->body); !models) {
        log::emit(log::Level::Warn, HF_API_TARGET, "Failed to parse HF search response", {{"error", models.error()}});
    } else {
        results = convert_hf_models(*models);
    }
    // Stored unfiltered, so a later search with another memory limit can use the same cache. An
    // empty result isn't stored: the previous search stays on disk, and the same query asks the
    // hub again next time.
    if (!results.empty()) write_cache(home, static_cast<std::uint64_t>(now), search, results);
    info("HF search completed", search, results.size());
    co_return filter_and_sort(std::move(results), max_ram_mb);
}

}  // namespace vellomar::inference::model_registry
