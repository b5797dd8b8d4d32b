/*
 * Reads config.toml into a tree and looks settings up in it. load_config_file reports why there is
 * no table, while read_config_file drops that reason and goes on with an empty node. The typed
 * getters all go through the tree form of config_setting and check the node's kind, so a value of
 * the wrong type looks the same as a missing one.
 */
#include "core/config_file.hpp"
#include "core/lru_map.hpp"

#include "core/fs.hpp"
#include "core/toml.hpp"

#include <charconv>
#include <string.h>

namespace vellomar::core {

std::expected<tree::Node, ConfigFileError> load_config_file(const std::filesystem::path& home) {
    auto text = read_bytes(home / "config.toml");
    if (!text) {
        // Only "no such file" counts as Missing; a refused permission, for example, is Unreadable,
        // so a caller can tell an absent file from one it cannot read.
        const bool missing =
            text.error().kind == ReadError::Kind::System && text.error().code == std::errc::no_such_file_or_directory;
        return std::unexpected(
            ConfigFileError{missing ? ConfigFileError::Kind::Missing : ConfigFileError::Kind::Unreadable, text.error().message()});
    }
    auto parsed = toml::parse(*text);
    ::explicit_bzero(text->data(), text->size());
    // Checked after the wipe, so that text that fails to parse is wiped as well.
    if (!parsed) return std::unexpected(ConfigFileError{ConfigFileError::Kind::Invalid, parsed.error().detail()});
    if (parsed->kind != tree::Node::Kind::Table)
        return std::unexpected(ConfigFileError{ConfigFileError::Kind::Invalid, "the document is not a table"});
    return std::move(*parsed);
}

tree::Node read_config_file(const std::filesystem::path& home) { return load_config_file(home).value_or(tree::Node{}); }

const tree::Node* config_setting(const tree::Node& config, std::string_view table, std::string_view key) {
    if (config.kind != tree::Node::Kind::Table) return nullptr;
    for (const auto& t : config.entries) {
        if (t.key != table) continue;
        // The first entry with the table's name decides; the search does not go on to a later one.
        if (t.value.kind != tree::Node::Kind::Table) return nullptr;
        for (const auto& e : t.value.entries)
            if (e.key == key) return &e.value;
        return nullptr;
    }
    return nullptr;
}

std::optional<tree::Node> config_setting(const std::filesystem::path& home, std::string_view table,
                                         std::string_view key) {
    const auto config = read_config_file(home);
    // Returns a copy, because the pointer leads into the local tree, which is gone when this
    // function returns.
    if (const auto* value = config_setting(config, table, key)) return *value;
    return std::nullopt;
}

std::optional<std::string> config_text(const tree::Node& config, std::string_view table, std::string_view key) {
    const auto* v = config_setting(config, table, key);
    if (v == nullptr || v->kind != tree::Node::Kind::String) return std::nullopt;
    return v->text;
}

std::optional<bool> config_bool(const tree::Node& config, std::string_view table, std::string_view key) {
    const auto* v = config_setting(config, table, key);
    if (v == nullptr || v->kind != tree::Node::Kind::Boolean) return std::nullopt;
    return v->boolean;
}

std::optional<std::int64_t> config_integer(const tree::Node& config, std::string_view table, std::string_view key) {
    const auto* v = config_setting(config, table, key);
    if (v == nullptr || v->kind != tree::Node::Kind::Integer) return std::nullopt;
    return v->integer;
}

std::size_t max_chat_states(const tree::Node& config) {
    const auto bound = config_integer(config, "gateway", "max_chat_states");
    // Zero and negative numbers are refused before the cast, which would turn -1 into a huge size.
    return bound && *bound > 0 ? static_cast<std::size_t>(*bound) : DEFAULT_MAX_CHAT_STATES;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Only one plus is dropped: "+8080" gives 8080, while "++80" and "+-1" give none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint16_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "65536" fails with an out-of-range error, and "80a" stops at the "a", short of the end; both
    // give none.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace vellomar::core
