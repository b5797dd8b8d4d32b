// The partner store (partner.db): the installation's partner profile and the partner's
// customers, with their counts.
#include "core/log.hpp"
#include "core/time.hpp"
#include "gateway/handlers/admin_support.hpp"
#include "gateway/handlers/method.hpp"
#include "stores/partner_store.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace partner_family {

using json = nlohmann::json;
namespace st = ::vellomar::stores;

// Log target shared by the four editing handlers below; the reading ones log nothing on success.
constexpr std::string_view PARTNER_TARGET = "vellomar_gateway::handlers::partner";
// Counted in bytes of UTF-8, not characters: 1000 two-byte letters make 2000 bytes and pass, one
// more such letter is refused.
constexpr std::size_t MAX_FIELD_BYTES = 2000;

// Opened per call: the file is small and its users few.
std::expected<std::shared_ptr<st::PartnerStore>, std::string> store_of(const std::filesystem::path& home) {
    // The caller holds the returned shared_ptr in a local, which keeps the store alive until its
    // handler returns. A failed open comes back as the error text, which each handler turns into
    // its reply.
    return st::PartnerStore::open(home / st::PARTNER_DB_FILE);
}

// The fallback applies when the row does not receive the user: `call.user` is set only for rows
// marked Receives::User or Receives::Both. The handlers that log it are all registered with Both.
std::string caller(const MethodCall& call) { return call.user ? call.user->user_id : std::string("unknown"); }

json profile_json(const st::PartnerProfile& p) {
    return json{{"certified_at", p.certified_at}, {"company", p.company}, {"partner_id", p.partner_id}, {"tier", p.tier}, {"updated_at", p.updated_at}};
}

// The list, add and update answers all build their rows here, so a field added here shows up in
// all three.
json customer_json(const st::Customer& c) {
    return json{{"company", c.company}, {"created_at", c.created_at}, {"email", c.email}, {"id", c.id},       {"name", c.name},
                {"notes", c.notes},     {"plan", c.plan},             {"status", c.status}, {"updated_at", c.updated_at}};
}

// A string member within the length limit, or an error naming it.
std::expected<std::optional<std::string>, std::string> field(const json& obj, std::string_view key) {
    // Two layers to tell apart: the outer error means the member was refused, while an empty inner
    // optional means there is no text to set and is not an error.
    auto v = handlers::opt_text(obj, key);
    if (!v) return v;
    if (*v && (*v)->size() > MAX_FIELD_BYTES) return std::unexpected(fmt::format("Invalid '{}' parameter: longer than {} bytes", key, MAX_FIELD_BYTES));
    return v;
}

// The customer fields of `obj`; with `strict`, a key that is not one of them is refused.
std::expected<st::CustomerPatch, std::string> customer_fields(const json& obj, bool strict, std::initializer_list<std::string_view> also = {}) {
    // The slots point into `p`, so filling them fills the patch. The same table serves the
    // unknown-key check and the reading, so a new customer field needs only its entry here. A
    // field left out stays an empty optional.
    st::CustomerPatch p;
    const std::pair<std::string_view, std::optional<std::string>*> slots[] = {
        {"name", &p.name}, {"email", &p.email}, {"company", &p.company}, {"status", &p.status}, {"plan", &p.plan}, {"notes", &p.notes}};
    // The object test matters because key() throws on an iterator over an array. The check runs
    // before any value is read, so an unknown key is reported ahead of a bad value.
    if (strict && obj.is_object())
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            // `also` lets a caller accept extra keys in strict mode without reading them as
            // fields. Given {"name": "Acme", "phone": "1"} and an empty `also`, "phone" matches
            // neither list and the whole object is refused.
            bool known = std::find(also.begin(), also.end(), it.key()) != also.end();
            for (const auto& [k, _] : slots) known = known || k == it.key();
            if (!known) return std::unexpected(fmt::format("Unknown customer field: {}", it.key()));
        }
    for (const auto& [key, slot] : slots) {
        auto v = field(obj, key);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }
    if (p.status && !st::is_customer_status(*p.status))
        return std::unexpected(std::string("Invalid 'status' parameter: use active, trial, paused or churned"));
    // Only a name given as empty is refused here. An absent one passes, because a patch may leave
    // the name alone; customer_add makes its own check for that.
    if (p.name && p.name->empty()) return std::unexpected(missing_param("name"));
    return p;
}

std::expected<std::int64_t, std::string> read_id(const json& params) {
    // The tests run in this order because operator[] on a const json must not be given a missing
    // key. A null id is treated like an absent one.
    if (!params.is_object() || !params.contains("id") || params["id"].is_null()) return std::unexpected(missing_param("id"));
    const auto& v = params["id"];
    // Accepts integers only, so 3.0 and "3" are refused. An unsigned value above the signed 64-bit
    // range is refused too: 9223372036854775808 converts to a negative number and fails the `<= 0`
    // test.
    if (!v.is_number_integer() || v.get<std::int64_t>() <= 0) return std::unexpected(handlers::wrong_kind("id", "a positive integer"));
    return v.get<std::int64_t>();
}

Reply profile(MethodCall& call) {
    auto s = store_of(call.home);
    if (!s) return Reply::error(std::move(s.error()));
    auto p = (*s)->profile();
    if (!p) return Reply::error(std::move(p.error()));
    return Reply::ok(profile_json(*p));
}

// Everything is validated before the store is opened, so a refused request never reaches the
// database. For `certified_at`, "2025-03-01" fails as a full time, then parses once "T00:00:00Z"
// is appended. That suffix serves the test only; the patch keeps the text as it was sent.
Reply profile_update(MethodCall& call) {
    const auto& params = call.params.json();
    st::ProfilePatch patch;
    const std::pair<std::string_view, std::optional<std::string>*> slots[] = {
        {"partner_id", &patch.partner_id}, {"company", &patch.company}, {"tier", &patch.tier}, {"certified_at", &patch.certified_at}};
    bool any = false;
    for (const auto& [key, slot] : slots) {
        auto v = field(params, key);
        if (!v) return Reply::error(std::move(v.error()));
        *slot = std::move(*v);
        // has_value asks whether the field was given, not whether it has content, so a request
        // that only empties a field still counts as a change.
        any = any || slot->has_value();
    }
    if (!any) return Reply::error("No profile field given: partner_id, company, tier or certified_at");
    // A date (YYYY-MM-DD) or an RFC 3339 time; empty clears it.
    if (const auto& c = patch.certified_at; c && !c->empty() && !core::parse_rfc3339(*c) && !core::parse_rfc3339(*c + "T00:00:00Z"))
        return Reply::error("Invalid 'certified_at' parameter: expected a date (YYYY-MM-DD) or an RFC 3339 time");
    auto s = store_of(call.home);
    if (!s) return Reply::error(std::move(s.error()));
    // The store returns the profile after the update, and the answer is built from that rather
    // than from the patch.
    auto p = (*s)->update_profile(patch);
    if (!p) return Reply::error(std::move(p.error()));
    log::emit(log::Level::Info, PARTNER_TARGET, "partner.profile.update completed", {{"user_id", caller(call)}});
    return Reply::ok(json{{"profile", profile_json(*p)}, {"success", true}});
}

Reply customers(MethodCall& call) {
    const auto& params = call.params.json();
    auto status = handlers::opt_text(params, "status");
    if (!status) return Reply::error(std::move(status.error()));
    // `*status` is the optional and `**status` its text. Without a status the check is skipped and
    // the empty optional goes on to the store as it is.
    if (*status && !st::is_customer_status(**status))
        return Reply::error("Invalid 'status' parameter: use active, trial, paused or churned");
    auto page = handlers::read_page(params, 100);
    if (!page) return Reply::error(std::move(page.error()));
    auto s = store_of(call.home);
    if (!s) return Reply::error(std::move(s.error()));
    auto rows = (*s)->customers(*status, page->limit);
    if (!rows) return Reply::error(std::move(rows.error()));
    // Made an array explicitly so that no rows gives [] in the answer; a default-constructed json
    // would give null.
    json out = json::array();
    for (const auto& c : *rows) out.push_back(customer_json(c));
    return Reply::ok(json{{"customers", std::move(out)}, {"limit", page->limit}});
}

Reply customer_add(MethodCall& call) {
    const auto& params = call.params.json();
    // The fields sit at the top level of the params here, so the strict check covers the whole
    // request: any key besides the six customer fields is refused.
    auto fields = customer_fields(params, true);
    if (!fields) return Reply::error(std::move(fields.error()));
    // Catches the absent name. An empty one was already refused in customer_fields with the same
    // message.
    if (!fields->name) return Reply::error(missing_param("name"));
    auto s = store_of(call.home);
    if (!s) return Reply::error(std::move(s.error()));
    // The answer and the log line use the returned row, which carries the id.
    auto added = (*s)->add_customer(*fields);
    if (!added) return Reply::error(std::move(added.error()));
    log::emit(log::Level::Info, PARTNER_TARGET, "partner.customer.add completed",
              {{"user_id", caller(call)}, {"id", std::to_string(added->id)}});
    return Reply::ok(json{{"customer", customer_json(*added)}, {"success", true}});
}

Reply customer_update(MethodCall& call) {
    const auto& params = call.params.json();
    auto id = read_id(params);
    if (!id) return Reply::error(std::move(id.error()));
    // read_id succeeded only if params is an object, so contains and operator[] can be used
    // directly here.
    if (!params.contains("patch") || params["patch"].is_null()) return Reply::error(missing_param("patch"));
    if (!params["patch"].is_object()) return Reply::error(handlers::wrong_kind("patch", "an object"));
    // Strictness covers the inside of `patch` only; other keys beside `id` and `patch` at the top
    // level are ignored.
    auto patch = customer_fields(params["patch"], true);
    if (!patch) return Reply::error(std::move(patch.error()));
    auto s = store_of(call.home);
    if (!s) return Reply::error(std::move(s.error()));
    auto updated = (*s)->update_customer(*id, *patch);
    // Two outcomes are unwrapped in turn: an error is a failure of the store, while a success
    // holding an empty optional means no customer has this id. Only after both tests may
    // `**updated` be read.
    if (!updated) return Reply::error(std::move(updated.error()));
    if (!*updated) return Reply::error(fmt::format("Customer not found: {}", *id));
    log::emit(log::Level::Info, PARTNER_TARGET, "partner.customer.update completed",
              {{"user_id", caller(call)}, {"id", std::to_string(*id)}});
    return Reply::ok(json{{"customer", customer_json(**updated)}, {"success", true}});
}

Reply customer_delete(MethodCall& call) {
    auto id = read_id(call.params.json());
    if (!id) return Reply::error(std::move(id.error()));
    auto s = store_of(call.home);
    if (!s) return Reply::error(std::move(s.error()));
    auto gone = (*s)->delete_customer(*id);
    if (!gone) return Reply::error(std::move(gone.error()));
    // `gone` itself tells whether the store call worked, and `*gone` whether a row was removed.
    // Testing only the first would report success for an id that does not exist.
    if (!*gone) return Reply::error(fmt::format("Customer not found: {}", *id));
    log::emit(log::Level::Info, PARTNER_TARGET, "partner.customer.delete completed",
              {{"user_id", caller(call)}, {"id", std::to_string(*id)}});
    return Reply::ok(json{{"deleted", *id}, {"success", true}});
}

Reply stats(MethodCall& call) {
    auto s = store_of(call.home);
    if (!s) return Reply::error(std::move(s.error()));
    auto got = (*s)->stats();
    if (!got) return Reply::error(std::move(got.error()));
    // The store marks "no newest customer" with an empty string; the dashboard gets null instead.
    return Reply::ok(json{{"by_status", got->by_status},
                          {"customers", got->customers},
                          {"newest_customer_at", got->newest_customer_at.empty() ? json(nullptr) : json(got->newest_customer_at)}});
}

// The Receives column must fit what the handler reads: a row marked Nothing gets empty params, and
// one without the user makes caller() log "unknown". The edits are marked audited, so run_method
// records each success when there is a user database. Rows need no particular order, as
// build_table sorts them.
constexpr MethodDef ROWS[] = {
    {"partner.customer.add", Gate::admin(), Receives::Both, audited(blocking(customer_add))},
    {"partner.customer.delete", Gate::admin(), Receives::Both, audited(blocking(customer_delete))},
    {"partner.customer.update", Gate::admin(), Receives::Both, audited(blocking(customer_update))},
    {"partner.customers", Gate::admin(), Receives::Params, blocking(customers)},
    {"partner.profile", Gate::none(), Receives::Nothing, blocking(profile)},
    {"partner.profile.update", Gate::admin(), Receives::Both, audited(blocking(profile_update))},
    {"partner.stats", Gate::none(), Receives::Nothing, blocking(stats)},
};

}  // namespace partner_family

// The name has to match X(partner) in the registry's family list, whose macro declares and calls
// `partner_methods`.
std::span<const MethodDef> partner_methods() { return rows_of<partner_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
