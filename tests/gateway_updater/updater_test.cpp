#include "core/runtime.hpp"
#include "gateway/updater/updater.hpp"
#include "net/test_server.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <mutex>

namespace {

namespace up = vellomar::gateway::updater;
namespace net = vellomar::net;
using vellomar::core::Runtime;

TEST(ReleaseCheck, VersionComparison) {
    struct Case {
        const char* current;
        const char* latest;
        bool newer;
    } cases[] = {
        {"1.16.0", "1.17.0", true},  {"1.16.0", "1.16.0", false}, {"1.16.0", "1.16.0-rc1", false},
        {"1.16.9", "1.17", true},    {"1.16.0", "1.16.0.5", false}, {"9.9.9", "10.0.0", true},
        {"1.2.3", "1.2.x", false},   {"1.2.3", "1.3.0-beta", true},
    };
    for (const auto& c : cases) EXPECT_EQ(up::is_newer(c.current, c.latest), c.newer) << c.current << " " << c.latest;
}

// Detection goes by the directories in the path: the files are empty, so their content can play no
// part.
TEST(ReleaseCheck, InstallMethodFromTheExecutablePath) {
    vellomar::test::TempHome home;
    struct Case {
        const char* dir;
        up::InstallMethod method;
    } cases[] = {
        {"opt/homebrew/bin", up::InstallMethod::Homebrew},  {"x/Cellar/vellomar/1.0/bin", up::InstallMethod::Homebrew},
        {"u/.vellomar/bin", up::InstallMethod::Standalone}, {"src/build/release/src/cli", up::InstallMethod::Source},
        {"p/target/debug", up::InstallMethod::Source},       {"usr/local/bin", up::InstallMethod::Standalone},
    };
    for (const auto& c : cases) {
        const auto exe = home.path() / c.dir / "vellomar";
        std::filesystem::create_directories(exe.parent_path());
        // The file has to exist, since a path that does not resolve gives Unknown, as the last
        // check shows.
        home.write(std::filesystem::relative(exe, home.path()).string(), "");
        EXPECT_EQ(up::detect_install_method(exe), c.method) << c.dir;
    }
    EXPECT_EQ(up::detect_install_method(home.path() / "missing"), up::InstallMethod::Unknown);
}

// The config file says true throughout the loop, so the rows that expect false prove that the
// environment variable overrides it. The match is exact: `true`, `yes` and `1` switch it on,
// `TRUE` and `on` do not. A variable set to an empty string counts as set, and so as off.
TEST(ReleaseCheck, AutoUpdateSwitch) {
    vellomar::test::TempHome home;
    home.write("config.toml", "[gateway]\nauto_update = true\n");
    struct Case {
        const char* env;  // nullptr: unset
        bool on;
    } cases[] = {{nullptr, true}, {"true", true}, {"yes", true}, {"1", true},
                 {"TRUE", false}, {"on", false},  {"", false},   {"false", false}};
    for (const auto& c : cases) {
        // The last argument makes setenv replace the value of the previous row. The variable
        // belongs to the whole process, so it is removed after the loop; otherwise it would also
        // hide the config file in the check that follows.
        if (c.env) ::setenv("VELLOMAR_AUTO_UPDATE", c.env, 1);
        else ::unsetenv("VELLOMAR_AUTO_UPDATE");
        EXPECT_EQ(up::auto_update_enabled(home.path()), c.on) << (c.env ? c.env : "(unset)");
    }
    ::unsetenv("VELLOMAR_AUTO_UPDATE");
    // The table header lacks its closing bracket, so the file is not valid TOML. The setting then
    // falls back to off, even though the line below it says true.
    home.write("config.toml", "[gateway\nauto_update = true\n");
    EXPECT_FALSE(up::auto_update_enabled(home.path()));
}

// A release service on loopback: answers /repos/<slug>/releases/latest with what the test set.
struct FakeReleases {
    // The mutex and the answer are held by shared pointers so that the handler can own them
    // together with this struct.
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<net::HttpResponse> answer = std::make_shared<net::HttpResponse>(net::HttpResponse::json(200, "{}"));
    std::unique_ptr<testnet::ServerHarness> server;

    FakeReleases() {
        net::Router r;
        // Local copies for the lambda to capture; it then holds the pointers themselves and not
        // `this`.
        auto mu_ = mu;
        auto a = answer;
        r.get("/repos/{owner}/{name}/releases/latest",
              [mu_, a](const net::HttpRequest&, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
                  // Held while the answer is copied into the response. Nothing is awaited in
                  // between, so the lock is not carried over a suspension.
                  std::lock_guard lock(*mu_);
                  co_return *a;
              });
        // A fixed answer with its own version, 3.0.0, so a test can tell that a redirect was
        // followed and not answered from the usual path.
        r.get("/moved", [](const net::HttpRequest&, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
            co_return net::HttpResponse(200, {}, R"({"tag_name":"v3.0.0","assets":[]})");
        });
        server = std::make_unique<testnet::ServerHarness>(std::move(r));
    }
    void set(net::HttpResponse r) {
        std::lock_guard lock(*mu);
        *answer = std::move(r);
    }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", server->port()); }
    up::CheckOptions options(std::string current = "1.16.0") const {
        up::CheckOptions o;
        o.origins.api = origin();
        // Not the fake's address, so a check that turned to the web origin would not get the
        // answer set here.
        o.origins.web = "http://127.0.0.1:1";
        o.current_version = std::move(current);
        o.timeout = std::chrono::milliseconds(3000);
        return o;
    }
};

// Runs one check to completion on the caller's runtime. The options move into the coroutine, so it
// does not depend on the caller's copy.
std::expected<up::UpdateInfo, std::string> check(Runtime& rt, up::CheckOptions o) {
    return rt.block_on(up::check_update(std::move(o)));
}

TEST(ReleaseCheck, ReadsTheLatestReleaseFromTheService) {
    FakeReleases fake;
    Runtime rt(2);
    const std::string suffix(up::PLATFORM_ASSET_SUFFIX);
    std::string long_body;
    // 10,000 characters in 15,000 bytes, three bytes for each pair. A cut after 8192 bytes would
    // fall inside an `é`, because 8192 = 2730 * 3 + 2, so the test tells a limit in characters
    // from one in bytes.
    for (int i = 0; i < 10000; ++i) long_body += i % 2 ? "é" : "a";
    // Two assets end in the platform suffix and have different addresses, so the result shows that
    // the first match is taken. No checksum asset is listed.
    nlohmann::json release = {{"tag_name", "v1.17.0"},
                              {"body", long_body},
                              {"published_at", "2026-12-01T00:00:00Z"},
                              {"assets",
                               {{{"name", "vellomar-other.tar.gz"}, {"browser_download_url", "https://x/other"}},
                                {{"name", "vellomar-" + suffix}, {"browser_download_url", "https://x/first"}},
                                {{"name", suffix}, {"browser_download_url", "https://x/second"}}}}};
    fake.set(net::HttpResponse::json(200, release.dump()));
    auto info = check(rt, fake.options());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->latest_version, "1.17.0");
    EXPECT_TRUE(info->available);
    EXPECT_EQ(info->download_url, "https://x/first");
    // Formed by adding `.sha256` to the chosen download address; the release itself does not name
    // it.
    EXPECT_EQ(info->checksum_url, "https://x/first.sha256");
    EXPECT_EQ(info->published_at, "2026-12-01T00:00:00Z");
    EXPECT_EQ(info->release_notes, long_body.substr(0, 4096 * 3));  // 8192 characters, half of them two bytes

    // Up to date, no matching asset, null body.
    fake.set(net::HttpResponse::json(200, R"({"tag_name":"1.16.0","body":null,"assets":[]})"));
    // This tag has no leading `v`, which must be accepted as well. Without a matching asset both
    // addresses stay empty and the check still succeeds.
    info = check(rt, fake.options());
    ASSERT_TRUE(info) << info.error();
    EXPECT_FALSE(info->available);
    EXPECT_EQ(info->download_url, "");
    EXPECT_EQ(info->checksum_url, "");
    EXPECT_EQ(info->release_notes, "");
}

TEST(ReleaseCheck, Failures) {
    FakeReleases fake;
    Runtime rt(2);
    struct Case {
        net::HttpResponse answer;
        std::string starts;
    };
    // The 403 and 404 answers carry valid JSON, so their errors show that the status is looked at
    // before the body. Where an expected text ends in a colon, the rest comes from the JSON parser
    // and is left out of the comparison.
    const std::vector<Case> cases = {
        {net::HttpResponse::json(403, "{}"), "GitHub API returned 403 Forbidden"},
        {net::HttpResponse::json(404, "{}"), "GitHub API returned 404 Not Found"},
        {net::HttpResponse::json(200, R"({"tag_name":"v2.0.0"})"), "Failed to parse release JSON: missing field `assets`"},
        {net::HttpResponse::json(200, "not json"), "Failed to parse release JSON: "},
        {net::HttpResponse(302, {{"Location", "http://127.0.0.2:9/evil"}}, ""),
         "Failed to fetch release info: Redirect blocked in check_update: http://127.0.0.2:9/evil"},
    };
    for (const auto& c : cases) {
        fake.set(c.answer);
        auto info = check(rt, fake.options());
        ASSERT_FALSE(info) << c.starts;
        EXPECT_TRUE(info.error().starts_with(c.starts)) << info.error();
    }
    // A redirect within the API origin is followed.
    fake.set(net::HttpResponse(302, {{"Location", fake.origin() + "/moved"}}, ""));
    // The answer comes from `/moved` on the same origin, in contrast to the last case above, whose
    // redirect names another host.
    auto info = check(rt, fake.options());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->latest_version, "3.0.0");
}

// What one run of the loop produced. It is filled from callbacks while the loop runs, and
// run_checker hands out a copy once the loop has ended.
struct CheckerRun {
    std::vector<std::string> frames;
    std::vector<std::string> logs;
    int restarts = 0;
};

// Runs the loop until `done` holds for what it has produced, or until `limit` passes; a loaded machine
// only makes the run longer, never cuts a cycle short.
CheckerRun run_checker(const std::filesystem::path& home, bool auto_update, up::UpdateInfo info,
                       std::expected<up::ApplyResult, std::string> applied,
                       std::function<bool(const CheckerRun&)> done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Runtime rt(2);
    vellomar::test::InfoLogs info_logs;
    auto result = std::make_shared<CheckerRun>();
    auto mu = std::make_shared<std::mutex>();
    // The tap receives log lines from the whole process, so lines of other targets are dropped. It
    // is removed before the function returns, or later tests would still feed this result.
    const int tap = vellomar::log::add_tap([result, mu](vellomar::log::Level, std::string_view target, std::string_view line) {
        if (target.find("updater") == std::string_view::npos) return;
        std::lock_guard lock(*mu);
        result->logs.emplace_back(line);
    });
    auto events = vellomar::gateway::server::Broadcast::create();
    auto sub = events->subscribe([result, mu](const std::string& text) {
        std::lock_guard lock(*mu);
        result->frames.push_back(text);
    });
    std::stop_source stop;
    up::UpdateChecker c;
    c.event_tx = events;
    c.home = home;
    c.auto_update = auto_update;
    // Returns the same release on each cycle, so a run over several cycles finds the same update
    // again and again.
    c.check = [info]() -> boost::asio::awaitable<std::expected<up::UpdateInfo, std::string>> { co_return info; };
    c.apply = [applied](const up::UpdateInfo&) -> boost::asio::awaitable<std::expected<up::ApplyResult, std::string>> {
        co_return applied;
    };
    // The restart is counted before the stop is requested, so a test that sees the loop end also
    // sees the count. The lock is released first because request_stop runs registered stop
    // callbacks on the calling thread.
    c.request_restart = [result, mu, &stop] {
        {
            std::lock_guard lock(*mu);
            ++result->restarts;
        }
        stop.request_stop();
    };
    c.timing = {std::chrono::milliseconds(1), std::chrono::milliseconds(40), std::chrono::milliseconds(1)};
    auto token = stop.get_token();
    // Polls about every 5 ms and ends on the test's condition, on the deadline, or when a restart
    // has already stopped the loop. It refers to `stop` on this function's stack and so must be
    // joined before the function returns.
    std::thread stopper([&stop, result, mu, done, limit] {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            {
                // Released before the sleep below, otherwise the log and broadcast callbacks would
                // have to wait for it.
                std::lock_guard lock(*mu);
                // Without a condition the run lasts until the limit, which suits tests that expect
                // nothing to happen.
                if (done && done(*result)) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Ends the loop in the two cases where no restart did; a repeated request has no effect.
        stop.request_stop();
    });
    // Blocks until the loop has noticed the stop and returned, so its audit file can be read after
    // this call.
    rt.block_on(up::update_checker_loop(std::move(c), token));
    stopper.join();
    vellomar::log::remove_tap(tap);
    std::lock_guard lock(*mu);
    return *result;
}

// A release that the loop treats as an update. The flag decides this and not the two version
// strings: the test below clears it, leaves the versions as they are and expects silence.
up::UpdateInfo newer() {
    up::UpdateInfo info;
    info.current_version = "1.0.0";
    info.latest_version = "1.1.0";
    info.available = true;
    info.install_method = up::InstallMethod::Standalone;
    return info;
}

TEST(UpdateChecker, NotifiesDashboardsWithoutInstalling) {
    vellomar::test::TempHome home;
    auto run = run_checker(home.path(), false, newer(), up::ApplyResult{true, true, "x"},
                           [](const CheckerRun& r) { return r.frames.size() >= 2; });
    ASSERT_GE(run.frames.size(), 2u);  // every cycle notifies again
    auto frame = nlohmann::json::parse(run.frames[0]);
    EXPECT_EQ(frame["event"], "system.update_available");
    EXPECT_EQ(frame["payload"]["latest_version"], "1.1.0");
    EXPECT_EQ(frame["payload"]["install_method"], "standalone");
    EXPECT_EQ(frame["payload"]["auto_update"], false);
    ASSERT_FALSE(run.logs.empty());
    EXPECT_NE(run.logs[0].find("New version available — notified dashboard clients"), std::string::npos);
    EXPECT_EQ(run.restarts, 0);
    EXPECT_FALSE(std::filesystem::exists(home / "security_audit.jsonl"));

    // Automatic installation is switched on here, so the silence can come only from the cleared
    // flag. With no condition given, the run lasts its full 150 ms.
    auto current = newer();
    current.available = false;
    run = run_checker(home.path(), true, current, up::ApplyResult{true, true, "x"}, nullptr,
                      std::chrono::milliseconds(150));
    EXPECT_TRUE(run.frames.empty());
    EXPECT_TRUE(run.logs.empty());
}

TEST(UpdateChecker, InstallsAuditsAndRestarts) {
    vellomar::test::TempHome home;
    // The restart callback stops the loop, so the run ends after one installation. This is why
    // exactly two frames are expected: the notice that an update is available, then the one that
    // it is installed.
    auto run = run_checker(home.path(), true, newer(), up::ApplyResult{true, true, "installed"},
                           [](const CheckerRun& r) { return r.restarts > 0; });
    EXPECT_EQ(run.restarts, 1);
    ASSERT_EQ(run.frames.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(run.frames[1])["event"], "system.update_installed");
    ASSERT_GE(run.logs.size(), 3u);
    EXPECT_NE(run.logs[0].find("Auto-update: downloading v1.1.0..."), std::string::npos);
    EXPECT_NE(run.logs[1].find("Auto-update installed v1.1.0"), std::string::npos);
    EXPECT_NE(run.logs[2].find("Auto-update: restarting for v1.1.0"), std::string::npos);
    const auto audit = home.read("security_audit.jsonl");
    const auto start = audit.find("auto_update_start");
    ASSERT_NE(start, std::string::npos);
    // The search begins at the start record, so the success record must come after it.
    EXPECT_NE(audit.find("auto_update_success", start), std::string::npos);
}

// The error text holds a line break, which must be turned into a space: `disk\nfull` is recorded
// as `disk full`. The audit file keeps one record per line, and a raw break would split the
// record.
TEST(UpdateChecker, FailedInstallIsAuditedOnOneLine) {
    vellomar::test::TempHome home;
    auto run = run_checker(home.path(), true, newer(), std::unexpected(std::string("disk\nfull")),
                           [](const CheckerRun& r) {
                               // Waits for the log line because a failed installation requests no
                               // restart that could end the run.
                               return std::ranges::any_of(r.logs, [](const std::string& l) {
                                   return l.find("Auto-update failed") != std::string::npos;
                               });
                           });
    EXPECT_EQ(run.restarts, 0);
    const auto audit = home.read("security_audit.jsonl");
    EXPECT_NE(audit.find("auto_update_failed"), std::string::npos);
    EXPECT_NE(audit.find("disk full"), std::string::npos);
}

}  // namespace
