// Installing a release over a stand-in executable in a temporary directory, downloaded from a
// release service on loopback. Archives are made with the system's tar, so the reader is tried on
// what real tools write.
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "gateway/updater/updater.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/update_actions.hpp"
#include "net/test_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

namespace {

namespace up = vellomar::gateway::updater;
namespace net = vellomar::net;
namespace fs = std::filesystem;
using vellomar::core::Runtime;

// A missing or unreadable file gives an empty string instead of an exception, so a comparison with
// the expected content fails in the test that asked for it.
std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent directories and replaces old content. The mode is set explicitly afterwards,
// so the result does not depend on the umask of the process. The temporary stream is closed at the
// end of its statement, so the content is complete before the mode changes or anything runs the
// file.
void put(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, mode);
}

// tar.gz of the named entries below `staging`; -P keeps absolute and ".." names as they are.
std::string tar_gz(const fs::path& staging, std::vector<std::string> entries, std::vector<std::string> flags = {}) {
    // The archive is written beside the staging directory, so tar does not meet its own output:
    // for `x/stage` it is `x/stage.tar.gz`. A second call with the same staging directory
    // overwrites it, which is harmless because the bytes are returned and not the path.
    const auto out = staging.parent_path() / (staging.filename().string() + ".tar.gz");
    vellomar::core::Command tar("tar");
    tar.args = {"-czf", out.string(), "-C", staging.string()};
    // Flags go in after `-C` and before the names, as in `tar -czf out -C stage -P ../vellomar`.
    // Relative names are therefore looked up from the staging directory.
    tar.args.insert(tar.args.end(), flags.begin(), flags.end());
    tar.args.insert(tar.args.end(), entries.begin(), entries.end());
    tar.time_limit(std::chrono::seconds(20));
    auto ran = vellomar::core::run_process(tar);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failed tar is
    // recorded with its error text and the function still returns whatever was written.
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_text : ran.error().detail());
    return read_whole(out);
}

// A shell script is enough to stand in for a release: it can be started, prints a version and
// exits with 0. The failing test runs below use scripts that exit with 3 or sleep. Its bytes are
// also what the tests look for in the installed file.
const std::string NEW_BINARY = "#!/bin/sh\necho ' 9.9.9 '\n";

// The release repository's download path and the asset host on one loopback server: the web origin
// is 127.0.0.1 and the asset origin "localhost", so a redirect between them is a change of origin.
struct FakeRelease {
    // Shared by the test, which fills it, and the request handler, which runs on the server's
    // side. `mu` guards the map and the counter.
    struct State {
        std::mutex mu;
        std::map<std::string, net::HttpResponse> files;
        std::chrono::milliseconds delay{0};
        int requests = 0;
    };
    // The handler holds its own reference to the state, so it stays valid for as long as the
    // router keeps the handler, whatever becomes of this struct.
    std::shared_ptr<State> state = std::make_shared<State>();
    std::unique_ptr<testnet::ServerHarness> server;
    // options() leaves the repository at its default, so this path has to lie under that
    // repository for the updater to accept it.
    static constexpr std::string_view ASSET = "/vellomar/vellomar/releases/download/v9.9.9/vellomar.tar.gz";

    FakeRelease() {
        net::Router r;
        // A fallback sees whichever path is asked for, so tests can add addresses such as
        // `/blob/1` without new routes. The path must match a key exactly; the rest get 404 and
        // still raise the request counter.
        r.fallback([s = state](const net::HttpRequest& req, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
            net::HttpResponse answer(404, {}, "");
            std::chrono::milliseconds delay{0};
            {
                // The lock ends with this block, before the co_await below. Held across the wait,
                // it would block other requests and could be released on a different thread than
                // the one that took it. That is why the answer and the delay are copied out.
                std::lock_guard lock(s->mu);
                ++s->requests;
                if (auto it = s->files.find(req.path); it != s->files.end()) answer = it->second;
                delay = s->delay;
            }
            if (delay.count() > 0) co_await vellomar::core::sleep_for(delay, {});
            co_return answer;
        });
        server = std::make_unique<testnet::ServerHarness>(std::move(r));
    }
    std::string web() const { return fmt::format("http://127.0.0.1:{}", server->port()); }
    std::string assets() const { return fmt::format("http://localhost:{}", server->port()); }
    // Replaces an earlier answer for the same path, so a test can publish a full release and then
    // spoil one part of it.
    void serve(const std::string& path, net::HttpResponse r) {
        std::lock_guard lock(state->mu);
        state->files.insert_or_assign(path, std::move(r));
    }
    // The archive at the download address, and its checksum file in the usual "<digest>  <name>" form.
    void release(const std::string& archive) {
        serve(std::string(ASSET), net::HttpResponse(200, {}, archive));
        // The digest is computed from the same bytes that are served, so the pair matches until a
        // test replaces one of the two.
        serve(std::string(ASSET) + ".sha256", net::HttpResponse(200, {}, vellomar::core::sha256_hex(archive) + "  vellomar.tar.gz\n"));
    }
    int requests() const {
        std::lock_guard lock(state->mu);
        return state->requests;
    }
    // Both addresses follow from the server's port. The checksum address is the download address
    // with `.sha256` added, matching the key that release() fills.
    up::UpdateInfo info() const {
        up::UpdateInfo i;
        i.download_url = web() + std::string(ASSET);
        i.checksum_url = i.download_url + ".sha256";
        return i;
    }
    // Points the updater at the loopback server and at the given file. The time limits bound a
    // stuck run at ten seconds per step; a test that wants a shorter one changes its copy.
    up::ApplyOptions options(const fs::path& exe) const {
        up::ApplyOptions o;
        o.origins.web = web();
        o.origins.assets = assets();
        o.current_version = "1.16.0";
        o.executable = exe;
        o.request_timeout = std::chrono::seconds(10);
        o.test_run_timeout = std::chrono::seconds(10);
        return o;
    }
};

// An installed executable in its own directory, as the updater finds it.
struct Installed {
    // Must stay the first member: `dir` and `exe` are initialised from it in declaration order.
    vellomar::test::TempHome home;
    fs::path dir = home / "bin";
    fs::path exe = dir / "vellomar";
    Installed() {
        put(exe, "old binary", fs::perms(0755));
        // Set explicitly because a permissive umask could leave the new directory group writable,
        // and the updater refuses such a directory, as the "shared directory" case shows.
        fs::permissions(dir, fs::perms(0755));
    }
    // Anything the updater left beside the executable.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path() != exe) names.push_back(e.path().filename().string());
        // Directory order is unspecified, so compare the result with an empty list or sort it
        // first.
        return names;
    }
};

// Stages one file with mode 0755 and packs that entry alone, so other files left in the same
// staging directory stay out of the archive. Give a scratch directory outside `bin`, or it would
// show up in leftovers().
std::string archive_with(const fs::path& scratch, const std::string& entry, const std::string& content) {
    put(scratch / "stage" / entry, content, fs::perms(0755));
    return tar_gz(scratch / "stage", {entry});
}

// The full path of a successful installation: redirect, checksum, test run, swap and clean-up. The
// updater is given a symbolic link, and the link must survive while the file it points to is
// replaced.
TEST(UpdateInstall, SwapsTheExecutableThroughItsLinkAndDropsTheBackup) {
    FakeRelease fake;
    Installed inst;
    const auto archive = archive_with(inst.home / "scratch", "dist/vellomar", NEW_BINARY);
    // The archive is fetched from the asset host after a redirect; the checksum is in upper case.
    fake.serve(std::string(FakeRelease::ASSET), net::HttpResponse(302, {{"Location", fake.assets() + "/blob/1"}}, ""));
    fake.serve("/blob/1", net::HttpResponse(200, {}, archive));
    std::string upper = vellomar::core::sha256_hex(archive);
    // std::toupper is defined for unsigned char values and EOF, hence the inner cast.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fake.serve(std::string(FakeRelease::ASSET) + ".sha256", net::HttpResponse(200, {}, upper + "  vellomar.tar.gz\n"));
    // A backup left by an earlier run must neither stop the installation nor remain after it; the
    // empty leftovers at the end cover this file too.
    put(inst.dir / "vellomar.bak", "stale backup");
    const auto link = inst.home / "vellomar-link";
    fs::create_symlink(inst.exe, link);

    Runtime rt(2);
    auto result = rt.block_on(up::apply_update(fake.info(), fake.options(link)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->installed);
    EXPECT_TRUE(result->needs_restart);
    EXPECT_EQ(result->message, "Update installed. The service will restart automatically.");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_whole(inst.exe), NEW_BINARY);
    // The mask drops set-id and sticky bits, so just the nine permission bits are compared.
    EXPECT_EQ(fs::status(inst.exe).permissions() & fs::perms(0777), fs::perms(0755));
    EXPECT_EQ(inst.leftovers(), std::vector<std::string>{});
}

// Each case spoils one thing in an otherwise valid release and expects its own error, the old file
// content and an empty surrounding directory. Cases share one server and one installation, so the
// loop below restores both before each.
TEST(UpdateInstall, RefusalsAndFailuresLeaveTheOldExecutableAlone) {
    FakeRelease fake;
    Installed inst;
    const auto good = archive_with(inst.home / "good", "vellomar", NEW_BINARY);
    const auto digest = vellomar::core::sha256_hex(good);
    const std::string asset(FakeRelease::ASSET);

    struct Case {
        std::string name;
        // Changes either this call's info and options or the server and the directory. The first
        // two are fresh copies for each case; the others persist until the loop resets them.
        std::function<void(up::UpdateInfo&, up::ApplyOptions&)> setup;
        std::string error;  // the start of the error text
    };
    // Order matters little, since each case starts from a good release. In "checksum with a
    // character more" the file holds 65 characters of which the first 64 are the right digest, so
    // a comparison that stopped at 64 would let it pass. A lone newline counts as no digest at
    // all, hence "got 0 chars".
    const std::vector<Case> cases = {
        {"no checksum url", [](auto& i, auto&) { i.checksum_url.clear(); },
         "No checksum URL provided — refusing update without integrity verification"},
        {"other repository", [&](auto& i, auto&) { i.download_url = fake.web() + "/someone/else/releases/download/v1/x.tar.gz"; },
         "Rejected unsafe download URL: "},
        {"checksum outside the release", [&](auto& i, auto&) { i.checksum_url = fake.web() + "/x.sha256"; },
         "Rejected unsafe checksum URL: "},
        {"redirect to another host",
         [&](auto&, auto&) { fake.serve(asset, net::HttpResponse(302, {{"Location", "http://127.0.0.2:9/x"}}, "")); },
         "Download failed: Redirect to non-whitelisted URL blocked: http://127.0.0.2:9/x"},
        {"archive missing", [&](auto&, auto&) { fake.serve(asset, net::HttpResponse(404, {}, "")); },
         "Download returned HTTP 404 Not Found"},
        {"checksum missing", [&](auto&, auto&) { fake.serve(asset + ".sha256", net::HttpResponse(404, {}, "")); },
         "Checksum file unavailable (HTTP 404 Not Found) — refusing update without integrity verification"},
        {"empty checksum", [&](auto&, auto&) { fake.serve(asset + ".sha256", net::HttpResponse(200, {}, "\n")); },
         "Checksum file has invalid format (got 0 chars)"},
        {"checksum mismatch",
         [&](auto&, auto&) { fake.serve(asset + ".sha256", net::HttpResponse(200, {}, vellomar::core::sha256_hex("other"))); },
         fmt::format("SHA-256 checksum mismatch!\n  Expected: {}\n  Computed: {}", vellomar::core::sha256_hex("other"), digest)},
        {"checksum with a character more",
         [&](auto&, auto&) { fake.serve(asset + ".sha256", net::HttpResponse(200, {}, digest + "0")); },
         "SHA-256 checksum mismatch!"},
        {"no executable in the archive",
         [&](auto&, auto&) { fake.release(archive_with(inst.home / "other", "dist/README", "hello")); },
         "Binary 'vellomar' not found in archive"},
        {"test run fails",
         [&](auto&, auto&) { fake.release(archive_with(inst.home / "fails", "vellomar", "#!/bin/sh\necho broken >&2\nexit 3\n")); },
         "New binary verification failed: broken"},
        {"test run hangs",
         [&](auto&, auto& o) {
             // The script sleeps 30 seconds against a limit of one, so the timeout decides the
             // outcome and the case costs about a second.
             fake.release(archive_with(inst.home / "hangs", "vellomar", "#!/bin/sh\nsleep 30\n"));
             o.test_run_timeout = std::chrono::seconds(1);
         },
         "Binary verification timed out after 1s"},
        {"shared directory", [&](auto&, auto&) { fs::permissions(inst.dir, fs::perms(0775)); },
         "Binary directory is world/group writable — refusing update for safety"},
    };

    Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites both the archive and the checksum entry, which undoes a redirect, a 404 or a
        // wrong digest from the case before.
        fake.release(good);
        // Undoes the 0775 of the "shared directory" case, should other cases be added after it.
        fs::permissions(inst.dir, fs::perms(0755));
        auto info = fake.info();
        auto options = fake.options(inst.exe);
        c.setup(info, options);
        // Each call also shows that the failure before it let go of the one-installation claim.
        auto result = rt.block_on(up::apply_update(info, options));
        ASSERT_FALSE(result) << result->message;
        // Only the start is compared, because some messages go on with the rejected address.
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        EXPECT_EQ(read_whole(inst.exe), "old binary");
        EXPECT_EQ(inst.leftovers(), std::vector<std::string>{});
    }
}

// The installation is recognised by its path, and the outcome is a successful result with
// `installed` false and advice to the user, not an error.
TEST(UpdateInstall, HomebrewInstallationsAreLeftToHomebrew) {
    FakeRelease fake;
    vellomar::test::TempHome home;
    const auto exe = home / "homebrew/bin/vellomar";
    put(exe, "old binary", fs::perms(0755));
    Runtime rt(2);
    auto result = rt.block_on(up::apply_update(fake.info(), fake.options(exe)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->installed);
    EXPECT_FALSE(result->needs_restart);
    EXPECT_EQ(result->message, "Homebrew installation detected. Please run: brew upgrade vellomar");
    // No request reached the server, so the decision falls before the download starts.
    EXPECT_EQ(fake.requests(), 0);
}

TEST(UpdateInstall, OneInstallationAtATime) {
    using namespace boost::asio::experimental::awaitable_operators;
    FakeRelease fake;
    Installed inst;
    fake.release(archive_with(inst.home / "stage", "vellomar", NEW_BINARY));
    // Keeps the first installation busy for at least 300 ms per answer, so the second call arrives
    // while it is still running.
    fake.state->delay = std::chrono::milliseconds(300);
    Runtime rt(2);
    // The `&&` operator waits for both and gives a pair of results. A refusal is a value and not
    // an exception, so it does not cancel the other operation.
    auto both = rt.block_on(up::apply_update(fake.info(), fake.options(inst.exe)) &&
                            up::apply_update(fake.info(), fake.options(inst.exe)));
    // Either may be the one admitted: the runtime's two threads start them side by side.
    auto& [a, b] = both;
    // Exactly one of the two holds a value; two successes or two refusals both fail here.
    ASSERT_NE(a.has_value(), b.has_value());
    const auto& admitted = a ? a : b;
    const auto& refused = a ? b : a;
    EXPECT_TRUE(admitted->installed);
    EXPECT_EQ(refused.error(), "Another update is already in progress");

    // Once the first has ended, the next is admitted.
    put(inst.exe, "old binary", fs::perms(0755));
    // The file was set back to the old content just before, so the new content below can come only
    // from this third call.
    auto again = rt.block_on(up::apply_update(fake.info(), fake.options(inst.exe)));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_whole(inst.exe), NEW_BINARY);
}

TEST(UpdateArchive, FindsTheExecutableOnlyUnderASafeName) {
    vellomar::test::TempHome home;
    const auto stage = home / "stage";
    // With the separator and `/vellomar` the full name has 60 + 1 + 60 + 9 = 130 characters. The
    // three tar formats store that differently: gnu and pax put it in an extra entry, ustar splits
    // it over a prefix and a name field.
    const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e');  // too long for a 100-byte name
    put(stage / "dist/vellomar", "dist");
    put(stage / "other/vellomar", "second");
    put(stage / deep / "vellomar", "deep");
    put(stage / "README", "readme");
    // Lies outside the staging directory but is reachable as `../vellomar` or by its absolute
    // path, so those two cases pack a real file and fail on its name alone.
    put(home / "vellomar", "outside");
    fs::create_directories(stage / "link");
    // The target exists, yet the archive entry is a link without content of its own, so it must
    // not be taken for the executable.
    fs::create_symlink("/bin/sh", stage / "link/vellomar");

    struct Case {
        std::string name;
        std::vector<std::string> entries;
        std::vector<std::string> flags;
        // Content of the file that must be picked; empty means the archive must be refused. The
        // staged files differ in content, so the text shows which entry was taken.
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {"first match wins", {"README", "dist/vellomar", "other/vellomar"}, {}, "dist"},
        {"dot components", {"./dist/vellomar"}, {}, "dist"},
        {"gnu long name", {deep + "/vellomar"}, {"--format=gnu"}, "deep"},
        {"pax long name", {deep + "/vellomar"}, {"--format=pax"}, "deep"},
        {"ustar prefix", {deep + "/vellomar"}, {"--format=ustar"}, "deep"},
        {"parent component", {"../vellomar"}, {"-P"}, std::nullopt},
        {"absolute", {(home / "vellomar").string()}, {"-P"}, std::nullopt},
        {"symbolic link", {"link/vellomar"}, {}, std::nullopt},
        {"absent", {"README"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = tar_gz(stage, c.entries, c.flags);
        auto got = up::extract_binary_from_archive(archive);
        if (c.found) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.found);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "Binary 'vellomar' not found in archive");
        }
    }
    // Not gzip, and an archive cut short inside the executable's content.
    const auto whole = tar_gz(stage, {"dist/vellomar"});
    // The first has no gzip header. The second starts as a valid gzip stream and ends early, so
    // partial content must not be returned as a result.
    for (const auto& bad : {std::string("plain text"), whole.substr(0, whole.size() / 2)})
        EXPECT_FALSE(up::extract_binary_from_archive(bad));
}

TEST(UpdateInstall, DownloadAddressesStayInTheReleaseRepository) {
    const up::ReleaseOrigins origins;
    const std::string prefix = origins.web + "/" + origins.repository + "/releases/download/";
    // The limit is on the whole address: the prefix filled up with `a` to 511 characters passes,
    // and one more is refused. The `..` row begins with the right prefix and still fails, and the
    // next two show that origin and repository must end where they should. The last row swaps the
    // first five characters for `http`, turning an https address into plain http.
    const struct {
        std::string url;
        bool valid;
    } cases[] = {
        {prefix + "v1/a.tar.gz", true},
        {prefix + std::string(511 - prefix.size(), 'a'), true},
        {prefix + std::string(512 - prefix.size(), 'a'), false},
        {prefix + "v1/../../../other/repo/a.tar.gz", false},
        {origins.web + ".evil.example/" + origins.repository + "/releases/download/v1/a", false},
        {origins.web + "/" + origins.repository + "-fork/releases/download/v1/a", false},
        {"http" + prefix.substr(5) + "v1/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(up::is_valid_download_url(c.url, origins), c.valid) << c.url;
}

}  // namespace

// What the dashboard installs is only the release its own check found: before a check, and after
// a check that found nothing newer, there is nothing to install.
TEST(UpdateInstall, TheDashboardInstallsOnlyTheReleaseItsCheckFound) {
    FakeRelease fake;
    Installed inst;
    fake.release(archive_with(inst.home / "scratch", "vellomar", NEW_BINARY));
    // The asset name ends in this platform's suffix, which is how the check picks a download. Its
    // address must lie under the release path, or the later apply would refuse it.
    const nlohmann::json latest = {
        {"tag_name", "v9.9.9"},
        {"body", "notes"},
        {"assets", {{{"name", "vellomar-" + std::string(up::PLATFORM_ASSET_SUFFIX)}, {"browser_download_url", fake.web() + std::string(FakeRelease::ASSET)}}}}};
    const std::string api_path = "/repos/vellomar/vellomar/releases/latest";
    auto apply = fake.options(inst.exe);
    // The check starts from the same origins as the installation; just the API origin is added,
    // pointing at the same loopback server.
    up::CheckOptions check{apply.origins, "1.16.0"};
    check.origins.api = fake.web();
    check.timeout = std::chrono::seconds(10);
    // One object carries out both steps, and the release found by check() is kept in it for a
    // later apply(). The calls below therefore depend on their order.
    auto actions = up::dashboard_update_actions(check, apply);
    Runtime rt(2);

    auto none = rt.block_on(actions->apply());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No verified update is pending; run system.check_update first");

    // The same version as the current one, so the check succeeds with `available` false and leaves
    // nothing for apply().
    fake.serve(api_path, net::HttpResponse::json(200, R"({"tag_name":"v1.16.0","assets":[]})"));
    auto same = rt.block_on(actions->check());
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(nlohmann::json::parse(*same)["available"], false);
    EXPECT_FALSE(rt.block_on(actions->apply()));
    EXPECT_EQ(read_whole(inst.exe), "old binary");

    fake.serve(api_path, net::HttpResponse::json(200, latest.dump()));
    auto found = rt.block_on(actions->check());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(nlohmann::json::parse(*found)["latest_version"], "9.9.9");
    auto installed = rt.block_on(actions->apply());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(nlohmann::json::parse(*installed)["installed"], true);
    EXPECT_EQ(read_whole(inst.exe), NEW_BINARY);
    EXPECT_FALSE(rt.block_on(actions->apply()));  // installed once, then nothing is pending
}
