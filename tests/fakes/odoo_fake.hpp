// A stand-in Odoo server on 127.0.0.1 over FakeHttpServer: POST /jsonrpc with common.version,
// common.authenticate, common.login and object.execute_kw (search_read over simple domains,
// create, write, unlink, named methods, render_qweb_pdf). Faults come back as Odoo's error
// objects; a model can be given an HTTP status or a delay; the edition follows the marker
// modules it reports. Every call is recorded with the TCP connection it came on.
#pragma once

#include "fakes/fake_http_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vellomar::test {

class OdooFake {
public:
    using json = nlohmann::json;

    struct Call {
        json id;
        std::string service, method;
        json args;
        std::uint64_t connection = 0;
        // execute_kw's model and method; empty for the common service.
        std::string model, model_method;
    };

    struct Settings {
        std::string db = "odoo";
        std::string login = "bot";
        std::string key = "odoo-key-123";
        std::int64_t uid = 7;
        std::string server_version = "17.0";
        std::vector<std::string> installed_modules;  // marker modules answered to ir.module.module
        bool refuse_modules = false;
        // Answers of successive authenticate calls (then the last one again); empty: the uid
        // when db, login and key match, else false.
        std::vector<json> authenticate_answers;
        std::optional<json> create_answer;
        std::map<std::string, int> model_status;                              // model -> HTTP status
        std::map<std::string, std::chrono::milliseconds> model_delay;         // model -> delay
        std::map<std::string, json> method_results;                           // "model.method" -> result
        std::map<std::string, std::string> method_errors;                     // "model.method" -> message
        std::set<std::string> reports = {"account.report_invoice"};
    };

    OdooFake() {
        server_.on("/jsonrpc", [this](const SeenRequest& r) { return answer(r); });
    }

    std::string url() const { return server_.base_url(); }
    FakeHttpServer& server() { return server_; }

    template <class F>
    void configure(F f) {
        std::lock_guard lock(mu_);
        f(settings_);
    }
    void add_records(const std::string& model, std::vector<json> records) {
        std::lock_guard lock(mu_);
        for (auto& r : records) records_[model].push_back(std::move(r));
    }
    std::vector<json> records(const std::string& model) const {
        std::lock_guard lock(mu_);
        auto it = records_.find(model);
        return it == records_.end() ? std::vector<json>{} : it->second;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // The execute_kw calls on one model.
    std::vector<Call> calls_on(const std::string& model) const {
        std::vector<Call> out;
        for (auto& c : calls())
            if (c.model == model) out.push_back(c);
        return out;
    }
    std::size_t count(const std::string& service, const std::string& method) const {
        auto all = calls();
        return static_cast<std::size_t>(std::ranges::count_if(all, [&](const Call& c) { return c.service == service && c.method == method; }));
    }
    void clear_calls() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }

    static json fault(const std::string& message) {
        return {{"code", 200}, {"message", "Odoo Server Error"}, {"data", {{"name", "odoo.exceptions.UserError"}, {"message", message}}}};
    }

private:
    static std::string lower(std::string s) {
        std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    }

    // A field of a record; "a.b" on a [id, name] pair reads the name.
    static json field_value(const json& record, const std::string& field) {
        const auto dot = field.find('.');
        const auto head = field.substr(0, dot);
        if (!record.contains(head)) return nullptr;
        const json& v = record[head];
        if (dot != std::string::npos) return v.is_array() && v.size() >= 2 ? v[1] : json(nullptr);
        return v;
    }

    static bool matches(const json& record, const json& domain) {
        if (!domain.is_array()) return true;
        for (const auto& cond : domain) {
            if (!cond.is_array() || cond.size() != 3 || !cond[0].is_string() || !cond[1].is_string()) continue;
            const json v = field_value(record, cond[0].get<std::string>());
            const std::string op = cond[1];
            const json& want = cond[2];
            const json plain = v.is_array() && !v.empty() ? v[0] : v;  // a pair compares by its id
            if (op == "=" && !(v == want || plain == want)) return false;
            if (op == "ilike" && !(v.is_string() && want.is_string() &&
                                   lower(v.get<std::string>()).find(lower(want.get<std::string>())) != std::string::npos))
                return false;
            if (op == "in" && !(want.is_array() && std::ranges::find(want, plain) != want.end())) return false;
        }
        return true;
    }

    FakeResponse rpc_result(const json& id, json result) {
        return {200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump()};
    }
    FakeResponse rpc_error(const json& id, const std::string& message) {
        return {200, json{{"jsonrpc", "2.0"}, {"id", id}, {"error", fault(message)}}.dump()};
    }

    FakeResponse answer(const SeenRequest& r) {
        const json body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("params")) return {400, "not json-rpc"};
        const json& params = body["params"];
        Call call{body.value("id", json()), params.value("service", ""), params.value("method", ""),
                  params.value("args", json::array()), r.connection, {}, {}};
        const json& args = call.args;
        if (call.service == "object" && args.is_array() && args.size() >= 5) {
            call.model = args[3].is_string() ? args[3].get<std::string>() : "";
            call.model_method = args[4].is_string() ? args[4].get<std::string>() : "";
        }
        std::optional<std::chrono::milliseconds> delay;
        std::optional<int> status;
        {
            std::lock_guard lock(mu_);
            calls_.push_back(call);
            if (auto it = settings_.model_delay.find(call.model); it != settings_.model_delay.end()) delay = it->second;
            if (auto it = settings_.model_status.find(call.model); it != settings_.model_status.end()) status = it->second;
        }
        if (delay) std::this_thread::sleep_for(*delay);
        auto res = dispatch(call);
        if (status) res.status = *status;
        return res;
    }

    FakeResponse dispatch(const Call& c) {
        std::lock_guard lock(mu_);
        const auto& s = settings_;
        const json& args = c.args;
        if (c.service == "common" && c.method == "version")
            return rpc_result(c.id, {{"server_version", s.server_version}, {"protocol_version", 1}});
        if (c.service == "common" && (c.method == "authenticate" || c.method == "login")) {
            if (!s.authenticate_answers.empty()) {
                const auto i = std::min(auth_seen_++, s.authenticate_answers.size() - 1);
                return rpc_result(c.id, s.authenticate_answers[i]);
            }
            const bool ok = args.is_array() && args.size() >= 3 && args[0] == s.db && args[1] == s.login && args[2] == s.key;
            return rpc_result(c.id, ok ? json(s.uid) : json(false));
        }
        if (c.service != "object" || c.method != "execute_kw" || args.size() < 7)
            return rpc_error(c.id, "unknown service or method");
        if (args[0] != s.db || args[1] != s.uid || args[2] != s.key) return rpc_error(c.id, "Access Denied");
        const json& pos = args[5];
        const json& kw = args[6];
        const std::string key = c.model + "." + c.model_method;
        if (auto it = s.method_errors.find(key); it != s.method_errors.end()) return rpc_error(c.id, it->second);
        if (auto it = s.method_results.find(key); it != s.method_results.end()) return rpc_result(c.id, it->second);

        if (c.model == "ir.module.module" && c.model_method == "search_read") {
            if (s.refuse_modules) return rpc_error(c.id, "You are not allowed to access 'Module' (ir.module.module) records.");
            json out = json::array();
            for (auto& m : s.installed_modules) out.push_back({{"id", out.size() + 1}, {"name", m}});
            return rpc_result(c.id, out);
        }
        auto& table = records_[c.model];
        if (c.model_method == "search_read") {
            const json domain = pos.is_array() && !pos.empty() ? pos[0] : json::array();
            const auto limit = kw.is_object() && kw.contains("limit") && kw["limit"].is_number() ? kw["limit"].get<std::size_t>() : 80;
            json out = json::array();
            for (const auto& rec : table) {
                if (out.size() >= limit) break;
                if (!matches(rec, domain)) continue;
                json row = {{"id", rec.value("id", json(0))}};
                if (kw.is_object() && kw.contains("fields") && kw["fields"].is_array())
                    for (const auto& f : kw["fields"])
                        if (f.is_string() && rec.contains(f.get<std::string>())) row[f.get<std::string>()] = rec[f.get<std::string>()];
                out.push_back(std::move(row));
            }
            return rpc_result(c.id, out);
        }
        if (c.model_method == "create") {
            if (s.create_answer) return rpc_result(c.id, *s.create_answer);
            json rec = pos.is_array() && !pos.empty() && pos[0].is_object() ? pos[0] : json::object();
            rec["id"] = static_cast<std::int64_t>(100 + table.size());
            table.push_back(rec);
            return rpc_result(c.id, rec["id"]);
        }
        if (c.model_method == "write" || c.model_method == "unlink") {
            const json ids = pos.is_array() && !pos.empty() ? pos[0] : json::array();
            for (auto it = table.begin(); it != table.end();) {
                if (std::ranges::find(ids, (*it)["id"]) == ids.end()) {
                    ++it;
                } else if (c.model_method == "unlink") {
                    it = table.erase(it);
                } else {
                    for (auto& [k, v] : pos[1].items()) (*it)[k] = v;
                    ++it;
                }
            }
            return rpc_result(c.id, true);
        }
        if (c.model == "ir.actions.report" && c.model_method == "render_qweb_pdf") {
            if (!pos.is_array() || pos.empty() || !pos[0].is_string() || !s.reports.contains(pos[0].get<std::string>()))
                return rpc_error(c.id, "The report could not be found");
            return rpc_result(c.id, json::array({"JVBERi0xLjQK", "pdf"}));
        }
        return rpc_result(c.id, true);
    }

    mutable std::mutex mu_;
    Settings settings_;
    std::size_t auth_seen_ = 0;
    std::map<std::string, std::vector<json>> records_;
    std::vector<Call> calls_;
    // Last, so its connections end before the state they answer from goes.
    FakeHttpServer server_;
};

}  // namespace vellomar::test
