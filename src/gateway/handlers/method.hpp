// The dashboard method table's row type and everything a method family needs: the gate a row
// declares, what its handler receives, the parameters read as record declarations, and the reply.
// A family file includes this header and its own record (`<family>_deps.hpp`, read through
// `call.records`; the home is `call.home`), plus app_state.hpp if it reaches the server's own
// state (users, tokens, the channel status map).
//
// Adding a family: write src/gateway/handlers/<family>.cpp, list it in SOURCES of this folder's
// CMakeLists.txt and add X(<family>) to VELLOMAR_METHOD_FAMILIES in registry.cpp; what it reads
// beyond the server's state is a record of its own, <family>_deps.hpp, whose default
// handlers::put_family_records (state.cpp) makes and the assembly fills (at its start steps, or
// the service that starts what the family reads, through ServiceContext::dashboard). The file defines
// `<family>_methods()` returning its rows:
//
//     namespace vellomar::gateway::handlers::wiki {
//     struct PagesParams { std::string agent_id; };
//     }
//     template <> struct vellomar::core::record::Schema<vellomar::gateway::handlers::wiki::PagesParams> {
//         using P = gateway::handlers::wiki::PagesParams;
//         static constexpr std::string_view name = "PagesParams";
//         static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id")};
//     };
//     namespace vellomar::gateway::handlers {
//     namespace wiki {
//     Reply pages(MethodCall& call) {
//         auto p = call.params.read<PagesParams>();
//         if (!p) return std::move(p.error());
//         if (p->agent_id.empty()) return Reply::error(missing_param("agent_id"));
//         ...
//         return Reply::ok(nlohmann::json{{"exists", true}, {"pages", std::move(pages)}});
//     }
//     constexpr MethodDef ROWS[] = {
//         {"wiki.pages", Gate::agent(auth::AccessLevel::Viewer), Receives::Params, blocking(pages)},
//     };
//     }  // namespace wiki
//     std::span<const MethodDef> wiki_methods() { return rows_of<wiki::ROWS>(); }
//     }
//
// A handler is a plain function of the MethodCall: `direct(f)` runs it on the session's task and
// suits work that never waits; `blocking(f)` runs it on the blocking pool (SQLite, files, child
// programs); `async(f)` is a coroutine, for handlers that await the network or other tasks.
// `on_board(f)` is `blocking(f)` once the task board has opened, which happens after the gateway
// is ready: a call made before waits for it rather than find no board.
#pragma once

#include "auth/acl.hpp"
#include "core/record_io.hpp"
#include "gateway/server/family_records.hpp"
#include "core/tree.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vellomar::gateway::server {
struct AppState;
}

namespace vellomar::gateway::handlers {

// ---- the error vocabulary ---------------------------------------------------------------------
// Texts several families answer with; a family's own texts stay in its file.

std::string unknown_method(std::string_view method);  // "Unknown method: {}"
inline constexpr std::string_view PERMISSION_DENIED = auth::PERMISSION_DENIED;
inline constexpr std::string_view MISSING_AGENT_ID = "missing agent_id parameter";
inline constexpr std::string_view INVALID_AGENT_ID_FORMAT = "Invalid agent_id format";
std::string missing_param(std::string_view name);    // "Missing '{}' parameter"
std::string internal_error(std::string_view detail);  // "Internal error: {}"

// ---- the reply --------------------------------------------------------------------------------

// One answer: a JSON payload (sent as a successful response) or an error text.
class Reply {
public:
    static Reply ok(nlohmann::json payload);
    // A payload already written as one compact JSON object, sent as it is: for answers of many
    // rows, whose JSON tree would cost several times the rows' own reading.
    static Reply ok_text(std::string payload_json);
    // A fixed answer already encoded (ping's, say): a short literal, so its copy stays in the
    // string's own buffer and no tree is built per call.
    static Reply ok_fixed(std::string_view encoded);
    static Reply error(std::string message);

    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    ~Reply();

    bool is_ok() const { return payload_ != nullptr || payload_text_.has_value(); }
    const std::string& error_text() const { return error_; }
    // Only for a successful reply (a reply of text is parsed on the first call).
    nlohmann::json& payload();
    // The text of a reply made by ok_text() or ok_fixed(); none otherwise.
    std::optional<std::string>& payload_text() { return payload_text_; }
    // Whether payload() has built the tree, which then is the answer.
    bool has_tree() const { return payload_ != nullptr; }

private:
    Reply() = default;
    std::unique_ptr<nlohmann::json> payload_;
    std::optional<std::string> payload_text_;
    std::string error_;
};

// ---- parameters -------------------------------------------------------------------------------

// A request's params. A missing or non-object value reads as an object without keys, so every
// declared key counts as absent.
class Params {
public:
    Params();
    explicit Params(nlohmann::json value);
    Params(Params&&) noexcept;
    ~Params();

    const nlohmann::json& json() const { return json_ ? *json_ : no_params(); }
    // The key is present, whatever its value (a null member counts as absent, as everywhere).
    bool has(std::string_view key) const;

    // The params as the record R (core/record_io): absent keys keep R's defaults. A failure is
    // the reader's message as an error reply ("invalid type: integer `5`, expected a string for
    // key `name`"); the lenient codecs below never fail.
    template <class R>
    std::expected<R, Reply> read() const {
        R out{};
        if (auto failed = read_into(core::record::record_info<R>(), &out)) return std::unexpected(std::move(*failed));
        return out;
    }

private:
    std::optional<Reply> read_into(const core::record::RecordInfo& info, void* record) const;
    static const nlohmann::json& no_params();

    std::unique_ptr<nlohmann::json> json_;  // none for a method given no params: read as null
    // Converted on the first read: most methods read nothing.
    mutable std::optional<core::tree::Node> tree_;
    mutable std::optional<std::string> tree_error_;
};

// Field codecs for the dashboard's lenient reading: a value of another JSON type counts as absent
// and leaves the field's default.
namespace param {

// A JSON string; anything else leaves the default.
struct Text {
    using value_type = std::string;
    static constexpr core::record::Shape shape = core::record::Shape::Plain;
    static core::record::Failure read(const core::tree::Node& n, std::string& out, const core::record::KeyPath&) {
        if (n.kind == core::tree::Node::Kind::String) out = n.text;
        return {};
    }
    static void write(core::record::Writer& w, std::string& out, const std::string& v) {
        core::record::write_text(w, out, v);
    }
};

// A non-negative JSON integer (a `limit`, an `offset`); anything else, a negative number or a
// float included, leaves the default. The handler caps it.
struct Count {
    using value_type = std::uint64_t;
    static constexpr core::record::Shape shape = core::record::Shape::Plain;
    static core::record::Failure read(const core::tree::Node& n, std::uint64_t& out, const core::record::KeyPath&) {
        if (n.kind == core::tree::Node::Kind::Integer && n.integer >= 0) out = static_cast<std::uint64_t>(n.integer);
        return {};
    }
    static void write(core::record::Writer& w, std::string& out, const std::uint64_t& v) {
        core::record::write_unsigned(w, out, v, "u64");
    }
};

}  // namespace param

// ---- the row ----------------------------------------------------------------------------------

// Who may call a method: anybody, a minimum role, or a minimum access level on the agent named by
// the string parameter `agent_id` (administrators pass for every agent).
struct Gate {
    enum class Kind : std::uint8_t { None, Role, Agent };
    Kind kind = Kind::None;
    auth::UserRole role = auth::UserRole::Employee;
    auth::AccessLevel level = auth::AccessLevel::Viewer;

    static constexpr Gate none() { return {}; }
    static constexpr Gate admin() { return {Kind::Role, auth::UserRole::Admin, auth::AccessLevel::Viewer}; }
    static constexpr Gate manager() { return {Kind::Role, auth::UserRole::Manager, auth::AccessLevel::Viewer}; }
    static constexpr Gate agent(auth::AccessLevel min) { return {Kind::Agent, auth::UserRole::Employee, min}; }
};

// What the handler is given besides the gateway's state: the params, the caller, both or neither.
// What it is not given reads as empty params or no caller.
enum class Receives : std::uint8_t { Nothing, Params, User, Both };

// What a method does to its own connection besides replying.
enum class OnConnection : std::uint8_t {
    Nothing,
    LogStreamOn,   // the connection starts forwarding log lines when the reply is a success
    LogStreamOff,  // the connection stops forwarding log lines
};

struct MethodCall {
    server::AppState& app;
    std::string_view method;
    Params params;
    const auth::UserContext* user;  // null unless the row receives the user
    // What the families read beyond the server's state: `call.records.get<CronDeps>()`.
    const server::FamilyRecords& records;
    // The installation's home, which most families read and nothing else of the server's state.
    const std::filesystem::path& home;
};

using SyncHandler = Reply (*)(MethodCall&);
using AsyncHandler = boost::asio::awaitable<Reply> (*)(MethodCall&);

struct Handler {
    enum class Run : std::uint8_t { Direct, Blocking, Async, BlockingOnBoard };
    Run run = Run::Direct;
    SyncHandler sync = nullptr;
    AsyncHandler async = nullptr;
    // The method changes the installation's settings: each success is written to the sign-in
    // audit log (users.db), so the Security page shows who changed what beside the sign-ins.
    bool audited = false;
};

constexpr Handler direct(SyncHandler f) { return {Handler::Run::Direct, f, nullptr}; }
constexpr Handler blocking(SyncHandler f) { return {Handler::Run::Blocking, f, nullptr}; }
constexpr Handler async(AsyncHandler f) { return {Handler::Run::Async, nullptr, f}; }
constexpr Handler on_board(SyncHandler f) { return {Handler::Run::BlockingOnBoard, f, nullptr}; }
constexpr Handler audited(Handler h) {
    h.audited = true;
    return h;
}

struct MethodDef {
    std::string_view name;
    Gate gate;
    Receives receives;
    Handler handler;
    OnConnection on_connection = OnConnection::Nothing;
};

namespace detail {

// One row of a family's table, read at compile time, member by member, each a scalar constant: a
// table of rows kept as such would be relocated data, pages the loader writes at the start of
// every vellomar process (the hook's too) although only the gateway reads them.
template <const auto& Rows, std::size_t I>
MethodDef copied_row() {
    constexpr const char* name = Rows[I].name.data();
    constexpr std::size_t name_size = Rows[I].name.size();
    constexpr SyncHandler sync = Rows[I].handler.sync;
    constexpr AsyncHandler async = Rows[I].handler.async;
    MethodDef row;
    row.name = std::string_view(name, name_size);
    row.gate.kind = Rows[I].gate.kind;
    row.gate.role = Rows[I].gate.role;
    row.gate.level = Rows[I].gate.level;
    row.receives = Rows[I].receives;
    row.handler.run = Rows[I].handler.run;
    row.handler.sync = sync;
    row.handler.async = async;
    row.handler.audited = Rows[I].handler.audited;
    row.on_connection = Rows[I].on_connection;
    return row;
}

template <const auto& Rows, std::size_t... I>
[[gnu::noinline]] std::array<MethodDef, sizeof...(I)> copied_rows(std::index_sequence<I...>) {
    return {copied_row<Rows, I>()...};
}

}  // namespace detail

// A family's `constexpr MethodDef ROWS[]` as the method table reads it: copied by instructions
// the first time the table is built. `std::span<const MethodDef> x_methods() { return rows_of<ROWS>(); }`
template <const auto& Rows>
std::span<const MethodDef> rows_of() {
    static const auto rows = detail::copied_rows<Rows>(std::make_index_sequence<std::size(Rows)>());
    return rows;
}

}  // namespace vellomar::gateway::handlers
