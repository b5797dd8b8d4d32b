#include "identity/providers/wiki_cache.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "core/text_map_codec.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <map>
#include <set>
#include <system_error>

namespace vellomar::identity::providers {

namespace {

constexpr std::string_view WIKI_CACHE_TARGET = "vellomar_identity::wiki_cache";

namespace fs = std::filesystem;

using PageResult = std::expected<ResolvedPerson, std::string>;

// The front matter as a value tree, so the person reads like any other record. Every scalar is
// the text it was written as (an unquoted 12345 stays "12345"); a null value is an absent key;
// keys that are not scalars are not ours and are passed over; a key given twice is refused.
std::expected<core::tree::Node, std::string> front_matter_tree(const YAML::Node& node, const core::record::KeyPath& at) {
    core::tree::Node out;
    switch (node.Type()) {
        case YAML::NodeType::Scalar:
            out.kind = core::tree::Node::Kind::String;
            out.text = node.Scalar();
            return out;
        case YAML::NodeType::Sequence: {
            out.kind = core::tree::Node::Kind::Array;
            std::size_t index = 0;
            for (const auto& item : node) {
                const core::record::KeyPath here{&at, {}, index++};
                if (item.IsNull()) return std::unexpected(fmt::format("invalid type: null, expected a value for key `{}`", here.render()));
                auto value = front_matter_tree(item, here);
                if (!value) return value;
                out.items.push_back(std::move(*value));
            }
            return out;
        }
        case YAML::NodeType::Map: {
            out.kind = core::tree::Node::Kind::Table;
            std::set<std::string, std::less<>> seen;
            for (const auto& entry : node) {
                if (!entry.first.IsScalar()) continue;
                const std::string& key = entry.first.Scalar();
                if (!seen.insert(key).second) {
                    if (at.parent == nullptr) return std::unexpected(fmt::format("duplicate field `{}`", key));
                    return std::unexpected(fmt::format("duplicate entry with key \"{}\" in `{}`", key, at.render()));
                }
                if (entry.second.IsNull()) continue;
                auto value = front_matter_tree(entry.second, core::record::KeyPath{&at, key});
                if (!value) return value;
                out.entries.push_back(core::tree::Entry{key, std::move(*value)});
            }
            return out;
        }
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined: break;
    }
    return out;  // nothing at all: an empty table
}

// The keys of a person page's front matter.
struct PersonPage {
    std::string person_id;
    std::string display_name;
    std::vector<std::string> roles;
    std::vector<std::string> project_ids;
    std::vector<std::string> emails;
    std::map<std::string, std::string> channel_handles;
};

}  // namespace
}  // namespace vellomar::identity::providers

namespace vellomar::core::record {

template <>
struct Schema<identity::providers::PersonPage> {
    using S = identity::providers::PersonPage;
    static constexpr std::string_view name = "PersonPage";
    static constexpr FieldInfo fields[] = {
        req<&S::person_id>("person_id"),
        req<&S::display_name>("display_name"),
        opt<&S::roles>("roles"),
        opt<&S::project_ids>("project_ids"),
        opt<&S::emails>("emails"),
        opt<TextMapCodec, &S::channel_handles>("channel_handles"),
    };
};

}  // namespace vellomar::core::record

namespace vellomar::identity::providers {

namespace {

// The front matter's keys into a person; the reason names the first fault.
PageResult read_front_matter(const YAML::Node& doc) {
    auto tree = front_matter_tree(doc, core::record::KeyPath{});
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto page = core::record::read<PersonPage>(*tree);
    if (!page) return std::unexpected(std::move(page.error()));
    ResolvedPerson p;
    p.person_id = std::move(page->person_id);
    p.display_name = std::move(page->display_name);
    p.roles = std::move(page->roles);
    p.project_ids = std::move(page->project_ids);
    p.emails = std::move(page->emails);
    p.channel_handles = std::move(page->channel_handles);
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
