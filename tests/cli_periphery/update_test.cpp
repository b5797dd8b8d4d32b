// `update` against a release service on loopback: each branch (up to date, Homebrew, no asset,
// no terminal, declined, confirmed, --yes), the notes shown without terminal controls, and the
// failures that end it with an error.
#include "cli/commands/update.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "net/test_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <mutex>

namespace vellomar::test {
namespace {

namespace up = gateway::updater;
namespace fs = std::filesystem;
using cli::commands::UpdateSetting;

constexpr std::string_view ASSET_PATH = "/vellomar/vellomar/releases/download/v9.9.9/vellomar.tar.gz";

struct ReleaseFake {
    struct State {
        std::mutex mu;
        std::map<std::string, net::HttpResponse> files;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::unique_ptr<testnet::ServerHarness> server;
    ReleaseFake() {
        net::Router r;
        r.fallback([s = state](const net::HttpRequest& req, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
            std::lock_guard lock(s->mu);
            auto it = s->files.find(req.path);
            co_return it == s->files.end() ? net::HttpResponse(404, {}, "") : it->second;
        });
        server = std::make_unique<testnet::ServerHarness>(std::move(r));
    }
    std::string web() const { return fmt::format("http://127.0.0.1:{}", server->port()); }
    void serve(const std::string& path, net::HttpResponse r) {
        std::lock_guard lock(state->mu);
        state->files.insert_or_assign(path, std::move(r));
    }
    void latest(const std::string& tag, const std::string& notes, bool with_asset) {
        nlohmann::json assets = nlohmann::json::array();
        if (with_asset)
            assets.push_back({{"name", fmt::format("vellomar-{}", up::PLATFORM_ASSET_SUFFIX)},
                              {"browser_download_url", web() + std::string(ASSET_PATH)}});
        nlohmann::json release = {{"tag_name", tag}, {"body", notes}, {"published_at", "2026-12-01T00:00:00Z"}, {"assets", assets}};
        serve("/repos/vellomar/vellomar/releases/latest", net::HttpResponse::json(200, release.dump()));
    }
};

std::string archive_of(const fs::path& scratch, const std::string& content) {
    const auto stage = scratch / "stage";
    fs::create_directories(stage);
    std::ofstream(stage / "vellomar") << content;
    fs::permissions(stage / "vellomar", fs::perms(0755));
    core::Command tar("tar");
    tar.args = {"-czf", (scratch / "a.tar.gz").string(), "-C", stage.string(), "vellomar"};
    tar.time_limit(std::chrono::seconds(20));
    EXPECT_TRUE(core::run_process(tar));
    std::ifstream in(scratch / "a.tar.gz", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Run {
    bool ok = false;
    std::string error;
    std::string out;
};

struct UpdateBench {
    ReleaseFake fake;
    TempHome home;
    core::Runtime rt{2};
    fs::path exe = home / "bin/vellomar";
    std::string origin = fake.web();
    UpdateBench() {
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "old binary";
        fs::permissions(exe, fs::perms(0755));
    }
    Run run(bool yes, std::string input, bool interactive,
            std::optional<up::InstallMethod> method = up::InstallMethod::Standalone) {
        std::FILE* in = ::fmemopen(input.data(), input.size() + (input.empty() ? 1 : 0), "r");
        char* buf = nullptr;
        std::size_t size = 0;
        std::FILE* out = ::open_memstream(&buf, &size);
        UpdateSetting s;
        s.origins.api = origin;
        s.origins.web = origin;
        s.origins.assets = origin;
        s.current_version = "1.16.0";
        s.in = in;
        s.out = out;
        s.interactive = interactive;
        s.install_method = method;
        s.executable = exe;
        auto result = cli::commands::run_update(yes, s, rt);
        std::fclose(out);
        std::fclose(in);
        Run r{result.has_value(), result ? "" : result.error().message().value_or(""), std::string(buf, size)};
        std::free(buf);
        return r;
    }
};

const std::string HEAD_NEW = "Checking for updates...\n  Current version: 1.16.0\n  Latest version:  9.9.9\n"
                             "  Install method:  Standalone\n\n  New version available!\n";

TEST(Update, EachBranchPrintsItsTextsAndEndsWithSuccess) {
    UpdateBench b;
    b.fake.latest("v1.16.0", "notes", true);
    auto r = b.run(false, "", true);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "Checking for updates...\n  Current version: 1.16.0\n  Latest version:  1.16.0\n"
                     "  Install method:  Standalone\n\n  Already up to date!\n");

    b.fake.latest("v9.9.9", "one\r\ntwo\r\n\x1b]0;owned\x07three \x1b[31mred\x1b[0m\xc2\x9b\n4\n5\n6\n", true);
    const std::string notes = "\n  Release notes:\n    one\n    two\n    three red\n    4\n    5\n    ...\n";
    r = b.run(false, "", true, up::InstallMethod::Homebrew);
    EXPECT_EQ(r.out, "Checking for updates...\n  Current version: 1.16.0\n  Latest version:  9.9.9\n"
                     "  Install method:  Homebrew\n\n  New version available!\n" + notes +
                     "\n  Homebrew installation detected.\n  Please run: brew upgrade vellomar\n");

    struct Case {
        std::string what, input;
        bool interactive;
        std::string tail;
    };
    const Case cases[] = {
        {"no terminal", "y\n", false, "\n  Non-interactive mode detected. Use --yes to auto-confirm.\n"},
        {"yes is not y", "yes\n", true, "\n  Apply update? [y/N]   Update cancelled.\n"},
        {"empty answer", "\n", true, "\n  Apply update? [y/N]   Update cancelled.\n"},
        {"end of input", "", true, "\n  Apply update? [y/N]   Update cancelled.\n"},
    };
    for (const auto& c : cases) {
        r = b.run(false, c.input, c.interactive);
        EXPECT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.out, HEAD_NEW + notes + c.tail) << c.what;
    }
    EXPECT_EQ(core::sha256_hex("old binary"), core::sha256_hex([&] {
                  std::ifstream in(b.exe);
                  return std::string{std::istreambuf_iterator<char>(in), {}};
              }()));

    b.fake.latest("v9.9.9;rm -rf ~", "", false);
    r = b.run(false, "", true);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "Checking for updates...\n  Current version: 1.16.0\n  Latest version:  9.9.9;rm -rf ~\n"
                     "  Install method:  Standalone\n\n  New version available!\n\n"
                     "  No pre-built binary available for this platform.\n"
                     "  Please build from source: git clone --branch 'v9.9.9;rm -rf ~' " + b.fake.web() +
                     "/vellomar/vellomar.git vellomar && cd vellomar && make\n");
}

TEST(Update, InstallsAfterConfirmationAndReportsFailuresAsErrors) {
    UpdateBench b;
    const auto archive = archive_of(b.home / "scratch", "#!/bin/sh\necho 9.9.9\n");
    b.fake.latest("v9.9.9", "", true);
    b.fake.serve(std::string(ASSET_PATH), net::HttpResponse(200, {}, archive));
    b.fake.serve(std::string(ASSET_PATH) + ".sha256", net::HttpResponse(200, {}, std::string(64, '0') + "  x\n"));
    auto r = b.run(true, "", false);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("SHA-256 checksum mismatch!\n  Expected: " + std::string(64, '0')), std::string::npos) << r.error;
    EXPECT_TRUE(r.out.ends_with("\n  Downloading and installing...\n"));

    b.fake.serve(std::string(ASSET_PATH) + ".sha256", net::HttpResponse(200, {}, core::sha256_hex(archive) + "  x\n"));
    r = b.run(false, "  Y \n", true);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, HEAD_NEW + "\n  Apply update? [y/N] \n  Downloading and installing...\n"
                                "  Update installed. The service will restart automatically.\n\n"
                                "  Please restart Vellomar to use the new version.\n");
    std::ifstream in(b.exe);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "#!/bin/sh\necho 9.9.9\n");

    // An unreachable release service: only the first line is printed.
    UpdateBench gone;
    gone.fake.server.reset();
    r = gone.run(true, "", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "Checking for updates...\n");
    EXPECT_TRUE(r.error.starts_with("gateway error: Failed to fetch release info: ")) << r.error;
}

TEST(Update, VersionComparisonReadsThreeNumericParts) {
    struct Case {
        const char* current;
        const char* latest;
        bool newer;
    };
    const Case cases[] = {
        {"1.16.0", "v1.16.1", true},  {"1.16.0", "1.16.0-beta.2", false}, {"1.9.0", "1.10.0", true},
        {"1.16.0", "2", true},        {"1.16.0", "abc", false},           {"1.2.3.4", "1.2.3.5", false},
        {"1.0.0", "V2.0.0", false},   {"1.0.0", "vv2.0.0", false},         {"1.0.0", "+2.0.0", true},
        {"1.0.0", "1.0.4294967296", false}, {"1.0.0", "1.0. 1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(up::is_newer(c.current, c.latest), c.newer) << c.current << " vs " << c.latest;
}

}  // namespace
}  // namespace vellomar::test
