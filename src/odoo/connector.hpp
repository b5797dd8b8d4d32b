// One authenticated connection to one Odoo database: the credentials, the server's edition and
// the record operations. It holds no socket: every call is its own HTTP exchange, so one
// connector serves any number of concurrent callers. Made only by connect, never changed
// afterwards, shared behind shared_ptr by the MCP server's connector pool.
#pragma once

#include "net/http_client.hpp"
#include "odoo/config.hpp"
#include "odoo/edition.hpp"
#include "odoo/rpc.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::odoo {

struct OdooStatus {
    bool connected = false;
    std::optional<std::int64_t> uid;
    std::string url;
    std::string db;
    std::string edition;
    std::string server_version;
    std::vector<std::string> installed_modules;
};

// What connect needs beside the settings: the time limits of every call and the wait between
// sign-in attempts (tests pass one that only records).
struct ConnectOptions {
    odoo::Timeouts timeouts;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

inline constexpr int AUTH_ATTEMPTS = 3;

class OdooConnector {
public:
    using Shared = std::shared_ptr<const OdooConnector>;

    // Checks the settings (url and db set; an https:// url, or http:// for a loopback host),
    // signs in (three attempts, 100 ms and 500 ms apart), then detects the edition, whose
    // failure only leaves it Unknown.
    static boost::asio::awaitable<std::expected<Shared, std::string>> connect(const odoo::OdooConfig& settings,
                                                                             std::string secret,
                                                                             net::HttpClient client,
                                                                             ConnectOptions options = {});

    boost::asio::awaitable<odoo::CallResult> execute_kw(std::string_view model, std::string_view method,
                                                       nlohmann::json args, nlohmann::json kwargs) const;
    boost::asio::awaitable<odoo::CallResult> search_read(std::string_view model, nlohmann::json domain,
                                                        std::vector<std::string> fields, std::uint64_t limit) const;
    // The new record's id: an integer answer, or the first element of an array answer.
    boost::asio::awaitable<std::expected<std::int64_t, std::string>> create(std::string_view model,
                                                                           nlohmann::json values) const;
    boost::asio::awaitable<odoo::CallResult> write(std::string_view model, std::vector<std::int64_t> ids,
                                                  nlohmann::json values) const;

    OdooStatus status() const;

    const std::string& url() const { return url_; }
    const std::string& db() const { return db_; }
    std::optional<std::int64_t> uid() const { return uid_; }
    const net::HttpClient& client() const { return client_; }
    odoo::Timeouts timeouts() const { return timeouts_; }

    // System, security, messaging, payroll and payment models no tool may reach by name:
    // an exact, case-sensitive list.
    static bool is_model_blocked(std::string_view model);
    // Models that install code or hold credentials and are not blocked outright (modules and
    // their wizards, settings, API keys, views, reports): a tool reaches them only for an agent
    // whose allowed_models names them. No blocked model is one of them.
    static bool needs_naming(std::string_view model);

    // Built by connect; public only so make_shared can reach it.
    struct Parts {
        std::optional<std::int64_t> uid;
        std::string url, db, secret;
        net::HttpClient client;
        odoo::Timeouts timeouts;
    };
    explicit OdooConnector(Parts parts);

private:
    std::optional<std::int64_t> uid_;
    std::string url_;
    std::string db_;
    std::string secret_;
    odoo::EditionGate edition_;
    net::HttpClient client_;
    odoo::Timeouts timeouts_;
};

// The id of a create answer, or "Unexpected create response: {}".
std::expected<std::int64_t, std::string> read_create_answer(const nlohmann::json& answer);

}  // namespace vellomar::odoo
