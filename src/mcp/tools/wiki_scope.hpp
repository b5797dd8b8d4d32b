// The shared wiki's namespace policy: <home>/shared/wiki/.scope.toml names top-level directories
// that only an internal sync or the operator may write. Read anew on every call of the shared
// wiki tools. A file that exists but cannot be read or does not hold a valid policy makes every
// namespace operator-only until it is fixed, so a typo never opens a protected namespace.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::mcp::tools {

enum class NamespaceModeKind { AgentWritable, ReadOnly, OperatorOnly };

struct NamespaceMode {
    NamespaceModeKind kind = NamespaceModeKind::AgentWritable;
    std::string synced_from;  // ReadOnly only
};

// "agent_writable" / "read_only" / "operator_only".
std::string_view mode_text(NamespaceModeKind kind);

struct WriterCapability {
    enum class Kind { Agent, Internal, Operator };
    Kind kind = Kind::Agent;
    std::string name;  // the agent id, or the capability name

    static WriterCapability agent(std::string_view id) { return {Kind::Agent, std::string(id)}; }
    static WriterCapability internal(std::string_view name) { return {Kind::Internal, std::string(name)}; }
    static WriterCapability operator_cli() { return {Kind::Operator, {}}; }
    // "agent:{}", "internal:{}", "operator".
    std::string label() const;
};

struct ScopeDeny {
    std::string ns;
    std::string mode;
    std::string reason;
    // "namespace '{}' is {} — {}".
    std::string to_string() const;
};

struct NamespaceSnapshot {
    std::string ns;
    std::string mode;
    std::optional<std::string> synced_from;
};

inline constexpr std::string_view SCOPE_FILE_BROKEN_REASON = "scope policy file is unreadable or malformed";

std::filesystem::path scope_file_path(const std::filesystem::path& home);
// The first segment of a page path when the path has a "/" after a non-empty first segment;
// otherwise the empty namespace (pages in the wiki root).
std::string_view top_level_namespace(std::string_view page_path);

class WikiScopePolicy {
public:
    static WikiScopePolicy load_for(const std::filesystem::path& home);
    // Never fails: a missing file is no policy; an unreadable or malformed one fails closed.
    static WikiScopePolicy load_from(const std::filesystem::path& path);

    std::expected<void, ScopeDeny> check_write(std::string_view page_path, const WriterCapability& writer) const;
    std::vector<NamespaceSnapshot> snapshot() const;

    // Present only when the file was read and accepted.
    const std::optional<std::filesystem::path>& path() const { return path_; }
    // The file exists but could not be used: every namespace is operator-only.
    bool failed_closed() const { return failed_closed_; }

private:
    std::optional<std::filesystem::path> path_;
    std::map<std::string, NamespaceMode> table_;
    bool failed_closed_ = false;
};

}  // namespace vellomar::mcp::tools
