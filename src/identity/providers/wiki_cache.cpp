#include "identity/providers/wiki_cache.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <set>
#include <system_error>

namespace vellomar::identity::providers {

namespace {

constexpr std::string_view WIKI_CACHE_TARGET = "vellomar_identity::wiki_cache";

namespace fs = std::filesystem;

using PageResult = std::expected<ResolvedPerson, std::string>;

std::string_view yaml_type_name(const YAML::Node& node) {
    switch (node.Type()) {
    case YAML::NodeType::Null: return "null";
    case YAML::NodeType::Scalar: return "a string";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a map";
    case YAML::NodeType::Undefined: break;
    }
    return "nothing";
}

// Any scalar is taken as the text it was written as, so an unquoted 12345 stays "12345".
std::expected<std::string, std::string> read_text(const YAML::Node& node, std::string_view key) {
    if (!node.IsScalar()) return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", yaml_type_name(node), key));
    return node.Scalar();
}

std::expected<std::vector<std::string>, std::string> read_list(const YAML::Node& node, std::string_view key) {
    if (!node.IsSequence()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence for `{}`", yaml_type_name(node), key));
    }
    std::vector<std::string> out;
    for (const auto& item : node) {
        auto text = read_text(item, key);
        if (!text) return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

std::expected<std::map<std::string, std::string>, std::string> read_handles(const YAML::Node& node) {
    if (!node.IsMap()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a map for `channel_handles`", yaml_type_name(node)));
    }
    std::map<std::string, std::string> out;
    for (const auto& entry : node) {
        auto key = read_text(entry.first, "channel_handles");
        if (!key) return std::unexpected(std::move(key.error()));
        auto value = read_text(entry.second, "channel_handles");
        if (!value) return std::unexpected(std::move(value.error()));
        if (!out.emplace(*key, std::move(*value)).second) {
            return std::unexpected(fmt::format("duplicate entry with key \"{}\" in `channel_handles`", *key));
        }
    }
    return out;
}

// The front matter's keys into a person; the reason names the first fault.
PageResult read_front_matter(const YAML::Node& doc) {
    if (!doc.IsMap()) return std::unexpected(fmt::format("invalid type: {}, expected a map", yaml_type_name(doc)));
    ResolvedPerson p;
    bool have_id = false, have_name = false;
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : doc) {
        if (!entry.first.IsScalar()) continue;  // not one of our keys
        const std::string& key = entry.first.Scalar();
        if (!seen.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
        std::expected<void, std::string> ok;
        auto take = [&](auto result, auto& into) {
            if (!result) ok = std::unexpected(std::move(result.error()));
            else into = std::move(*result);
        };
        if (key == "person_id") take(read_text(entry.second, key), p.person_id), have_id = true;
        else if (key == "display_name") take(read_text(entry.second, key), p.display_name), have_name = true;
        else if (key == "roles") take(read_list(entry.second, key), p.roles);
        else if (key == "project_ids") take(read_list(entry.second, key), p.project_ids);
        else if (key == "emails") take(read_list(entry.second, key), p.emails);
        else if (key == "channel_handles") take(read_handles(entry.second), p.channel_handles);
        if (!ok) return std::unexpected(std::move(ok.error()));
    }
    if (!have_id) return std::unexpected("missing field `person_id`");
    if (!have_name) return std::unexpected("missing field `display_name`");
    return p;
}

// The YAML between an opening "---" line and the next line that starts with "---".
std::optional<std::string_view> front_matter(std::string_view text) {
    text = core::utf8::trim_start(text);
    if (text.starts_with("---\n")) text.remove_prefix(4);
    else if (text.starts_with("---\r\n")) text.remove_prefix(5);
    else return std::nullopt;
    auto end = text.find("\n---");
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(0, end);
}

std::string modified_at(const fs::path& path) {
    std::error_code ec;
    auto written = fs::last_write_time(path, ec);
    auto when = ec ? core::now_utc()
                   : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(written));
    return core::to_rfc3339(when, core::SecondsFormat::AutoSi, true);
}

PageResult read_page(const fs::path& path) {
    auto bytes = core::read_bytes(path);
    if (!bytes) return std::unexpected(fmt::format("read: {}", bytes.error().message()));
    if (!core::is_valid_utf8(*bytes)) return std::unexpected("read: stream did not contain valid UTF-8");
    auto yaml = front_matter(*bytes);
    if (!yaml) return std::unexpected("missing YAML frontmatter");
    PageResult person;
    try {
        person = read_front_matter(YAML::Load(std::string(*yaml)));
    } catch (const YAML::Exception& e) {
        person = std::unexpected(std::string(e.what()));
    }
    if (!person) return std::unexpected(fmt::format("malformed YAML frontmatter: {}", person.error()));
    if (person->person_id.empty()) return std::unexpected("missing required field: person_id");
    if (person->display_name.empty()) return std::unexpected("missing required field: display_name");
    person->source = "wiki-cache";
    person->fetched_at = modified_at(path);
    return person;
}

}  // namespace

WikiCacheIdentityProvider WikiCacheIdentityProvider::for_home(const std::filesystem::path& home) {
    return WikiCacheIdentityProvider(home / "shared" / "wiki");
}

std::vector<ResolvedPerson> WikiCacheIdentityProvider::iter_people() const {
    auto dir = root_ / "identity" / "people";
    std::vector<ResolvedPerson> people;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) {
            log::warn(WIKI_CACHE_TARGET, "identity wiki cache: cannot read \"{}\": {}", dir.string(), ec.message());
        }
        return people;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (path.extension() != ".md") continue;
        auto person = read_page(path);
        if (!person) {
            log::warn(WIKI_CACHE_TARGET, "identity wiki cache: skipping \"{}\": {}", path.string(), person.error());
            continue;
        }
        people.push_back(std::move(*person));
    }
    return people;
}

ResolveResult WikiCacheIdentityProvider::resolve_by_channel(ChannelKind channel, std::string_view external_id) const {
    if (external_id.empty()) return std::nullopt;
    auto wire = channel.as_wire();
    for (auto& person : iter_people()) {
        auto handle = person.channel_handles.find(std::string(wire));
        if (handle != person.channel_handles.end() && handle->second == external_id) return std::move(person);
    }
    return std::nullopt;
}

}  // namespace vellomar::identity::providers
