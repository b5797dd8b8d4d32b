#include "core/config_file.hpp"

#include "core/fs.hpp"
#include "core/toml.hpp"

#include <charconv>
#include <string.h>

namespace vellomar::core {

tree::Node read_config_file(const std::filesystem::path& home) {
    tree::Node config;  // an empty table
    auto text = read_file(home / "config.toml");
    if (!text) return config;
    if (auto parsed = toml::parse(*text); parsed && parsed->kind == tree::Node::Kind::Table) config = std::move(*parsed);
    ::explicit_bzero(text->data(), text->size());
    return config;
}

const tree::Node* config_setting(const tree::Node& config, std::string_view table, std::string_view key) {
    if (config.kind != tree::Node::Kind::Table) return nullptr;
    for (const auto& t : config.entries) {
        if (t.key != table) continue;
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

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint16_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace vellomar::core
