// A fake container engine on a Unix socket in a temp home, made DOCKER_HOST, with helpers to
// script the requests a runtime sends by container identifier.
#pragma once

#include "fakes/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vellomar::test {

// Frames of the engine's multiplexed log stream.
inline std::string log_frame(unsigned char stream, std::string_view payload) {
    std::string out(8, '\0');
    out[0] = static_cast<char>(stream);
    const auto n = static_cast<std::uint32_t>(payload.size());
    out[4] = static_cast<char>(n >> 24);
    out[5] = static_cast<char>((n >> 16) & 0xff);
    out[6] = static_cast<char>((n >> 8) & 0xff);
    out[7] = static_cast<char>(n & 0xff);
    return out + std::string(payload);
}

struct EngineFake {
    TempHome home;
    std::filesystem::path tmp = home / "tmp";
    FakeHttpServer engine{home / "engine.sock"};
    ScopedEnv host{"DOCKER_HOST", "unix://" + (home / "engine.sock").string()};
    ScopedEnv tmpdir{"TMPDIR", (std::filesystem::create_directories(tmp), tmp.string())};
    // Releases answers held back by hold().
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

    ~EngineFake() { released->store(true); }

    static std::string api(const std::string& path) { return "/v1.47" + path; }

    void created(const std::string& id) {
        engine.on(api("/containers/create"), FakeResponse{201, nlohmann::json{{"Id", id}, {"Warnings", nlohmann::json::array()}}.dump()});
    }
    // The standard life of container `id`: starts, exits with `code`, has these logs.
    void lifecycle(const std::string& id, int code, std::string logs) {
        created(id);
        engine.on(api("/containers/" + id + "/start"), FakeResponse{204, ""});
        engine.on(api("/containers/" + id + "/wait"), FakeResponse{200, nlohmann::json{{"StatusCode", code}, {"Error", nullptr}}.dump()});
        engine.on(api("/containers/" + id + "/logs"), FakeResponse{200, std::move(logs), "application/vnd.docker.multiplexed-stream"});
        engine.on(api("/containers/" + id + "/stop"), FakeResponse{204, ""});
        engine.on(api("/containers/" + id), FakeResponse{204, ""});
    }
    // Answers `path` only once the fake is done with (a wait that never ends by itself).
    void hold(const std::string& path) {
        engine.on(api(path), [flag = released](const SeenRequest&) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!flag->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return FakeResponse{200, R"({"StatusCode":0})"};
        });
    }
    std::vector<SeenRequest> seen(const std::string& method, const std::string& path) const {
        std::vector<SeenRequest> out;
        for (auto& r : engine.requests())
            if (r.method == method && r.path() == api(path)) out.push_back(r);
        return out;
    }
    std::string query(const std::string& method, const std::string& path) const {
        auto got = seen(method, path);
        if (got.empty()) return "<none>";
        const auto q = got.front().target.find('?');
        return q == std::string::npos ? "" : got.front().target.substr(q + 1);
    }
    // Secret directories the sandbox left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(tmp)) out.push_back(e.path().filename().string());
        return out;
    }
};

}  // namespace vellomar::test
