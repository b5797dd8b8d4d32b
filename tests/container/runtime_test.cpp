// The Docker runtime's requests against a fake engine, the Apple runtime over a recording fake
// `container` program, the backend's choice between them, and what a rebuild of the images does
// with the ones it replaces.
#include "container/docker.hpp"
#include "container/engine_paths.hpp"
#include "container/one_shot.hpp"
#include "container/engine_client.hpp"
#include "container/image_build.hpp"
#include "container/runtime_backend.hpp"
#include "core/image_version.hpp"
#include "core/runtime.hpp"

#include "container/engine_fake.hpp"
#include "support/regex_match.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include <unistd.h>

using namespace vellomar;
using namespace vellomar::container;
using test::EngineFake;
using nlohmann::json;

namespace {

DockerRuntime docker() {
    auto r = DockerRuntime::connect();
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

core::MountConfig mount(std::string host, std::string container, bool ro) { return {std::move(host), std::move(container), ro}; }

}  // namespace

TEST(DockerRuntime, CreateSendsTheConfigAsTheEngineBodyAndNeverPulls) {
    EngineFake f;
    core::Runtime rt{1};
    f.created("engine-id-1");
    auto runtime = docker();
    const auto work = (f.home / "work").string();
    struct Case {
        core::ContainerConfig config;
        json host_config;
        std::uint64_t stop_timeout;
    };
    const json limits = {{"Memory", 536870912},
                         {"PidsLimit", 256},
                         {"CapDrop", {"ALL"}},
                         {"SecurityOpt", {"no-new-privileges"}},
                         {"Privileged", false},
                         {"LogConfig", {{"Type", "json-file"}, {"Config", {{"max-size", "8m"}}}}}};
    auto with = [&](json extra) {
        json out = extra;
        out.update(limits);
        return out;
    };
    std::vector<Case> cases;
    cases.push_back({core::ContainerConfig{.timeout_ms = 999}, with({{"NetworkMode", "none"}}), 0});
    cases.push_back({core::ContainerConfig{.timeout_ms = 1500, .network_access = true}, with(json::object()), 1});
    cases.push_back({core::ContainerConfig{.timeout_ms = 30000,
                                           .readonly_project = true,
                                           .additional_mounts = {mount(work, "/workspace", true), mount(work + "/out", "/out", false)}},
                     with({{"Binds", {work + ":/workspace:ro", work + "/out:/out:rw"}}, {"ReadonlyRootfs", true}, {"NetworkMode", "none"}}),
                     30});
    for (auto& c : cases) {
        f.engine.clear();
        auto id = rt.block_on(runtime.create(c.config));
        ASSERT_TRUE(id) << id.error().to_string();
        EXPECT_EQ(*id, "engine-id-1");
        auto creates = f.seen("POST", "/containers/create");
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_TRUE(vellomar::test::full_match(creates[0].target, R"(/v1\.47/containers/create\?name=vellomar-[0-9a-f-]{36})"))
            << creates[0].target;
        const auto body = json::parse(creates[0].body);
        // Never root, as every container of ours.
        const auto user = ::geteuid() == 0 ? std::string("10001:10001") : fmt::format("{}:{}", ::geteuid(), ::getegid());
        EXPECT_EQ(body, (json{{"Image", "vellomar-agent:latest"},
                              {"Entrypoint", json::array({""})},
                              {"User", user},
                              {"Labels", {{"managed-by", "vellomar"}, {"vellomar.owner", process_owner()}}},
                              {"StopTimeout", c.stop_timeout},
                              {"HostConfig", c.host_config}}))
            << body.dump();
        const auto asked = f.engine.requests();
        EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                                [](const auto& r) { return r.path() != "/v1.47/info" && !r.path().starts_with("/v1.47/images/"); }),
                  1)
            << "nothing but the create request (no pull)";
    }
}

TEST(DockerRuntime, RefusesBindsThatCouldWriteTheHomesOrAreNotPlainPaths) {
    EngineFake f;
    core::Runtime rt{1};
    f.created("x");
    auto runtime = docker();
    const auto home = f.home.path().string();
    struct Case {
        core::MountConfig m;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {mount(home, "/h", false), "refusing writable mount of " + home},
        {mount(home + "/", "/h", false), "refusing writable mount of " + home + "/"},
        {mount("/", "/host", false), "refusing writable mount of /"},
        {mount(f.home.path().parent_path().string(), "/up", false), "refusing writable mount of " + f.home.path().parent_path().string()},
        {mount(home + "/agents/..", "/h", false), "refusing writable mount of " + home + "/agents/.."},
        {mount("relative/dir", "/x", true), "refusing mount of relative/dir at /x: paths must be absolute and hold no ':' or ','"},
        {mount(home + "/a:b", "/x", true), "refusing mount of " + home + "/a:b at /x: paths must be absolute and hold no ':' or ','"},
        {mount(home + "/a", "/x,rw", true), "refusing mount of " + home + "/a at /x,rw: paths must be absolute and hold no ':' or ','"},
        {mount(home, "/h", true), ""},
        {mount(home + "/bad\xff", "/x", true), ""},  // sent with U+FFFD, not thrown on
        {mount(home + "/agents/main", "/agent", false), ""},
    };
    for (const auto& c : cases) {
        f.engine.clear();
        auto got = rt.block_on(runtime.create(core::ContainerConfig{.additional_mounts = {c.m}}));
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.m.host << ": " << got.error().to_string();
        } else {
            ASSERT_FALSE(got) << c.m.host;
            EXPECT_EQ(got.error().to_string(), "container error: Failed to create container: " + c.error);
            EXPECT_TRUE(f.engine.requests().empty()) << c.m.host;
        }
    }
}

TEST(DockerRuntime, OperationsSendTheirRequestsAndCarryTheEnginesErrors) {
    EngineFake f;
    core::Runtime rt{1};
    f.lifecycle("c1", 0, "");
    f.engine.on(EngineFake::api("/containers/create"), test::FakeResponse{404, R"({"cause":"image not known","message":"no such image: vellomar-agent:latest","response":404})"});
    f.engine.on(EngineFake::api("/containers/gone/start"), test::FakeResponse{404, R"({"message":"no such container"})"});
    f.engine.on(EngineFake::api("/containers/gone/stop"), test::FakeResponse{500, "engine broke"});
    f.engine.on(EngineFake::api("/containers/gone"), test::FakeResponse{409, ""});
    f.engine.on(EngineFake::api("/containers/done/stop"), test::FakeResponse{304, ""});
    auto runtime = docker();

    EXPECT_TRUE(rt.block_on(runtime.start("c1")));
    EXPECT_TRUE(rt.block_on(runtime.stop("c1", std::chrono::milliseconds(5900))));
    EXPECT_EQ(f.query("POST", "/containers/c1/stop"), "t=5");
    EXPECT_TRUE(rt.block_on(runtime.stop("done", std::chrono::seconds(1)))) << "already stopped";
    EXPECT_TRUE(rt.block_on(runtime.remove("c1")));
    EXPECT_EQ(f.query("DELETE", "/containers/c1"), "v=false&force=true&link=false");

    EXPECT_EQ(rt.block_on(runtime.create({})).error().to_string(),
              "container error: Failed to create container: no such image: vellomar-agent:latest (HTTP 404)");
    EXPECT_EQ(rt.block_on(runtime.start("gone")).error().to_string(), "container error: Failed to start container: no such container (HTTP 404)");
    EXPECT_EQ(rt.block_on(runtime.stop("gone", std::chrono::seconds(1))).error().to_string(),
              "container error: Failed to stop container: engine broke (HTTP 500)");
    EXPECT_EQ(rt.block_on(runtime.remove("gone")).error().to_string(), "container error: Failed to remove container: HTTP 409");
    // An identifier stays one path segment, whatever it holds.
    (void)rt.block_on(runtime.start("../images/x?y"));
    EXPECT_EQ(f.engine.requests().back().target, "/v1.47/containers/..%2Fimages%2Fx%3Fy/start");
}

// A rebuild leaves no image behind that it can remove: the one no container uses goes, the one
// a container still uses stays, and the command says how much of each there was. A first build
// replaces nothing and says nothing of it.
TEST(ImageBuild, ARebuildRemovesTheImagesItReplacesUnlessAContainerUsesThem) {
    EngineFake f;
    core::Runtime rt{1};
    struct Tag {
        std::string path, old_id, new_id;
        std::uint64_t bytes;
    };
    const std::vector<Tag> tags = {{"/images/vellomar-agent%3Alatest/json", "sha256:old-agent", "sha256:new-agent", 1'040'000'000},
                                   {"/images/vellomar-computer-use%3Alatest/json", "sha256:old-desktop", "sha256:new-desktop", 643'000'000}};
    auto built = std::make_shared<std::atomic<int>>(0);
    auto install = [&](bool existed) {
        f.engine.clear();
        built->store(0);
        f.engine.on(EngineFake::api("/images/base%3A12/json"), test::FakeResponse{200, R"({"Id":"sha256:base","Config":{}})"});
        f.engine.on(EngineFake::api("/version"), test::FakeResponse{200, R"({"Components":[{"Name":"Podman Engine"}]})"});
        f.engine.on(EngineFake::api("/build"), [built](const test::SeenRequest&) {
            built->fetch_add(1);
            return test::FakeResponse{200, "{\"stream\":\"done\\n\"}\n"};
        });
        for (std::size_t i = 0; i < tags.size(); ++i)
            f.engine.on(EngineFake::api(tags[i].path), [&tags, i, built, existed](const test::SeenRequest&) {
                // Image i is the new one once the build of image i has run.
                if (built->load() <= static_cast<int>(i) && !existed) return test::FakeResponse{404, R"({"message":"no such image"})"};
                const auto& id = built->load() > static_cast<int>(i) ? tags[i].new_id : tags[i].old_id;
                return test::FakeResponse{200, json{{"Id", id}, {"Size", tags[i].bytes}}.dump()};
            });
        f.engine.on(EngineFake::api("/images/sha256%3Aold-agent"), test::FakeResponse{200, R"([{"Deleted":"sha256:old-agent"}])"});
        f.engine.on(EngineFake::api("/images/sha256%3Aold-desktop"),
                    test::FakeResponse{409, R"({"message":"image used by 1f2e: image is in use by a container"})"});
    };
    const auto build = [&] {
        std::vector<std::string> lines;
        auto client = EngineClient::local();
        EXPECT_TRUE(client) << client.error();
        auto done = rt.block_on(build_images(*client, {.base = "base:12"}, [&](std::string_view line) { lines.emplace_back(line); }));
        EXPECT_TRUE(done) << done.error();
        return lines;
    };
    const auto said = [](const std::vector<std::string>& lines, std::string_view start) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    };

    install(false);
    auto lines = build();
    EXPECT_EQ(said(lines, "Built "), 2);
    EXPECT_EQ(said(lines, "Removed the previous"), 0);
    EXPECT_EQ(said(lines, "The previous images"), 0);
    EXPECT_TRUE(f.seen("DELETE", "/images/sha256%3Aold-agent").empty());
    // Each image says which vellomar built it, as a run and the doctor read it.
    const auto builds = f.seen("POST", "/build");
    ASSERT_EQ(builds.size(), 2u);
    const auto label = "labels=" + path_segment(json{{"vellomar.version", std::string(core::image_version())}}.dump());
    for (const auto& b : builds) EXPECT_NE(b.target.find(label), std::string::npos) << b.target;

    install(true);
    lines = build();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Removed the previous images (1040 MB)"), 1) << lines.back();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The previous images 643 MB remain, used by a container: `podman image prune` removes them once it is gone"),
              1)
        << lines.back();
    // Never forced: the engine keeps what a container uses.
    EXPECT_EQ(f.query("DELETE", "/images/sha256%3Aold-agent"), "");
    EXPECT_EQ(f.query("DELETE", "/images/sha256%3Aold-desktop"), "");
}

TEST(DockerRuntime, LogsJoinBothStreamsInArrivalOrderAndNeverFail) {
    EngineFake f;
    core::Runtime rt{1};
    f.lifecycle("c1", 0, test::log_frame(1, "out 1\n") + test::log_frame(2, "err\n") + test::log_frame(1, "bad \xff byte\n"));
    f.engine.on(EngineFake::api("/containers/nobody/logs"), test::FakeResponse{404, R"({"message":"no such container"})"});
    auto runtime = docker();
    EXPECT_EQ(rt.block_on(runtime.logs("c1")).value(), "out 1\nerr\nbad \xEF\xBF\xBD byte\n");
    EXPECT_EQ(f.query("GET", "/containers/c1/logs"), "follow=false&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=");
    EXPECT_EQ(rt.block_on(runtime.logs("nobody")).value(), "");
}

// An empty frame carries nothing and is not passed on.
TEST(LogDemux, FramesCutAnywhereComeOutWhole) {
    const auto wire = test::log_frame(1, "hello") + test::log_frame(2, "") + test::log_frame(2, "world") + test::log_frame(7, "?");
    for (std::size_t step = 1; step <= wire.size(); ++step) {
        std::vector<std::pair<LogStream, std::string>> got;
        LogDemux demux([&](LogStream s, std::string_view b) {
            got.emplace_back(s, std::string(b));
            return true;
        });
        for (std::size_t at = 0; at < wire.size(); at += step) demux.feed(std::string_view(wire).substr(at, step));
        const std::vector<std::pair<LogStream, std::string>> want = {
            {LogStream::Stdout, "hello"}, {LogStream::Stderr, "world"}, {LogStream::Other, "?"}};
        EXPECT_EQ(got, want) << "step " << step;
    }
}

TEST(DockerRuntime, ConnectNeedsTheSocketAndOnlyTakesUnixAddresses) {
    test::TempHome home;
    {
        test::ScopedEnv host("DOCKER_HOST", "unix://" + (home / "none.sock").string());
        EXPECT_EQ(DockerRuntime::connect().error().to_string(),
                  "container error: Failed to connect to Docker daemon: no socket at " + (home / "none.sock").string());
    }
    if (!std::filesystem::exists("/var/run/docker.sock")) {
        test::ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:2375");
        EXPECT_EQ(DockerRuntime::connect().error().to_string(),
                  "container error: Failed to connect to Docker daemon: no socket at /var/run/docker.sock");
    }
}

namespace {

// A `container` program that records its arguments and answers as told by files beside it.
struct FakeAppleTool {
    test::TempHome home;
    std::filesystem::path program = home / "container";
    std::filesystem::path record = home / "args";
    explicit FakeAppleTool(const std::string& body) {
        home.write("container", "#!/bin/sh\necho \"$*\" >> '" + record.string() + "'\n" + body);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    std::string calls() const { return home.read("args"); }
    AppleContainerRuntime runtime() const { return AppleContainerRuntime::with_program(program.string()); }
};

}  // namespace

TEST(AppleContainerRuntime, RunsTheToolWithPlainArgumentsAndReportsItsOutput) {
    core::Runtime rt{1};
    std::string long_err;
    for (int i = 0; i < 150; ++i) long_err += "é";  // two bytes each
    for (int i = 0; i < 150; ++i) long_err += "x";
    FakeAppleTool tool("case \"$1\" in\n"
                       "  logs) printf '  first\\nsecond \\n' ;;\n"
                       "  stop) exit 0 ;;\n"
                       "  rm) printf '" + long_err + "' >&2; exit 1 ;;\n"
                       "  --version) exit 0 ;;\n"
                       "  *) exit 2 ;;\n"
                       "esac\n");
    auto apple = tool.runtime();
    EXPECT_TRUE(apple.is_available());
    EXPECT_EQ(rt.block_on(apple.logs("vellomar-apple-1")).value(), "first\nsecond");
    EXPECT_TRUE(rt.block_on(apple.stop("vellomar-apple-1", std::chrono::seconds(99))));
    EXPECT_EQ(rt.block_on(apple.remove("vellomar-apple-1")).error().to_string(),
              "container error: Apple container error: " + long_err.substr(0, 350));
    EXPECT_EQ(rt.block_on(apple.run_cmd({"other"})).error().to_string(), "container error: Apple container error: ");
    const auto a = rt.block_on(apple.create({})).value(), b = rt.block_on(apple.create({})).value();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("vellomar-apple-") && a.size() == 51) << a;
    EXPECT_TRUE(rt.block_on(apple.start("anything")));
    EXPECT_EQ(tool.calls(), "--version\nlogs vellomar-apple-1\nstop vellomar-apple-1\nrm vellomar-apple-1\nother\n");

    auto missing = AppleContainerRuntime::with_program((tool.home / "absent").string());
    EXPECT_FALSE(missing.is_available());
    EXPECT_TRUE(rt.block_on(missing.stop("x", {})).error().to_string().starts_with("container error: Apple container command failed: "));
}

TEST(AppleContainerRuntime, OnLinuxIsNeverAvailableAndProbesNothing) {
#if defined(__APPLE__)
    GTEST_SKIP() << "the tool can exist here";
#else
    core::Runtime rt{1};
    FakeAppleTool tool("exit 0\n");
    test::ScopedEnv path("PATH", tool.home.path().string());
    AppleContainerRuntime apple;
    EXPECT_FALSE(apple.is_available());
    for (auto* op : {"stop", "remove", "logs"}) {
        std::string error;
        if (std::string(op) == "stop") error = rt.block_on(apple.stop("id", {})).error().to_string();
        if (std::string(op) == "remove") error = rt.block_on(apple.remove("id")).error().to_string();
        if (std::string(op) == "logs") error = rt.block_on(apple.logs("id")).error().to_string();
        EXPECT_EQ(error, "container error: Apple container command failed: not available on Linux") << op;
    }
    EXPECT_FALSE(std::filesystem::exists(tool.record)) << "the tool on PATH was never run";
#endif
}

TEST(RuntimeBackend, PrefersAnAnsweringAppleToolThenTheEngineAndPassesErrorsThrough) {
    core::Runtime rt{1};
    FakeAppleTool answers("exit 0\n"), refuses("exit 1\n");
    EngineFake f;
    f.engine.on(EngineFake::api("/containers/create"), test::FakeResponse{500, R"({"message":"disk full"})"});
    auto connect = [] { return DockerRuntime::connect(); };

    auto apple = RuntimeBackend::detect_with(answers.runtime(), connect);
    ASSERT_TRUE(apple);
    EXPECT_TRUE(apple->is_apple());

    auto dock = RuntimeBackend::detect_with(refuses.runtime(), connect);
    ASSERT_TRUE(dock);
    EXPECT_TRUE(dock->is_docker());
    EXPECT_EQ(rt.block_on(dock->create({})).error().to_string(), "container error: Failed to create container: disk full (HTTP 500)");

    auto detected = RuntimeBackend::detect();  // Linux: never Apple; the fake engine is DOCKER_HOST
    ASSERT_TRUE(detected);
    EXPECT_TRUE(detected->is_docker());

    test::ScopedEnv host("DOCKER_HOST", "unix://" + (f.home / "nothing.sock").string());
    EXPECT_EQ(RuntimeBackend::detect_with(refuses.runtime(), connect).error().to_string(),
              "container error: Failed to connect to Docker daemon: no socket at " + (f.home / "nothing.sock").string());
}
