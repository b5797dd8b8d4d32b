#include "mcp/capabilities.hpp"

#include "core/utf8.hpp"
#include "mcp/decimal.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fmt/core.h>

namespace vellomar::mcp {

namespace {

bool visible_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

std::string build_capabilities_header_from(std::span<const Capability> table) {
    std::vector<const Capability*> rows;
    const Capability* memory = nullptr;
    for (const auto& c : table) {
        if (!c.enabled) continue;
        if (c.name == "memory" && !memory)
            memory = &c;
        else
            rows.push_back(&c);
    }
    std::ranges::sort(rows, {}, &Capability::name);
    if (memory) rows.insert(rows.begin(), memory);
    std::string out;
    for (auto* c : rows) {
        if (!out.empty()) out += ',';
        out += fmt::format("{}/{}", c->name, c->version);
    }
    return out;
}

std::vector<MissingCapability> validate_client_capabilities(std::optional<std::string_view> header) {
    if (!header || !visible_ascii(*header)) return {};
    std::vector<std::pair<std::string, std::uint32_t>> needs;
    std::string_view rest = *header;
    if (!rest.empty())
        for (;;) {
            auto comma = rest.find(',');
            auto piece = core::utf8::trim(rest.substr(0, comma));
            auto slash = piece.find('/');
            if (slash == std::string_view::npos) return {};
            auto name = core::utf8::trim(piece.substr(0, slash));
            auto version = parse_decimal<std::uint32_t>(core::utf8::trim(piece.substr(slash + 1)));
            if (name.empty() || !version) return {};
            needs.emplace_back(name, *version);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    std::vector<MissingCapability> missing;
    for (auto& [name, version] : needs) {
        auto row = std::ranges::find(SERVER_CAPABILITIES, name, &Capability::name);
        bool offered = row != std::end(SERVER_CAPABILITIES) && row->enabled;
        if (offered && row->version >= version) continue;
        missing.push_back({name, version, offered ? std::optional(row->version) : std::nullopt});
    }
    return missing;
}

std::string build_missing_capabilities_header(const std::vector<MissingCapability>& missing) {
    std::string out;
    for (const auto& m : missing) {
        if (!out.empty()) out += ',';
        out += fmt::format("{}/{}", m.name, m.required_version);
    }
    return out;
}

std::string capability_mismatch_body(const std::vector<MissingCapability>& missing) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : missing)
        list.push_back({{"capability", m.name},
                        {"required_version", m.required_version},
                        {"server_version", m.server_version ? nlohmann::json(*m.server_version) : nlohmann::json(nullptr)}});
    return net::dump({{"error", "capability_mismatch"},
                               {"message", "Required capabilities not available on this server"},
                               {"missing", std::move(list)}});
}

}  // namespace vellomar::mcp
