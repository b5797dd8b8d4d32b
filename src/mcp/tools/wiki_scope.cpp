/*
 * Decides who may write to which top-level folder of the shared wiki, from a TOML policy file
 * under the home directory. Loading reads the file, checks its encoding, parses it into a table of
 * namespace modes and keeps that table in the policy object. A write check then cuts the namespace
 * from the page path and looks it up there. An absent file leaves every namespace open, while a
 * file that exists but cannot be used sets a flag that refuses everyone but the operator.
 */
#include "mcp/tools/wiki_scope.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

namespace vellomar::mcp::tools {

namespace {

namespace fs = std::filesystem;
using core::tree::Node;

constexpr std::string_view WIKI_SCOPE_TARGET = "vellomar_mcp::wiki_scope";

std::string_view kind_name(Node::Kind kind) {
    switch (kind) {
    case Node::Kind::String: return "a string";
    case Node::Kind::Integer: return "an integer";
    case Node::Kind::Float: return "a float";
    case Node::Kind::Boolean: return "a boolean";
    case Node::Kind::DateTime: return "a date-time";
    case Node::Kind::Array: return "an array";
    case Node::Kind::Table: return "a table";
    }
    return "a value";
}

// The position comes from the offending node itself, so the message points at the bad value and
// not at the start of its entry.
std::string wrong_type(std::string_view ns, std::string_view key, const Node& value) {
    return fmt::format("namespaces.{}.{}: invalid type: {}, expected a string at line {} column {}", ns, key, kind_name(value.kind),
                       value.line, value.column);
}

// An entry whose shape has been checked but whose mode text has not. `synced_from` stays optional
// because only the read_only mode demands it.
struct RawEntry {
    std::string mode;
    std::optional<std::string> synced_from;
};

// One namespace entry: a table with `mode` and optional `synced_from`, or [mode] / [mode, synced_from].
std::expected<RawEntry, std::string> read_entry(std::string_view ns, const Node& value) {
    RawEntry raw;
    if (value.kind == Node::Kind::Table) {
        bool has_mode = false;
        for (const auto& e : value.entries) {
            // Other keys are skipped before the type check, so an extra key of any type does not
            // reject the file.
            if (e.key != "mode" && e.key != "synced_from") continue;
            if (e.value.kind != Node::Kind::String) return std::unexpected(wrong_type(ns, e.key, e.value));
            if (e.key == "mode") {
                raw.mode = e.value.text;
                has_mode = true;
            } else {
                raw.synced_from = e.value.text;
            }
        }
        if (!has_mode) return std::unexpected(fmt::format("namespaces.{}: missing field `mode`", ns));
        return raw;
    }
    if (value.kind == Node::Kind::Array) {
        // Checked first because `items[0]` is read below. For example, ["read_only", "sync"] gives
        // mode "read_only" and synced_from "sync", while ["operator_only"] leaves synced_from
        // unset.
        if (value.items.empty() || value.items.size() > 2)
            return std::unexpected(fmt::format("namespaces.{}: invalid length {}, expected 1 or 2 strings", ns, value.items.size()));
        for (const auto& item : value.items)
            if (item.kind != Node::Kind::String) return std::unexpected(wrong_type(ns, "mode", item));
        raw.mode = value.items[0].text;
        if (value.items.size() == 2) raw.synced_from = value.items[1].text;
        return raw;
    }
    return std::unexpected(fmt::format("namespaces.{}: invalid type: {}, expected a table or an array", ns, kind_name(value.kind)));
}

// All or nothing: one bad entry returns an error instead of a partial table, so the loader never
// applies half a policy.
std::expected<std::map<std::string, NamespaceMode>, std::string> parse_scope_file(std::string_view text) {
    auto doc = core::toml::parse(text);
    if (!doc) return std::unexpected(doc.error().to_string());
    std::map<std::string, NamespaceMode> table;
    const Node* namespaces = nullptr;
    for (const auto& e : doc->entries)
        if (e.key == "namespaces") namespaces = &e.value;
    // A file without a `namespaces` key is valid and gives an empty table, which restricts
    // nothing.
    if (!namespaces) return table;
    if (namespaces->kind != Node::Kind::Table)
        return std::unexpected(fmt::format("namespaces: invalid type: {}, expected a table", kind_name(namespaces->kind)));
    // Two passes: the shape of every entry is checked before any mode is interpreted, so a wrong
    // type anywhere is reported ahead of an unknown mode. The second pass runs in name order, not
    // file order.
    std::map<std::string, RawEntry> raw;
    for (const auto& e : namespaces->entries) {
        auto entry = read_entry(e.key, e.value);
        if (!entry) return std::unexpected(std::move(entry.error()));
        raw.insert_or_assign(e.key, std::move(*entry));
    }
    for (auto& [ns, entry] : raw) {
        if (entry.mode == "agent_writable") {
            table.emplace(ns, NamespaceMode{NamespaceModeKind::AgentWritable, {}});
        } else if (entry.mode == "operator_only") {
            table.emplace(ns, NamespaceMode{NamespaceModeKind::OperatorOnly, {}});
        } else if (entry.mode == "read_only") {
            // The name must not be empty because check_write compares it with the writer's name;
            // an empty one would match an internal writer that has no name.
            if (!entry.synced_from || entry.synced_from->empty())
                return std::unexpected(fmt::format("namespace '{}' has mode = \"read_only\" but no `synced_from`", ns));
            table.emplace(ns, NamespaceMode{NamespaceModeKind::ReadOnly, std::move(*entry.synced_from)});
        } else {
            return std::unexpected(fmt::format("namespace '{}' has unknown mode '{}' (expected 'agent_writable' / 'read_only' / 'operator_only')",
                                               ns, entry.mode));
        }
    }
    return table;
}

}  // namespace

// Gives the same spellings that the policy file accepts, so the text of a snapshot can be matched
// to the file.
std::string_view mode_text(NamespaceModeKind kind) {
    switch (kind) {
    case NamespaceModeKind::ReadOnly: return "read_only";
    case NamespaceModeKind::OperatorOnly: return "operator_only";
    case NamespaceModeKind::AgentWritable: break;
    }
    return "agent_writable";
}

std::string WriterCapability::label() const {
    switch (kind) {
    case Kind::Agent: return fmt::format("agent:{}", name);
    case Kind::Internal: return fmt::format("internal:{}", name);
    case Kind::Operator: break;
    }
    return "operator";
}

std::string ScopeDeny::to_string() const { return fmt::format("namespace '{}' is {} — {}", ns, mode, reason); }

fs::path scope_file_path(const fs::path& home) { return home / "shared" / "wiki" / ".scope.toml"; }

// "ops/runbook.md" and "ops/a/b.md" both give "ops"; "index.md" and "/x.md" give an empty name.
// The result is a view into `page_path` and is valid only as long as that text.
std::string_view top_level_namespace(std::string_view page_path) {
    const auto slash = page_path.find('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return page_path.substr(0, slash);
}

WikiScopePolicy WikiScopePolicy::load_for(const fs::path& home) { return load_from(scope_file_path(home)); }

WikiScopePolicy WikiScopePolicy::load_from(const fs::path& path) {
    WikiScopePolicy policy;
    auto text = core::read_bytes(path, core::AGENT_FILE_READ_LIMIT);
    if (!text) {
        // Only a file that does not exist counts as "no policy". Any other read error, such as
        // denied permission, falls through to the closed state, so an existing policy is not
        // silently dropped.
        if (text.error().kind == core::ReadError::Kind::System && text.error().code == std::errc::no_such_file_or_directory) return policy;
        log::warn(WIKI_SCOPE_TARGET, "Failed to read wiki scope policy at {}: {} (every namespace is operator-only until it is fixed)",
                  path.string(), text.error().message());
        policy.failed_closed_ = true;
        return policy;
    }
    if (!core::is_valid_utf8(*text)) {
        log::warn(WIKI_SCOPE_TARGET, "Failed to read wiki scope policy at {}: {} (every namespace is operator-only until it is fixed)",
                  path.string(), "stream did not contain valid UTF-8");
        policy.failed_closed_ = true;
        return policy;
    }
    auto table = parse_scope_file(*text);
    if (!table) {
        log::warn(WIKI_SCOPE_TARGET, "Skipping malformed wiki scope policy at {}: {} (every namespace is operator-only until it is fixed)",
                  path.string(), table.error());
        policy.failed_closed_ = true;
        return policy;
    }
    // Set only after a successful parse, so the path stays at its default when the file was absent
    // or rejected.
    policy.path_ = path;
    policy.table_ = std::move(*table);
    return policy;
}

std::expected<void, ScopeDeny> WikiScopePolicy::check_write(std::string_view page_path, const WriterCapability& writer) const {
    const std::string ns(top_level_namespace(page_path));
    const bool is_operator = writer.kind == WriterCapability::Kind::Operator;
    // Must come before the lookup: a failed load leaves `table_` empty, and the lookup below would
    // then let every writer through.
    if (failed_closed_) {
        if (is_operator) return {};
        return std::unexpected(ScopeDeny{ns, "operator_only", std::string(SCOPE_FILE_BROKEN_REASON)});
    }
    const auto it = table_.find(ns);
    // A namespace the file does not list is open to every writer. Pages without a folder are
    // looked up under the empty name.
    if (it == table_.end()) return {};
    const auto& mode = it->second;
    switch (mode.kind) {
    case NamespaceModeKind::AgentWritable: return {};
    case NamespaceModeKind::ReadOnly:
        // With synced_from "sync", the internal writer "sync" and the operator pass. An agent
        // named "sync" is refused, because the kind must match as well as the name.
        if (is_operator || (writer.kind == WriterCapability::Kind::Internal && writer.name == mode.synced_from)) return {};
        return std::unexpected(ScopeDeny{
            ns, "read_only", fmt::format("writes restricted to internal capability '{}'; caller is {}", mode.synced_from, writer.label())});
    case NamespaceModeKind::OperatorOnly:
        if (is_operator) return {};
        return std::unexpected(ScopeDeny{ns, "operator_only", "this namespace is only writable from the operator CLI"});
    }
    return {};
}

// Copies the table into rows, filling `synced_from` only for read_only namespaces. The result is
// empty after a failed load just as it is without a file, so an empty list alone does not mean
// that writes are open.
std::vector<NamespaceSnapshot> WikiScopePolicy::snapshot() const {
    std::vector<NamespaceSnapshot> out;
    for (const auto& [ns, mode] : table_) {
        NamespaceSnapshot row{ns, std::string(mode_text(mode.kind)), std::nullopt};
        if (mode.kind == NamespaceModeKind::ReadOnly) row.synced_from = mode.synced_from;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace vellomar::mcp::tools
