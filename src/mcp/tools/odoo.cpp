/*
 * Turns Odoo tool calls into requests on a pooled connector and their replies into text.
 * odoo_connect reads the settings, registers the agent's access rules and opens the connection;
 * the data tools need it to have run first, because they refuse to open one themselves. Each data
 * tool passes an OdooStep row to run_data_tool, which checks permission, looks up the connector,
 * runs the step's coroutine and writes the audit record. A step reads its arguments, calls the
 * connector and reports through a StepOutcome. The connector pool, reached through ctx.mcp, is the
 * state the calls share.
 */
#include "mcp/tools/odoo.hpp"

#include "core/agent_id.hpp"
#include "core/config_file.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"
#include "mcp/context.hpp"
#include "mcp/odoo_pool.hpp"
#include "odoo/models/accounting.hpp"
#include "odoo/models/crm.hpp"
#include "odoo/models/fields.hpp"
#include "odoo/models/inventory.hpp"
#include "odoo/models/sale.hpp"
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace vellomar::mcp::tools {

namespace {

using nlohmann::json;
using odoo::OdooConnector;
namespace views = odoo::models;

// How a tool's step ends: a refusal before (or instead of) touching Odoo, which is not audited;
// a success text; or a failure text, shown as "Odoo error: {}".
struct StepOutcome {
    // run_data_tool maps the kinds to replies: Invalid becomes mcp_error, Success tool_text and
    // Failure tool_error.
    enum class Kind : std::uint8_t { Invalid, Success, Failure } kind;
    std::string text;

    static StepOutcome invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
    static StepOutcome success(std::string t) { return {Kind::Success, std::move(t)}; }
    static StepOutcome failure(std::string t) { return {Kind::Failure, std::move(t)}; }
};

using Awaitable = boost::asio::awaitable<StepOutcome>;

constexpr std::uint64_t ODOO_DEFAULT_LIMIT = 20;

// The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default handler
// would throw on them and lose the whole reply.
std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }
// Ordered JSON prints members in the order they were inserted, where plain json sorts them by key.
std::string pretty(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- arguments: every parameter is a JSON string; numbers arrive as decimal text -------------

template <class T>
std::optional<T> parse_number(std::string_view text) {
    // std::from_chars takes a leading minus but no plus, so one plus is removed first: "+7" reads
    // as 7.
    if (text.starts_with('+')) text.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12abc" and "12 " stop early and give nothing, and a value
    // too large for T is reported through ec.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A record id: decimal text of a signed 64-bit integer other than 0.
std::optional<std::int64_t> record_id(const ToolArgs& args, std::string_view name) {
    auto t = args.text(name);
    if (!t) return std::nullopt;
    auto id = parse_number<std::int64_t>(*t);
    // Zero is refused, and so is text such as "7.0" or " 7", so a caller sees one empty result for
    // a missing and a malformed id alike.
    if (!id || *id == 0) return std::nullopt;
    return id;
}

// An absent limit and an unreadable one both give the default: "abc", "-5" and "10.5" all end as
// 20, since an unsigned parse takes no minus sign. "50" gives 50, and no upper bound is set here.
std::uint64_t limit_of(const ToolArgs& args) {
    auto t = args.text("limit");
    return t ? parse_number<std::uint64_t>(*t).value_or(ODOO_DEFAULT_LIMIT) : ODOO_DEFAULT_LIMIT;
}

// A finite decimal amount; JSON cannot carry the others.
std::optional<double> amount_of(const ToolArgs& args, std::string_view name) {
    auto t = args.text(name);
    if (!t) return std::nullopt;
    auto v = parse_number<double>(*t);
    // std::from_chars accepts "inf" and "nan" for a double, so they get this far and have to be
    // stopped here. "1e3" passes as 1000.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// A filter that is given but unreadable must not turn into "no filter": `domain` or `ids`
// present (a JSON array, or text holding one) is used, anything else refuses the call. Absent
// means the empty list.
std::expected<json, std::string> json_array_arg(const ToolArgs& args, std::string_view name, std::string_view refusal) {
    const json* v = args.get(name);
    // An explicit JSON null counts as absent, just like a missing argument.
    if (!v || v->is_null()) return json::array();
    // The depth is measured on the raw text, so that overly nested input is turned away before a
    // document is built from it.
    if (v->is_string() && odoo::nested_too_deep(v->get_ref<const std::string&>()))
        return std::unexpected(std::string(refusal));
    // With exceptions switched off, bad text parses to a discarded value, for which is_array() is
    // false. Broken JSON, an empty string and a valid object therefore all meet the same refusal
    // below.
    json parsed = v->is_string() ? json::parse(v->get_ref<const std::string&>(), nullptr, false) : *v;
    if (!parsed.is_array()) return std::unexpected(std::string(refusal));
    return parsed;
}

// ---- the generic tools' guards ----------------------------------------------------------------

// An Odoo model name as Odoo forms them; anything else is refused like a blocked model.
bool is_model_name(std::string_view model) {
    // The comparisons are plain ASCII and do not depend on the locale. "sale.order" passes, while
    // "Sale.order", "1sale" and "_sale" fail on their first character.
    if (model.empty() || model.size() > 128 || !(model.front() >= 'a' && model.front() <= 'z')) return false;
    return std::ranges::all_of(model, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

// The form is checked first, so is_model_blocked sees names in lower case without spaces, and a
// changed letter case such as "Res.Users" is already refused before that list is asked.
bool model_reachable(std::string_view model) { return is_model_name(model) && !OdooConnector::is_model_blocked(model); }

// Entries must be in lower case, because is_method_blocked lowers the name before it searches
// here.
constexpr std::array<std::string_view, 8> BLOCKED_METHODS = {
    "unlink", "uninstall", "uninstall_hook", "init", "_auto_init", "_register_hook", "signal_workflow", "execute_import"};

// Private methods ("_" first) are never an agent's to call, and the list holds whatever the
// letter case, since a method name is matched by Odoo as it is sent.
bool is_method_blocked(std::string_view method) {
    if (method.starts_with('_')) return true;
    std::string lower(method);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 may be. "Unlink" becomes "unlink" and is found in the list.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::ranges::find(BLOCKED_METHODS, lower) != BLOCKED_METHODS.end();
}

// The action a method of odoo_execute amounts to, so that the write and create rights of
// allowed_actions cannot be passed by naming the method directly.
std::string_view execute_action(std::string_view method) {
    // Names are compared as written: "search_read" gives "search", while "SEARCH_READ" matches
    // nothing and falls through to "execute".
    constexpr std::array<std::string_view, 7> reads = {"read",        "search",    "search_read", "search_count",
                                                       "name_search", "fields_get", "read_group"};
    if (std::ranges::find(reads, method) != reads.end()) return "search";
    if (method == "create" || method == "copy") return "create";
    if (method == "write") return "write";
    // Whatever is not listed needs the execute right, so "action_confirm" and an empty method name
    // both end here. A new read method has to be added above before the search right covers it.
    return "execute";
}

// The records of one search as views; an answer that is not a list counts as no records.
template <class View>
Awaitable list_views(const OdooConnector& c, std::string_view model, json domain, const std::vector<std::string>& fields,
                     std::uint64_t limit, View (*map)(const json&)) {
    // A coroutine keeps its reference and view parameters as they are, so the connector, the model
    // name and the field list must outlive the await. The callers pass string literals and
    // function-local statics for the last two.
    auto reply = co_await c.search_read(model, std::move(domain), fields, limit);
    if (!reply) co_return StepOutcome::failure(std::move(reply.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (reply->is_array())
        for (const auto& record : *reply) out.push_back(views::to_json(map(record)));
    co_return StepOutcome::success(pretty(out));
}

// "<what> created (ID: <id>)" once Odoo answers the new record's id.
Awaitable create_record(const OdooConnector& c, std::string_view model, json values, std::string_view what) {
    // The connector's error text is passed on unchanged; run_data_tool puts the "Odoo error: "
    // prefix in front of it.
    auto id = co_await c.create(model, std::move(values));
    if (!id) co_return StepOutcome::failure(std::move(id.error()));
    co_return StepOutcome::success(fmt::format("{} created (ID: {})", what, *id));
}

// ---- the business tools -----------------------------------------------------------------------

// The fields each list reads, built on first use: as globals they were built at the start of
// every vellomar process.
const std::vector<std::string>& lead_fields() {
    // A local static is built once, even when several threads arrive together, and lives until the
    // process ends, so the returned reference stays valid while a coroutine is suspended.
    static const std::vector<std::string> fields = {"id", "name", "contact_name", "email_from", "phone", "stage_id",
                                                    "expected_revenue", "probability", "user_id", "team_id",
                                                    "type"};
    return fields;
}
const std::vector<std::string>& order_fields() {
    static const std::vector<std::string> fields = {"id", "name", "partner_id", "date_order", "state",
                                                    "amount_total", "user_id", "order_line"};
    return fields;
}
const std::vector<std::string>& product_fields() {
    static const std::vector<std::string> fields = {"id", "name", "default_code", "list_price", "qty_available",
                                                    "virtual_available", "detailed_type"};
    return fields;
}
const std::vector<std::string>& quant_fields() {
    static const std::vector<std::string> fields = {"product_id", "location_id", "quantity", "reserved_quantity"};
    return fields;
}
// Both invoice_list and payment_status request these fields, so a change here affects both
// queries.
const std::vector<std::string>& invoice_fields() {
    static const std::vector<std::string> fields = {"id", "name", "partner_id", "move_type", "state",
                                                    "amount_total", "amount_residual", "payment_state",
                                                    "invoice_date"};
    return fields;
}

Awaitable crm_leads(const OdooConnector& c, const ToolArgs& args) {
    json domain = json::array();
    // "ilike" ignores letter case and matches part of the name: "prop" finds a stage called
    // "Proposition". Without a stage the domain stays empty and leads of every stage qualify.
    if (auto stage = args.non_empty_text("stage")) domain.push_back({"stage_id.name", "ilike", *stage});
    co_return co_await list_views<views::CrmLead>(c, "crm.lead", std::move(domain), lead_fields(), limit_of(args),
                                                  views::map_crm_lead);
}

Awaitable crm_create_lead(const OdooConnector& c, const ToolArgs& args) {
    auto name = args.non_empty_text("name");
    if (!name) co_return StepOutcome::invalid("name is required");
    // nlohmann reads a braced list of string-first pairs as an object, so this is {"name": ...,
    // "type": "lead"} and not a list of lists. The type is fixed and cannot be set by the caller.
    json values = {{"name", *name}, {"type", "lead"}};
    // Pairs of tool argument and Odoo field; the email argument is the one whose field has another
    // name. An argument that is absent leaves its field out of the request altogether.
    for (auto [arg, field] : {std::pair{"contact_name", "contact_name"}, {"email", "email_from"}, {"phone", "phone"}})
        if (auto t = args.text(arg)) values[field] = *t;
    // A revenue that does not parse is left out like an absent one, and the lead is still created.
    if (auto revenue = amount_of(args, "expected_revenue")) values["expected_revenue"] = *revenue;
    co_return co_await create_record(c, "crm.lead", std::move(values), "CRM lead");
}

Awaitable crm_update_stage(const OdooConnector& c, const ToolArgs& args) {
    auto lead = record_id(args, "lead_id");
    auto stage_name = args.non_empty_text("stage_name");
    if (!lead || !stage_name) co_return StepOutcome::invalid("lead_id and stage_name are required");
    // Odoo stores the stage as a record id, so the name has to be looked up first. The match is
    // partial and the limit is 1: when several stages contain the text, the first one Odoo returns
    // is taken.
    auto stages = co_await c.search_read("crm.stage", json::array({{"name", "ilike", *stage_name}}), {"id", "name"}, 1);
    if (!stages) co_return StepOutcome::failure(std::move(stages.error()));
    std::optional<std::int64_t> stage_id;
    // Each test protects the next: front() needs a non-empty array, and the search by key needs an
    // object. If any of them fails, stage_id stays empty.
    if (stages->is_array() && !stages->empty() && stages->front().is_object())
        if (auto it = stages->front().find("id"); it != stages->front().end()) stage_id = views::integer_id(*it);
    // Nothing has been written at this point, so a stage name without a match leaves the lead as
    // it was.
    if (!stage_id) co_return StepOutcome::invalid(fmt::format("Stage '{}' not found", *stage_name));
    auto written = co_await c.write("crm.lead", {*lead}, {{"stage_id", *stage_id}});
    if (!written) co_return StepOutcome::failure(std::move(written.error()));
    // The text repeats the stage name as the caller gave it, which may be only a part of the name
    // in Odoo.
    co_return StepOutcome::success(fmt::format("Lead {} moved to stage '{}'", *lead, *stage_name));
}

Awaitable sale_orders(const OdooConnector& c, const ToolArgs& args) {
    json domain = json::array();
    // The state is compared exactly, unlike the partial stage match of crm_leads, so the caller
    // must give the value as Odoo stores it.
    if (auto status = args.non_empty_text("status")) domain.push_back({"state", "=", *status});
    co_return co_await list_views<views::SaleOrder>(c, "sale.order", std::move(domain), order_fields(), limit_of(args),
                                                    views::map_sale_order);
}

Awaitable sale_create_quotation(const OdooConnector& c, const ToolArgs& args) {
    auto partner = record_id(args, "partner_id");
    auto product = record_id(args, "product_id");
    if (!partner || !product) co_return StepOutcome::invalid("partner_id and product_id are required");
    // An absent or unreadable quantity counts as 1.
    const double quantity = amount_of(args, "quantity").value_or(1.0);
    json line = {{"product_id", *product}, {"product_uom_qty", quantity}};
    // Odoo takes linked records as commands, and (0, 0, values) creates a new one together with
    // its parent. For product 7 and quantity 2 order_line is [[0, 0, {"product_id": 7,
    // "product_uom_qty": 2.0}]], a list with one command.
    json values = {{"partner_id", *partner}, {"order_line", json::array({json::array({0, 0, std::move(line)})})}};
    co_return co_await create_record(c, "sale.order", std::move(values), "Quotation");
}

Awaitable sale_confirm(const OdooConnector& c, const ToolArgs& args) {
    auto order = record_id(args, "order_id");
    if (!order) co_return StepOutcome::invalid("order_id is required");
    // The method's single positional argument is the list of record ids, hence the double nesting:
    // order 42 is sent as [[42]]. The content of the reply is not looked at; the absence of an
    // error counts as confirmation.
    auto done = co_await c.execute_kw("sale.order", "action_confirm", json::array({json::array({*order})}), json::object());
    if (!done) co_return StepOutcome::failure(std::move(done.error()));
    co_return StepOutcome::success(fmt::format("Order {} confirmed", *order));
}

Awaitable inventory_products(const OdooConnector& c, const ToolArgs& args) {
    // This condition is part of each query. Odoo joins conditions that stand side by side with
    // AND, so a name query narrows the list further.
    json domain = json::array({{"detailed_type", "=", "product"}});
    if (auto query = args.non_empty_text("query")) domain.push_back({"name", "ilike", *query});
    co_return co_await list_views<views::Product>(c, "product.product", std::move(domain), product_fields(), limit_of(args),
                                                  views::map_product);
}

Awaitable inventory_check(const OdooConnector& c, const ToolArgs& args) {
    auto product = record_id(args, "product_id");
    if (!product) co_return StepOutcome::invalid("product_id is required");
    // The row count is fixed at 10 and a limit argument is not read. A product without stock
    // records gives an empty list and counts as a success.
    co_return co_await list_views<views::StockQuant>(c, "stock.quant", json::array({{"product_id", "=", *product}}), quant_fields(), 10,
                                                     views::map_stock_quant);
}

Awaitable invoice_list(const OdooConnector& c, const ToolArgs& args) {
    // account.move also holds journal entries and credit notes; this condition keeps the list to
    // customer and vendor invoices.
    json domain = json::array({{"move_type", "in", json::array({"out_invoice", "in_invoice"})}});
    const auto status = args.text("status").value_or("");
    // Draft and posted are values of the state field, whereas being paid is recorded in
    // payment_state, so "paid" needs a condition on another field.
    if (status == "draft" || status == "posted") domain.push_back({"state", "=", status});
    else if (status == "paid") domain.push_back({"payment_state", "=", "paid"});
    co_return co_await list_views<views::Invoice>(c, "account.move", std::move(domain), invoice_fields(), limit_of(args),
                                                  views::map_invoice);
}

Awaitable payment_status(const OdooConnector& c, const ToolArgs& args) {
    auto invoice = record_id(args, "invoice_id");
    if (!invoice) co_return StepOutcome::invalid("invoice_id is required");
    auto reply = co_await c.search_read("account.move", json::array({{"id", "=", *invoice}}), invoice_fields(), 1);
    if (!reply) co_return StepOutcome::failure(std::move(reply.error()));
    // front() below needs a non-empty array. A missing invoice is a Failure and not Invalid, so
    // the look-up is still audited and the caller reads "Odoo error: Invoice 5 not found".
    if (!reply->is_array() || reply->empty())
        co_return StepOutcome::failure(fmt::format("Invoice {} not found", *invoice));
    co_return StepOutcome::success(pretty(views::to_json(views::map_invoice(reply->front()))));
}

// ---- the generic tools ------------------------------------------------------------------------

Awaitable generic_search(const OdooConnector& c, const ToolArgs& args) {
    auto model = args.non_empty_text("model");
    if (!model) co_return StepOutcome::invalid("model is required");
    // This test comes on top of the permission check in run_data_tool, so a blocked model stays
    // out of reach even for an agent whose rules would allow it.
    if (!model_reachable(*model))
        co_return StepOutcome::invalid(fmt::format("Model '{}' is blocked for security reasons", *model));
    auto domain = json_array_arg(args, "domain", "domain must be a JSON array of conditions");
    if (!domain) co_return StepOutcome::invalid(std::move(domain.error()));
    std::vector<std::string> fields;
    std::string_view list = args.text("fields").value_or("id,name");
    // Splits at the commas and trims each piece. For "name, phone" the first comma is at 4, which
    // gives "name"; start becomes 5, no further comma is found, and the rest " phone" is trimmed
    // to "phone" before the loop ends.
    for (std::size_t start = 0;;) {
        const auto comma = list.find(',', start);
        fields.emplace_back(core::utf8::trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    auto reply = co_await c.search_read(*model, std::move(*domain), std::move(fields), limit_of(args));
    if (!reply) co_return StepOutcome::failure(std::move(reply.error()));
    // The reply is printed as Odoo sent it, without the views that the business tools map their
    // records to.
    co_return StepOutcome::success(pretty(*reply));
}

Awaitable generic_execute(const OdooConnector& c, const ToolArgs& args) {
    auto model = args.non_empty_text("model");
    auto method = args.non_empty_text("method");
    if (!model || !method) co_return StepOutcome::invalid("model and method are required");
    if (!model_reachable(*model)) co_return StepOutcome::invalid(fmt::format("Model '{}' is blocked", *model));
    if (is_method_blocked(*method))
        co_return StepOutcome::invalid(fmt::format("Method '{}' is blocked for security reasons", *method));
    auto ids = json_array_arg(args, "ids", "ids must be a JSON array of record ids");
    // Each element must be an integer id, so [3, "x"] is refused as a whole. An empty list passes,
    // as all_of is true for it, which lets a call without ids through.
    if (ids && !std::ranges::all_of(*ids, [](const json& id) { return views::integer_id(id).has_value(); }))
        ids = std::unexpected("ids must be a JSON array of record ids");
    if (!ids) co_return StepOutcome::invalid(std::move(ids.error()));
    // The id list is the one positional argument and no keyword arguments are sent: ids [3, 4] go
    // out as [[3, 4]], and absent ids as [[]].
    auto reply = co_await c.execute_kw(*model, *method, json::array({std::move(*ids)}), json::object());
    if (!reply) co_return StepOutcome::failure(std::move(reply.error()));
    co_return StepOutcome::success(pretty(*reply));
}

Awaitable generic_report(const OdooConnector& c, const ToolArgs& args) {
    auto report = args.non_empty_text("report_name");
    auto record = record_id(args, "record_id");
    if (!report || !record) co_return StepOutcome::invalid("report_name and record_id are required");
    // The positional arguments are the report name and a list of record ids, for example ["name",
    // [12]]. The rendered content is not passed on; the reply just states that the report was
    // generated.
    auto rendered = co_await c.execute_kw("ir.actions.report", "render_qweb_pdf",
                                          json::array({*report, json::array({*record})}), json::object());
    if (!rendered) co_return StepOutcome::failure(fmt::format("Report generation failed: {}", rendered.error()));
    co_return StepOutcome::success(fmt::format("Report '{}' generated for record {}. Download from Odoo.", *report, *record));
}

// ---- the frame --------------------------------------------------------------------------------

std::string not_connected(std::string_view agent) {
    return fmt::format("Odoo not connected for agent '{}'. Call odoo_connect first.", agent);
}

// Serves as the credential opener for calls that must not connect by themselves: it returns an
// error where connect_agent's opener returns the decrypted credential.
std::expected<std::string, std::string> refuse_opening(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The agent's [odoo] override as its agent.toml says it, or why it cannot be known. Access
// rules that cannot be read refuse the connection rather than leave the agent unrestricted.
std::expected<std::optional<AgentOdooConfig>, std::string> read_agent_override(const std::filesystem::path& home,
                                                                               std::string_view agent) {
    // The id is checked before it becomes a directory name in the path below.
    if (!core::is_valid_agent_id(agent)) return std::unexpected("the agent id is not valid");
    auto text = core::read_file(home / "agents" / std::string(agent) / "agent.toml");
    if (!text) return std::unexpected(text.error().detail());
    auto doc = core::toml::parse(*text);
    if (!doc) return std::unexpected(doc.error().detail());
    // The result has two layers: an error means the rules are unknown, while an empty optional
    // means the file was read and holds no override. connect_agent refuses on the first and
    // carries on with the second.
    return AgentOdooConfig::read_agent_toml(*doc);
}

ToolResult connect_agent(ToolContext& ctx, const std::string& agent) {
    auto& pool = ctx.mcp.odoo_pool();
    auto doc = core::load_config_file(ctx.home());
    if (!doc && doc.error().kind == core::ConfigFileError::Kind::Invalid)
        return mcp_error(fmt::format("Invalid config.toml: {}", doc.error().detail));
    if (!doc) return mcp_error(fmt::format("Cannot read config.toml: {}", doc.error().detail));
    auto settings = OdooConfig::from_toml(*doc);
    // Checked before set_global, so an incomplete section leaves the pool's present settings in
    // place.
    if (settings.url.empty() || settings.db.empty())
        return mcp_error("Odoo not configured. Add [odoo] section to config.toml with url and db.");
    pool.set_global(std::move(settings));

    auto override_config = read_agent_override(ctx.home(), agent);
    if (!override_config) {
        // The old connection is dropped as well; otherwise the agent could go on working through
        // it under rules that can no longer be confirmed.
        pool.disconnect(agent);
        return mcp_error(fmt::format("Odoo access settings of agent '{}' cannot be read: {}", agent, override_config.error()));
    }
    if (*override_config) pool.register_agent(agent, std::move(**override_config));
    // The order matters: with the new settings and rules in place, dropping the old connector
    // makes the call below open a fresh one instead of handing back one opened under the earlier
    // settings.
    pool.disconnect(agent);

    const auto& home = ctx.home();
    // home is captured by reference, so this opener must not be kept beyond the call. The
    // credential is decrypted when the pool asks for it, and the error text reveals nothing about
    // its content.
    auto connector = pool.get_or_connect(agent, [&home](std::string_view sealed) -> std::expected<std::string, std::string> {
        if (auto plain = security::decrypt_value_silently(sealed, home)) return std::move(*plain);
        return std::unexpected("Odoo credential not found or could not be decrypted");
    });
    if (!connector) return mcp_error(fmt::format("Odoo connection failed: {}", connector.error()));
    const auto status = (*connector)->status();
    const auto key = pool.pool_key(agent);
    return tool_text(fmt::format("Connected to Odoo {} ({}) — {} v{}\n  agent={}, profile={}", status.url, status.db,
                                 status.edition, status.server_version, key.first, key.second));
}

ToolResult connection_status(ToolContext& ctx, const std::string& agent) {
    auto& pool = ctx.mcp.odoo_pool();
    if (!pool.is_connected(agent)) return tool_error(not_connected(agent));
    // is_connected has just answered yes, so no opening is expected. Should the connector vanish
    // between the two calls, the refusing opener turns that into the "slot lost" error instead of
    // a new connection.
    auto connector = pool.get_or_connect(agent, [](std::string_view) { return refuse_opening("unreachable"); });
    if (!connector) return mcp_error(fmt::format("Odoo status: connector slot lost: {}", connector.error()));
    const auto s = (*connector)->status();
    const auto key = pool.pool_key(agent);
    std::string modules;
    // The separator goes in front of each name but the first, giving "a, b" for two modules and an
    // empty string for none, which is shown as "none" below.
    for (const auto& m : s.installed_modules) modules += (modules.empty() ? "" : ", ") + m;
    return tool_text(fmt::format("Odoo connected (agent={}, profile={}): {} ({})\nEdition: {}\nVersion: {}\nUser ID: {}\nEE modules: {}",
                                 key.first, key.second, s.url, s.db, s.edition, s.server_version,
                                 s.uid ? std::to_string(*s.uid) : "-", modules.empty() ? "none" : modules));
}

// What a data tool's row carries: the action and model its calls are checked against (the
// generic tools name their model in an argument, and odoo_execute's action follows its method)
// and its step. Without a step, the row stands for a name no tool has.
struct OdooStep {
    // The tool rows fill this struct by position, so the order of the members must not change
    // without changing the rows. An empty action makes checked_call return nothing.
    std::string_view action;
    std::string_view model;  // empty: the argument below
    // When this is set, the model member is ignored and the name comes from the call's argument of
    // this name.
    std::string_view model_arg;
    bool action_by_method = false;
    // A plain function pointer; a null one makes run_data_tool answer with "Unknown Odoo tool".
    Awaitable (*run)(const OdooConnector&, const ToolArgs&) = nullptr;
};

// The action word and model a call is checked against; none for a generic tool without its
// model argument, nor for an unknown name.
std::optional<std::pair<std::string, std::string>> checked_call(const OdooStep& step, const ToolArgs& args) {
    if (step.action.empty()) return std::nullopt;
    if (step.model_arg.empty()) return std::pair{std::string(step.action), std::string(step.model)};
    // Returning nothing skips the permission gate, so a step whose row has a model_arg must itself
    // refuse a call without that argument. generic_search, generic_execute and generic_report do
    // so before they touch the connector.
    auto model = args.non_empty_text(step.model_arg);
    if (!model) return std::nullopt;
    // For odoo_execute with model "res.partner" and method "write" the pair is {"write",
    // "res.partner"}, so the write right is asked for and not the execute right. A missing method
    // counts as "execute" here and is refused later by the step.
    const std::string_view action = step.action_by_method ? execute_action(args.text("method").value_or("")) : step.action;
    return std::pair{std::string(action), std::string(*model)};
}

// The frame of every data tool: the permission gate, the connection look-up, the step and the
// audit record.
ToolResult run_data_tool(ToolContext& ctx, const ToolArgs& args, const OdooStep& step) {
    const std::string agent = ctx.default_agent();
    const std::string tool(ctx.tool_name);
    auto& pool = ctx.mcp.odoo_pool();
    if (auto call = checked_call(step, args)) {
        const auto& [action, model] = *call;
        // Permission is settled before the connection look-up, so a denial is reported and audited
        // even when the agent is not connected.
        if (auto allowed = check_action_permission(pool.for_agent(agent), action, model); !allowed) {
            ctx.mcp.audit({agent, tool, fmt::format("DENIED: {}/{} — {}", model, action, allowed.error()), false});
            return mcp_error(fmt::format("Odoo permission denied: {}", allowed.error()));
        }
    }
    auto connector = pool.get_or_connect(
        agent, [](std::string_view) { return refuse_opening("Odoo connector not initialised — call odoo_connect first"); });
    // Whatever the pool's reason, the caller gets the same advice to call odoo_connect first; the
    // opener's own text is not shown.
    if (!connector) return tool_error(not_connected(agent));
    const auto key = pool.pool_key(agent);

    // Blocks this thread until the step's coroutine is done. The connector variable stays in scope
    // for that time, which keeps the reference given to the step valid.
    const StepOutcome outcome = step.run ? ctx.mcp.runtime().block_on(step.run(**connector, args))
                                         : StepOutcome::failure(fmt::format("Unknown Odoo tool: {}", tool));
    // Returns ahead of the audit call, which is what keeps Invalid outcomes out of the audit
    // record.
    if (outcome.kind == StepOutcome::Kind::Invalid) return mcp_error(outcome.text);
    const bool ok = outcome.kind == StepOutcome::Kind::Success;
    // The record names the agent, the profile, the tool and the result, but neither the arguments
    // nor the error text.
    ctx.mcp.audit({agent, tool, fmt::format("profile={}; tool={}; ok={}", key.second, tool, ok), ok});
    return ok ? tool_text(outcome.text) : tool_error(fmt::format("Odoo error: {}", outcome.text));
}

}  // namespace

// Connecting and asking for the status bypass run_data_tool, so the action check and the audit
// call there do not apply to these two.
ToolResult odoo_connect(ToolContext& ctx, const ToolArgs&) { return connect_agent(ctx, ctx.default_agent()); }
ToolResult odoo_status(ToolContext& ctx, const ToolArgs&) { return connection_status(ctx, ctx.default_agent()); }

// Each data tool's row: the action and model its calls are checked against, and its step.
ToolResult odoo_crm_leads(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"search", "crm.lead", {}, false, crm_leads}); }
ToolResult odoo_crm_create_lead(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"create", "crm.lead", {}, false, crm_create_lead}); }
ToolResult odoo_crm_update_stage(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"write", "crm.lead", {}, false, crm_update_stage}); }
ToolResult odoo_sale_orders(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"search", "sale.order", {}, false, sale_orders}); }
ToolResult odoo_sale_create_quotation(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"create", "sale.order", {}, false, sale_create_quotation}); }
// Confirming calls a workflow method instead of writing fields, so it is checked against the
// execute right and not against write.
ToolResult odoo_sale_confirm(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"execute", "sale.order", {}, false, sale_confirm}); }
ToolResult odoo_inventory_products(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"search", "product.product", {}, false, inventory_products}); }
ToolResult odoo_inventory_check(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"search", "stock.quant", {}, false, inventory_check}); }
ToolResult odoo_invoice_list(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"search", "account.move", {}, false, invoice_list}); }
ToolResult odoo_payment_status(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"search", "account.move", {}, false, payment_status}); }
ToolResult odoo_search(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"search", {}, "model", false, generic_search}); }
// The flag lets the method decide the right: "read" needs search, "copy" needs create, and the
// "execute" given here just marks the row as a known tool.
ToolResult odoo_execute(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"execute", {}, "model", true, generic_execute}); }
// The report name takes the model's place in the permission check, so an agent's rules see that
// name together with the execute action.
ToolResult odoo_report(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, {"execute", {}, "report_name", false, generic_report}); }
// The empty row skips the permission gate but still needs a connection: an unconnected agent is
// told to connect, a connected one gets the "Unknown Odoo tool" failure, which is audited.
ToolResult odoo_unknown(ToolContext& ctx, const ToolArgs& args) { return run_data_tool(ctx, args, OdooStep{}); }

}  // namespace vellomar::mcp::tools
