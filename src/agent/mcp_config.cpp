/*
 * Reads, changes and writes the .mcp.json of an agent. Text is parsed through core::json_tree and
 * the record schema into an McpConfig, and is written back whole through one serializer and an
 * atomic replace. Each change to an existing document runs as lock, read, modify, write, so that
 * no writer works from a stale copy. The start-up fix-up follows the same order for the own entry
 * but skips the write when nothing would differ, and can run over a whole directory of agents in
 * parallel.
 */
#include "agent/mcp_config.hpp"

#include "agent/mcp_schema.hpp"
#include "agent/text_io.hpp"
#include "core/blocking_work.hpp"
#include "core/claude_locate.hpp"
#include "core/fs.hpp"
#include "core/json_tree.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <nlohmann/json.hpp>

namespace vellomar::agent {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view MCP_CONFIG_TARGET = "vellomar_agent::mcp_config";

// Modelled keys: mcpServers at the top, command/args/env inside one server entry; the names of
// servers and of variables are free, and a repeated one keeps its last value.
bool strict_duplicate(const core::record::KeyPath& object, std::string_view key) {
    // The top object is the one without a parent.
    if (object.parent == nullptr) return key == "mcpServers";
    const auto* servers = object.parent;
    // The object is a server entry when its parent is mcpServers and that one's parent is the
    // root. The depth test matters for a server that is itself named mcpServers: its env object
    // also has a parent of that name, but two levels further down, so its variable names stay
    // free.
    return servers->parent != nullptr && servers->parent->parent == nullptr && servers->key == "mcpServers" &&
           agent::is_entry_key(key);
}

ordered_json def_json(const McpServerDef& def) {
    ordered_json entry = ordered_json::object();
    entry["command"] = def.command;
    entry["args"] = def.args;
    // Set before the loop so that a server without variables is written with {} and not without
    // the key.
    entry["env"] = ordered_json::object();
    for (const auto& [k, v] : def.env) entry["env"][k] = v;
    return entry;
}

fs::path config_path(const fs::path& agent_dir) { return agent_dir / MCP_CONFIG_FILE; }

// One writer of an agent's .mcp.json at a time: a process-wide mutex (flock does not exclude two
// descriptors of one process from each other's threads) and an exclusive flock on
// <agent dir>/.mcp.json.lock against other processes.
class McpFileLock {
public:
    static std::expected<McpFileLock, std::string> acquire(const fs::path& agent_dir) {
        static std::mutex writers;
        // The mutex is taken before the file lock and held until the object dies. If opening or
        // locking the file fails, it is released as this function returns.
        std::unique_lock held(writers);
        const auto path = agent_dir / ".mcp.json.lock";
        // O_CLOEXEC matters because a flock belongs to the open file description: a child that
        // inherited the descriptor could keep the lock after this process closed its own.
        // O_NOFOLLOW makes the open fail when the lock path is a symbolic link. The lock file is
        // left in place after use, so that later writers lock the same file.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected(fmt::format("Failed to lock MCP config: {}", std::error_code(errno, std::generic_category()).message()));
        if (auto ec = core::platform::flock_exclusive(fd)) {
            ::close(fd);
            return std::unexpected(fmt::format("Failed to lock MCP config: {}", ec.message()));
        }
        return McpFileLock(std::move(held), fd);
    }
    // Leaves -1 behind so that the moved-from object does not close the descriptor and drop the
    // file lock while the new owner still relies on it.
    McpFileLock(McpFileLock&& o) noexcept : held_(std::move(o.held_)), fd_(o.fd_) { o.fd_ = -1; }
    McpFileLock& operator=(McpFileLock&&) = delete;
    ~McpFileLock() {
        // Closing the descriptor gives up the flock. Members are destroyed after this body, so the
        // mutex opens last, when the file lock is already gone.
        if (fd_ >= 0) ::close(fd_);
    }

private:
    McpFileLock(std::unique_lock<std::mutex> held, int fd) : held_(std::move(held)), fd_(fd) {}
    std::unique_lock<std::mutex> held_;
    int fd_ = -1;
};

// Expects the caller to hold the McpFileLock. The text is complete before the file is touched, so
// a document that cannot be serialized leaves the old one as it was.
std::expected<void, std::string> replace_config(const fs::path& agent_dir, const McpConfig& config) {
    auto text = serialize_mcp_config(config);
    if (!text) return std::unexpected(text.error());
    auto written = write_mcp_json(config_path(agent_dir), *text);
    if (!written) {
        // core::atomic_write says "cannot replace" only when the final rename failed.
        const auto& detail = written.error().detail();
        if (detail.starts_with("cannot replace")) return std::unexpected(fmt::format("Failed to rename temp MCP config: {}", detail));
        return std::unexpected(fmt::format("Failed to write temp MCP config: {}", detail));
    }
    return {};
}

// The last component of the directory, which serves as the agent's id. ok turns false when that
// name is empty, is a dot name or is not valid UTF-8, which JSON could not carry; the caller has
// to check it before using the result.
std::string agent_id_of(const fs::path& agent_dir, bool& ok) {
    fs::path dir = agent_dir;
    // With a trailing slash the last component is empty: /agents/bot/ becomes /agents/bot and
    // yields bot. The root directory has no relative path, stays as it is and is refused below.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    auto name = dir.filename().string();
    ok = !name.empty() && name != "." && name != ".." && core::is_valid_utf8(name);
    return name;
}

}  // namespace

std::expected<McpConfig, std::string> parse_mcp_config(std::string_view text) {
    namespace record = core::record;
    auto doc = core::json_tree::parse(text, strict_duplicate);
    if (!doc) return std::unexpected(doc.error().detail());
    const record::KeyPath top{};
    if (doc->kind != core::tree::Node::Kind::Table)
        return std::unexpected(record::invalid_type(*doc, "struct McpConfig", top));
    const auto* servers = record::find(*doc, "mcpServers");
    // A document without mcpServers, such as {}, is an error, unlike a missing file, which
    // read_mcp_config takes as an empty one.
    if (servers == nullptr) return std::unexpected(record::missing_field("mcpServers", *doc, top));
    if (servers->kind != core::tree::Node::Kind::Table)
        return std::unexpected(record::invalid_type(*servers, "a map", record::KeyPath{&top, "mcpServers"}));
    McpConfig config;
    for (const auto& [name, value] : servers->entries) {
        McpServerDef def;
        // The reader's message does not depend on the server's name here, so the name is added to
        // tell which entry failed. One bad entry fails the whole document.
        if (auto f = record::read_record(record::record_info<McpServerDef>(), value, &def, top))
            return std::unexpected(fmt::format("{} in server `{}`", *f, name));
        config.servers[name] = std::move(def);
    }
    return config;
}

bool is_entry_key(std::string_view key) { return key == "command" || key == "args" || key == "env"; }

// Servers come out sorted by name, as the map holds them, while ordered_json keeps the keys of an
// entry in the order def_json adds them. An empty config gives an mcpServers key with an empty
// object.
std::expected<std::string, std::string> serialize_mcp_config(const McpConfig& config) {
    ordered_json servers = ordered_json::object();
    for (const auto& [name, def] : config.servers) servers[name] = def_json(def);
    ordered_json doc = ordered_json::object();
    doc["mcpServers"] = std::move(servers);
    try {
        return doc.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("Failed to serialize MCP config: {}", e.what()));
    }
}

// Takes no lock, so what it returns may be out of date by the time it is used. A caller that means
// to write has to go through change_mcp_config.
std::expected<McpConfig, std::string> read_mcp_config(const std::filesystem::path& agent_dir) {
    const auto path = config_path(agent_dir);
    if (!agent::present(path)) return McpConfig{};
    auto raw = agent::read_utf8_file(path);
    if (!raw) return std::unexpected(fmt::format("Failed to read MCP config: {}", raw.error()));
    auto config = parse_mcp_config(*raw);
    if (!config) return std::unexpected(fmt::format("Failed to parse MCP config: {}", config.error()));
    return config;
}

// The callback runs with the lock held, and the mutex is not recursive, so it must not call
// anything that locks again, such as add_server_to_config.
std::expected<void, std::string> change_mcp_config(const std::filesystem::path& agent_dir,
                                                   const std::function<std::expected<void, std::string>(McpConfig&)>& change) {
    auto lock = McpFileLock::acquire(agent_dir);
    if (!lock) return std::unexpected(lock.error());
    // Read after locking: a copy read earlier could miss another writer's change, and the write
    // below would then undo it.
    auto config = read_mcp_config(agent_dir);
    if (!config) return std::unexpected(config.error());
    if (auto r = change(*config); !r) return r;
    return replace_config(agent_dir, *config);
}

std::expected<void, std::string> add_server_to_config(const std::filesystem::path& agent_dir, std::string_view name,
                                                      McpServerDef def, std::string_view kept_mask) {
    auto added = change_mcp_config(agent_dir, [&](McpConfig& config) -> std::expected<void, std::string> {
        // Masked values are resolved while the old entry is still there. With a mask of ***, a new
        // API_KEY of *** and an old one of abc, the entry keeps abc, while a variable with any
        // other value is taken as given.
        if (auto old = config.servers.find(std::string(name)); old != config.servers.end() && !kept_mask.empty())
            for (auto& [k, v] : def.env)
                if (v == kept_mask)
                    if (auto kept = old->second.env.find(k); kept != old->second.env.end()) v = kept->second;
        // This overwrites the old entry, so it has to come after the lookup above. Old variables
        // that the new definition does not name are gone.
        config.servers[std::string(name)] = std::move(def);
        return {};
    });
    if (!added) return added;
    // Only the name and the path are logged, since env values may be keys.
    log::emit(log::Level::Info, MCP_CONFIG_TARGET, "MCP server added to config",
              {{"server", std::string(name)}, {"path", config_path(agent_dir).string()}});
    return {};
}

std::expected<void, std::string> remove_server_from_config(const std::filesystem::path& agent_dir, std::string_view name) {
    auto removed = change_mcp_config(agent_dir, [&](McpConfig& config) -> std::expected<void, std::string> {
        auto it = config.servers.find(std::string(name));
        // Failing here keeps change_mcp_config from rewriting the file for a name it does not
        // hold.
        if (it == config.servers.end()) return std::unexpected(fmt::format("MCP server '{}' not found in config", name));
        config.servers.erase(it);
        return {};
    });
    if (!removed) return removed;
    log::emit(log::Level::Info, MCP_CONFIG_TARGET, "MCP server removed from config",
              {{"server", std::string(name)}, {"path", config_path(agent_dir).string()}});
    return {};
}

// Takes the lock itself because change_mcp_config would write after every successful callback,
// while this one often finds nothing to do.
std::expected<bool, std::string> ensure_vellomar_absolute_path(const std::filesystem::path& agent_dir,
                                                               const std::filesystem::path& program) {
    if (!program.is_absolute()) return false;
    const std::string command = core::utf8_lossy(program.string());
    bool id_ok = false;
    const std::string agent_id = agent_id_of(agent_dir, id_ok);
    if (!id_ok) return std::unexpected(fmt::format("agent dir has no file_name: {}", agent_dir.string()));

    const auto path = config_path(agent_dir);
    // The complete own entry, used when the file or the entry is missing. An existing entry is
    // patched instead.
    const McpServerDef own{command, {"mcp-server"}, {{std::string(AGENT_ID_ENV), agent_id}}};
    auto lock = McpFileLock::acquire(agent_dir);
    if (!lock) return std::unexpected(lock.error());
    // Checked under the lock, so that two processes starting together do not both find the file
    // missing and create it.
    if (!agent::present(path)) {
        McpConfig config;
        config.servers.emplace(OWN_MCP_SERVER, own);
        auto text = serialize_mcp_config(config);
        if (!text) return std::unexpected(text.error());
        if (auto w = write_mcp_json(path, *text); !w)
            return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), w.error().detail()));
        log::emit(log::Level::Info, MCP_CONFIG_TARGET, "Created .mcp.json with vellomar server + agent identity",
                  {{"path", path.string()}, {"command", command}, {"agent_id", agent_id}});
        return true;
    }

    auto raw = agent::read_utf8_file(path);
    if (!raw) return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), raw.error()));
    auto config = parse_mcp_config(*raw);
    if (!config) return std::unexpected(fmt::format("Failed to parse {}: {}", path.string(), config.error()));

    const std::string key(OWN_MCP_SERVER);
    if (auto it = config->servers.find(key); it != config->servers.end()) {
        const auto& def = it->second;
        std::error_code ec;
        // The stored command has to be this very program and also exist on disk. The error code
        // overload makes a failed look count as not existing instead of throwing.
        const bool command_ok = fs::path(def.command).is_absolute() && fs::exists(fs::path(def.command), ec) &&
                                def.command == command;
        auto id = def.env.find(std::string(AGENT_ID_ENV));
        if (command_ok && id != def.env.end() && id->second == agent_id) return false;
        auto& entry = it->second;
        // Only the command and the id are set; the entry's arguments and its other variables stay
        // as they were.
        entry.command = command;
        entry.env[std::string(AGENT_ID_ENV)] = agent_id;
    } else {
        config->servers.emplace(key, own);
    }

    // The comparison is of whole texts, so a file with a different layout or with keys the parser
    // dropped counts as changed once the own entry needed a look.
    auto out = serialize_mcp_config(*config);
    if (!out) return std::unexpected(out.error());
    // Rewriting the same bytes would only cost a start time and touch the file's time stamp.
    if (*out == *raw) return false;
    if (auto w = write_mcp_json(path, *out); !w)
        return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), w.error().detail()));
    log::emit(log::Level::Info, MCP_CONFIG_TARGET, "Updated vellomar MCP server (absolute path + agent identity)",
              {{"path", path.string()}, {"command", command}, {"agent_id", agent_id}, {"server", key}});
    return true;
}

std::expected<bool, std::string> ensure_vellomar_absolute_path(const std::filesystem::path& agent_dir) {
    return ensure_vellomar_absolute_path(agent_dir, core::resolve_vellomar_bin());
}

std::size_t ensure_mcp_absolute_paths_all(const std::filesystem::path& agents_dir, const std::filesystem::path& program) {
    std::error_code ec;
    fs::directory_iterator it(agents_dir, ec);
    if (ec) {
        log::emit(log::Level::Warn, MCP_CONFIG_TARGET, "Cannot read agents directory for MCP path fixup",
                  {{"dir", agents_dir.string()}, {"error", ec.message()}});
        return 0;
    }
    std::vector<fs::path> agents;
    // An error while stepping through the directory ends the listing, but the agents gathered so
    // far are still fixed.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry_path = it->path();
        const auto name = core::utf8_lossy(entry_path.filename().string());
        if (name.starts_with('.') || name.starts_with('_')) continue;
        std::error_code st;
        if (!fs::is_directory(entry_path, st)) {
            // A plain file is no agent; a link to nowhere or an entry that cannot be looked at is
            // a broken one, said and passed over.
            if (st)
                log::emit(log::Level::Warn, MCP_CONFIG_TARGET, "Failed to fix MCP path",
                          {{"agent_dir", entry_path.string()}, {"error", st.message()}});
            continue;
        }
        agents.push_back(entry_path);
    }
    // Side by side: each agent's file is its own, and a rewrite waits on its sync.
    std::atomic<std::size_t> count{0};
    // The workers only read the agents vector, which no longer changes, and share just the atomic
    // count. A failing agent is logged and does not stop the others; one whose file was already
    // right is not counted.
    core::run_in_parallel(agents.size(), 8, [&](std::size_t i) {
        auto fixed = ensure_vellomar_absolute_path(agents[i], program);
        if (!fixed) {
            log::emit(log::Level::Warn, MCP_CONFIG_TARGET, "Failed to fix MCP path",
                      {{"agent_dir", agents[i].string()}, {"error", fixed.error()}});
        } else if (*fixed) {
            count.fetch_add(1);
        }
    });
    if (count != 0)
        log::emit(log::Level::Info, MCP_CONFIG_TARGET, "Fixed relative MCP paths on startup", {{"count", std::to_string(count.load())}});
    return count;
}

std::size_t ensure_mcp_absolute_paths_all(const std::filesystem::path& agents_dir) {
    return ensure_mcp_absolute_paths_all(agents_dir, core::resolve_vellomar_bin());
}

// The env is left empty here; the start-up fix-up finds no agent id in it and adds one. The
// program path is made valid UTF-8 first, as dump would throw otherwise. The explicit array and
// object calls fix the types, since a bare {} would become null.
std::string new_agent_mcp_json(const std::filesystem::path& program) {
    // nlohmann::json keeps object keys sorted, which is the form these files are written in.
    json own = {{"args", json::array({"mcp-server"})},
                {"command", core::utf8_lossy(program.string())},
                {"env", json::object()}};
    // The inner double braces make an object with one entry; a single pair there would become a
    // two-element array.
    json doc = {{"mcpServers", {{std::string(OWN_MCP_SERVER), std::move(own)}}}};
    return doc.dump(2);
}

// The writes in this file all pass through here, which keeps the owner-only mode in one place.
core::Result<void> write_mcp_json(const std::filesystem::path& path, std::string_view text, bool sync) {
    return core::atomic_write(path, text, {.mode = 0600, .fsync = sync});
}

}  // namespace vellomar::agent
