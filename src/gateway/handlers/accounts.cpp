// The account methods: the live view of the rotator the turns run on (list with each account's
// state and its end, budget summary, health, a real rotation, a test call, a reset of a cool-down
// or an unhealthy mark) and the two changes to config.toml's [[accounts]] (add, budget).
// config.toml is a file people write: a change edits its one element or appends one, under the
// config file lock, and every other byte stays. A key is sealed before anything is written and
// never appears in an answer or a log line.
#include "agent/account_rotator.hpp"
#include "core/config_lock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "core/toml_edit.hpp"
#include "gateway/handlers/accounts_deps.hpp"
#include "gateway/handlers/method.hpp"
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace vellomar::gateway::handlers::accounts {

struct AddParams {
    std::string id;
    std::string type;
    std::string key;
};
struct BudgetParams {
    std::string account_id;
};

}  // namespace vellomar::gateway::handlers::accounts

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::accounts::AddParams> {
    using P = gateway::handlers::accounts::AddParams;
    using T = gateway::handlers::param::Text;
    static constexpr std::string_view name = "AddParams";
    static constexpr FieldInfo fields[] = {
        opt<T, &P::id>("id"),
        opt<T, &P::type>("type"),
        opt<T, &P::key>("key").concealed(),
    };
};

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::accounts::BudgetParams> {
    using P = gateway::handlers::accounts::BudgetParams;
    static constexpr std::string_view name = "BudgetParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::account_id>("account_id")};
};

namespace vellomar::gateway::handlers {

namespace accounts {

using nlohmann::json;

constexpr std::string_view ACCOUNTS_METHODS_TARGET = "vellomar_gateway::handlers::accounts";
constexpr std::uint64_t DEFAULT_BUDGET_CENTS = 5000;
constexpr std::uint64_t DEFAULT_PRIORITY = 1;
constexpr std::uint64_t MAX_BUDGET_CENTS = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t MAX_PRIORITY = std::numeric_limits<std::uint32_t>::max();

std::shared_ptr<agent::AccountRotator> rotator_of(const MethodCall& call, bool reload = false) {
    return call.records.get<AccountsDeps>().rotator_for(call.home, reload);
}

// A non-negative JSON integer; none for anything else (a negative number, a fraction, a string).
std::optional<std::uint64_t> whole_number(const json& params, std::string_view key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::string too_large(std::string_view key, std::uint64_t max) { return fmt::format("'{}' is larger than {}", key, max); }

constexpr std::size_t MIN_KEY_CHARS = 20;

// Every key the model service hands out is one long token: a short text or one with blanks in
// it is a slip of the paste, and stored it would only fail at the first turn.
std::optional<std::string> key_refusal(std::string_view key) {
    if (key.find_first_of(" \t\r\n\v\f") != std::string_view::npos)
        return "The key contains spaces or line breaks: paste the key alone, in one piece";
    if (key.size() < MIN_KEY_CHARS)
        return fmt::format("The key is too short to be one (a key has at least {} characters)", MIN_KEY_CHARS);
    return std::nullopt;
}

// Until its first call an account has proved nothing, good or bad.
bool tested(const agent::AccountStatus& a) { return a.called || !a.is_healthy; }

json optional_json(const auto& v) { return v ? json(*v) : json(nullptr); }

// The accounts as the rotator holds them, each API-key account's spend the ledger's.
std::vector<agent::AccountStatus> account_statuses(const MethodCall& call) {
    auto all = rotator_of(call)->status();
    const auto& deps = call.records.get<AccountsDeps>();
    if (!deps.month_spent_cents) return all;
    const auto spent = deps.month_spent_cents();
    for (auto& a : all)
        if (a.auth_method == "apikey")
            if (auto it = spent.find(a.id); it != spent.end()) a.spent_this_month = it->second;
    return all;
}

Reply list(MethodCall& call) {
    json out = json::array();
    for (const auto& a : account_statuses(call)) {
        out.push_back(json{{"auth_method", a.auth_method},
                           {"days_until_expiry", optional_json(a.days_until_expiry)},
                           {"email", a.email},
                           {"expires_at", optional_json(a.expires_at)},
                           {"id", a.id},
                           {"is_available", a.is_available},
                           {"is_healthy", a.is_healthy},
                           {"label", a.label},
                           {"monthly_budget_cents", a.monthly_budget_cents},
                           {"priority", a.priority},
                           {"spent_this_month", a.spent_this_month},
                           {"state", a.state},
                           {"state_until", optional_json(a.state_until)},
                           {"subscription", a.subscription},
                           {"tested", tested(a)},
                           {"total_requests", a.total_requests}});
    }
    return Reply::ok(json{{"accounts", std::move(out)}});
}

Reply budget_summary(MethodCall& call) {
    json out = json::array();
    std::uint64_t budget = 0;
    std::uint64_t spent = 0;
    for (const auto& a : account_statuses(call)) {
        budget += a.monthly_budget_cents;
        spent += a.spent_this_month;
        out.push_back(json{{"auth_method", a.auth_method},
                           {"id", a.id},
                           {"is_healthy", a.is_healthy},
                           {"monthly_budget_cents", a.monthly_budget_cents},
                           {"priority", a.priority},
                           {"spent_this_month", a.spent_this_month},
                           {"tested", tested(a)}});
    }
    return Reply::ok(json{{"accounts", std::move(out)}, {"total_budget_cents", budget}, {"total_spent_cents", spent}});
}

std::string_view health_word(std::size_t total, std::size_t healthy) {
    if (total == 0) return "no_accounts";
    if (healthy == total) return "healthy";
    if (healthy == 0) return "unhealthy";
    return "degraded";
}

Reply health(MethodCall& call) {
    json out = json::array();
    std::size_t healthy = 0;
    const auto all = account_statuses(call);
    for (const auto& a : all) {
        if (a.is_healthy) ++healthy;
        out.push_back(json{{"available", a.is_available},
                           {"budget", a.monthly_budget_cents},
                           {"healthy", a.is_healthy},
                           {"id", a.id},
                           {"requests", a.total_requests},
                           {"spent", a.spent_this_month}});
    }
    return Reply::ok(json{{"accounts", std::move(out)},
                          {"healthy_count", healthy},
                          {"status", health_word(all.size(), healthy)},
                          {"total_count", all.size()}});
}

Reply reset(MethodCall& call) {
    auto p = call.params.read<BudgetParams>();
    if (!p) return std::move(p.error());
    if (p->account_id.empty()) return Reply::error(missing_param("account_id"));
    if (!rotator_of(call)->reset(p->account_id)) return Reply::error(fmt::format("Account not found: {}", p->account_id));
    log::emit(log::Level::Info, ACCOUNTS_METHODS_TARGET, "accounts.reset completed", {{"account_id", p->account_id}});
    return Reply::ok(json{{"account_id", p->account_id}, {"success", true}});
}

// A failed test is the answer the page shows, not a failed request.
boost::asio::awaitable<Reply> test(MethodCall& call) {
    auto p = call.params.read<BudgetParams>();
    if (!p) co_return std::move(p.error());
    if (p->account_id.empty()) co_return Reply::error(missing_param("account_id"));
    const auto& deps = call.records.get<AccountsDeps>();
    if (!deps.test) co_return Reply::error("Account test unavailable: no model runner in this process");
    auto tested = co_await deps.test(call.home, p->account_id);
    if (!tested) {
        log::emit(log::Level::Info, ACCOUNTS_METHODS_TARGET, "accounts.test failed",
                  {{"account_id", p->account_id}, {"outcome", tested.error().outcome}});
        co_return Reply::ok(json{{"account_id", p->account_id}, {"error", tested.error().text}, {"outcome", tested.error().outcome}, {"success", false}});
    }
    co_return Reply::ok(json{{"account_id", p->account_id}, {"answer", std::move(*tested)}, {"success", true}});
}

Reply rotate(MethodCall& call) {
    auto chosen = rotator_of(call)->select();
    if (!chosen) return Reply::error("No available accounts for rotation");
    return Reply::ok(json{{"message", fmt::format("Rotated to account '{}'", chosen->account_id)},
                          {"selected_account", chosen->account_id},
                          {"strategy", "configured"},
                          {"success", true}});
}

// config.toml's text and its parsed form. A missing file is an empty document; one that exists
// but does not read is an error, and nobody writes over it.
struct ConfigDoc {
    std::string text;
    core::tree::Node root;
};

std::expected<ConfigDoc, std::string> read_config_doc(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return std::unexpected(fmt::format("config.toml cannot be read: {}", ec.message()));
        return ConfigDoc{"", core::tree::Node{}};
    }
    auto text = core::read_file(path);
    if (!text) return std::unexpected(fmt::format("config.toml cannot be read: {}", text.error().detail()));
    auto root = core::toml::parse(*text);
    if (!root) return std::unexpected(fmt::format("config.toml is not valid TOML, so it was left as it is: {}", root.error().detail()));
    return ConfigDoc{std::move(*text), std::move(*root)};
}

const core::tree::Node* member(const core::tree::Node& table, std::string_view key) {
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

// The position of the first table of `accounts` whose string `id` is `id`.
std::optional<std::size_t> element_with_id(const core::tree::Node& accounts, std::string_view id) {
    for (std::size_t i = 0; i < accounts.items.size(); ++i) {
        const auto& item = accounts.items[i];
        if (item.kind != core::tree::Node::Kind::Table) continue;
        const auto* v = member(item, "id");
        if (v && v->kind == core::tree::Node::Kind::String && v->text == id) return i;
    }
    return std::nullopt;
}

std::optional<std::string> write_config(const std::filesystem::path& path, std::string_view text) {
    if (auto done = core::atomic_write(path, text); !done) return fmt::format("Failed to write config: {}", done.error().detail());
    return std::nullopt;
}

Reply add(MethodCall& call) {
    auto p = call.params.read<AddParams>();
    if (!p) return std::move(p.error());
    if (p->id.empty()) return Reply::error(missing_param("id"));
    const std::string type = p->type.empty() ? "api_key" : p->type;
    if (p->key.empty()) return Reply::error(missing_param("key"));
    // The loader takes no other kind: an account of another type would be stored and never run.
    if (type != "api_key" && type != "oauth") return Reply::error("Invalid 'type' parameter: use \"api_key\" or \"oauth\"");
    const auto budget = whole_number(call.params.json(), "monthly_budget_cents").value_or(DEFAULT_BUDGET_CENTS);
    if (budget > MAX_BUDGET_CENTS) return Reply::error(too_large("monthly_budget_cents", MAX_BUDGET_CENTS));
    const auto priority = whole_number(call.params.json(), "priority").value_or(DEFAULT_PRIORITY);
    if (priority > MAX_PRIORITY) return Reply::error(too_large("priority", MAX_PRIORITY));

    const auto& home = call.home;
    const auto path = home / "config.toml";
    auto lock = core::ConfigFileLock::acquire(home);
    if (!lock) return Reply::error(fmt::format("Failed to lock config.toml: {}", lock.error()));
    auto doc = read_config_doc(path);
    if (!doc) return Reply::error(std::move(doc.error()));
    if (const auto* existing = member(doc->root, "accounts")) {
        if (existing->kind != core::tree::Node::Kind::Array) return Reply::error("Invalid 'accounts' section in config.toml");
        if (element_with_id(*existing, p->id)) return Reply::error(fmt::format("Account '{}' already exists", p->id));
    }
    if (auto refusal = key_refusal(p->key)) return Reply::error(std::move(*refusal));
    auto sealed = security::encrypt_value(p->key, home);
    if (!sealed) return Reply::error("Failed to seal the key with the key file; the account was not added");
    namespace toml = core::toml;
    const std::vector<std::pair<std::string, toml::Value>> pairs = {
        {"id", toml::Value::text(p->id)},
        {"type", toml::Value::text(type)},
        {"monthly_budget_cents", toml::Value::integer(static_cast<std::int64_t>(budget))},
        {"priority", toml::Value::integer(static_cast<std::int64_t>(priority))},
        {type == "oauth" ? "oauth_token_enc" : "anthropic_api_key_enc", toml::Value::text(*sealed)},
    };
    auto edited = toml::append_element(doc->text, "accounts", pairs);
    if (!edited) return Reply::error(fmt::format("Failed to write config: {}", edited.error().detail()));
    if (auto failed = write_config(path, *edited)) return Reply::error(std::move(*failed));
    log::emit(log::Level::Info, ACCOUNTS_METHODS_TARGET, "accounts.add completed", {{"id", p->id}, {"auth_type", type}});
    rotator_of(call, true);
    return Reply::ok(json{{"id", p->id}, {"success", true}, {"type", type}});
}

Reply update_budget(MethodCall& call) {
    auto p = call.params.read<BudgetParams>();
    if (!p) return std::move(p.error());
    if (p->account_id.empty()) return Reply::error(missing_param("account_id"));
    const auto budget = whole_number(call.params.json(), "monthly_budget_cents");
    if (!budget) return Reply::error("Missing 'monthly_budget_cents' parameter (integer)");
    if (*budget > MAX_BUDGET_CENTS) return Reply::error(too_large("monthly_budget_cents", MAX_BUDGET_CENTS));

    const auto& home = call.home;
    const auto path = home / "config.toml";
    auto lock = core::ConfigFileLock::acquire(home);
    if (!lock) return Reply::error(fmt::format("Failed to lock config.toml: {}", lock.error()));
    auto doc = read_config_doc(path);
    const auto* list = doc ? member(doc->root, "accounts") : nullptr;
    if (!list || list->kind != core::tree::Node::Kind::Array) return Reply::error("No [[accounts]] section in config.toml");
    const auto at = element_with_id(*list, p->account_id);
    if (!at) return Reply::error(fmt::format("Account not found: {}", p->account_id));
    auto edited = core::toml::set_key_in_element(doc->text, "accounts", *at, "monthly_budget_cents",
                                                 core::toml::Value::integer(static_cast<std::int64_t>(*budget)));
    if (!edited) return Reply::error(fmt::format("Failed to write config: {}", edited.error().detail()));
    if (auto failed = write_config(path, *edited)) return Reply::error(std::move(*failed));
    log::emit(log::Level::Info, ACCOUNTS_METHODS_TARGET, "accounts.update_budget completed",
              {{"account_id", p->account_id}, {"budget_cents", std::to_string(*budget)}});
    rotator_of(call, true);
    return Reply::ok(json{{"account_id", p->account_id}, {"monthly_budget_cents", *budget}, {"success", true}});
}

constexpr MethodDef ROWS[] = {
    {"accounts.add", Gate::admin(), Receives::Params, audited(blocking(add))},
    {"accounts.budget_summary", Gate::manager(), Receives::Nothing, blocking(budget_summary)},
    {"accounts.health", Gate::admin(), Receives::Nothing, blocking(health)},
    {"accounts.list", Gate::admin(), Receives::Nothing, blocking(list)},
    {"accounts.reset", Gate::admin(), Receives::Params, blocking(reset)},
    {"accounts.rotate", Gate::admin(), Receives::Nothing, audited(blocking(rotate))},
    {"accounts.test", Gate::admin(), Receives::Params, async(test)},
    {"accounts.update_budget", Gate::admin(), Receives::Params, audited(blocking(update_budget))},
};

}  // namespace accounts

std::span<const MethodDef> accounts_methods() { return rows_of<accounts::ROWS>(); }

std::shared_ptr<agent::AccountRotator> AccountsDeps::rotator_for(const std::filesystem::path& home, bool reload) const {
    if (rotator) return rotator(reload);
    auto made = agent::AccountRotator::create_from_config(agent::read_config_table(home));
    made->load_from_config(home);
    return made;
}

}  // namespace vellomar::gateway::handlers
