// What the suites that drive the real `claude` share: one streaming Messages API fake for the
// whole executable, the program's environment, its stream-json read back, the recorded fixtures
// of tests/data/claude/ and the comparison of a stream's shape with them.
#pragma once

#include "fakes/messages_stream_fake.hpp"
#include "support/child_processes.hpp"
#include "support/real_claude_run.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace vellomar::test::real {

// One fake for every case of the executable: each case scripts its own marker.
inline MessagesStreamFake& model_fake() {
    static MessagesStreamFake fake;
    return fake;
}

inline std::filesystem::path fixtures_dir() { return source_dir() / "tests" / "data" / "claude"; }

// The real program's environment against the shared fake, with an API key. As root it also
// sets IS_SANDBOX=1: the program refuses --dangerously-skip-permissions to root without it, and
// the test machine is a sandbox. Vellomar itself never sets it.
inline std::map<std::string, std::string> claude_env(const std::filesystem::path& home, const std::string& key = "sk-ant-real-e2e") {
    auto env = real_claude_env(home, model_fake().base_url());
    if (!key.empty()) env["ANTHROPIC_API_KEY"] = key;
    if (::geteuid() == 0) env["IS_SANDBOX"] = "1";
    return env;
}

inline std::filesystem::path vellomar_bin() { return build_dir() / "src" / "cli" / "vellomar"; }

// Vellomar's environment over `home` (its home and the user's), with the real `claude` first on
// PATH and the model's variables of claude_env.
inline std::map<std::string, std::string> vellomar_env(const std::filesystem::path& home, const std::string& key = "sk-ant-real-e2e") {
    auto env = claude_env(home, key);
    env["PATH"] = real_claude().parent_path().string() + ":" + env["PATH"];
    env["VELLOMAR_HOME"] = home.string();
    env["VELLOMAR_LOG"] = "warn";
    env["NO_COLOR"] = "1";
    env["VELLOMAR_UPDATE_CHECK"] = "off";
    return env;
}

// A home as `vellomar onboard --yes` leaves it: config.toml and the main agent "nimo".
inline void onboard(const std::filesystem::path& home) {
    const auto run = run_program({vellomar_bin().string(), "onboard", "--yes"}, vellomar_env(home));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
}

// A request's text: a string as it is, or its text blocks (a system prompt, a message's
// content), each followed by a newline.
inline std::string blocks_text(const nlohmann::json& blocks) {
    if (blocks.is_string()) return blocks.get<std::string>();
    std::string all;
    if (blocks.is_array())
        for (const auto& block : blocks)
            if (block.is_object() && block.value("type", "") == "text") all += block.value("text", "") + "\n";
    return all;
}

inline std::vector<nlohmann::json> stream_events(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with("#")) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
}

inline nlohmann::json result_event(const std::string& out) {
    for (const auto& e : stream_events(out))
        if (e.value("type", "") == "result") return e;
    ADD_FAILURE() << "no result event in: " << out;
    return nlohmann::json::object();
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `prefix` followed by one or more digits becomes `prefix` + `with`.
inline std::string replace_numbered(std::string s, std::string_view prefix, std::string_view with) {
    for (std::size_t at = 0; (at = s.find(prefix, at)) != std::string::npos;) {
        auto end = at + prefix.size();
        while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
        if (end == at + prefix.size()) {
            at = end;
            continue;
        }
        s.replace(at + prefix.size(), end - at - prefix.size(), with);
        at += prefix.size() + with.size();
    }
    return s;
}

// Every 8-4-4-4-12 run of lower-case hex digits becomes "UUID".
inline std::string replace_uuids(std::string s) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    for (std::size_t at = 0; at + 36 <= s.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < 36 && match; ++i)
            match = (i == 8 || i == 13 || i == 18 || i == 23) ? s[at + i] == '-' : hex(s[at + i]);
        if (match) s.replace(at, 36, "UUID");
    }
    return s;
}

// The placeholders of normalise, member by member.
inline void normalise_values(nlohmann::json& j, const std::vector<std::pair<std::string, std::string>>& paths) {
    static const std::set<std::string> times = {"timestamp", "written_at"};
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (times.contains(it.key()) && it->is_string()) *it = "TIME";
            else if (it.key().ends_with("_ms") && it->is_number()) *it = 0;
            else normalise_values(*it, paths);
        }
    } else if (j.is_array()) {
        for (auto& e : j) normalise_values(e, paths);
    } else if (j.is_string()) {
        auto s = j.get<std::string>();
        for (const auto& [from, to] : paths)
            for (std::size_t at = 0; !from.empty() && (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
        s = replace_uuids(std::move(s));
        s = replace_numbered(std::move(s), "127.0.0.1:", "PORT");
        s = replace_numbered(std::move(s), "msg_vm_", "N");
        s = replace_numbered(std::move(s), "/tmp/cc-socks/", "PID");
        j = s;
    }
}

// What changes from run to run is replaced by a placeholder: ids, times, durations, the home
// and working folders (also as the program names their transcript folders, "/" as "-"), the
// fake's port.
inline void normalise(nlohmann::json& j, std::vector<std::pair<std::string, std::string>> paths) {
    for (std::size_t i = 0, n = paths.size(); i < n; ++i) {
        auto dashed = paths[i].first, to = paths[i].second;
        std::replace(dashed.begin(), dashed.end(), '/', '-');
        std::replace(to.begin(), to.end(), '/', '-');
        if (dashed != paths[i].first) paths.emplace_back(std::move(dashed), std::move(to));
    }
    normalise_values(j, paths);
}

// The JSON kind a shape compares: numbers are one kind, null matches any.
inline std::string kind_of(const nlohmann::json& j) {
    if (j.is_number()) return "number";
    return j.type_name();
}

// Every member `ours` has, the recorded value has too, of the same kind, all the way down
// (arrays by their first elements); a failure names the path.
inline ::testing::AssertionResult shape_within(const nlohmann::json& ours, const nlohmann::json& recorded, const std::string& at = "") {
    if (ours.is_null() || recorded.is_null()) return ::testing::AssertionSuccess();
    if (kind_of(ours) != kind_of(recorded))
        return ::testing::AssertionFailure() << at << ": " << kind_of(ours) << " where the program prints " << kind_of(recorded);
    if (ours.is_object()) {
        for (auto it = ours.begin(); it != ours.end(); ++it) {
            if (!recorded.contains(it.key())) return ::testing::AssertionFailure() << at << "." << it.key() << ": the program prints no such member";
            if (auto r = shape_within(*it, recorded[it.key()], at + "." + it.key()); !r) return r;
        }
    } else if (ours.is_array() && !ours.empty() && !recorded.empty()) {
        return shape_within(ours.front(), recorded.front(), at + "[0]");
    }
    return ::testing::AssertionSuccess();
}

inline std::vector<std::string> keys_of(const nlohmann::json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

inline std::string event_name(const nlohmann::json& e) {
    auto name = e.value("type", std::string("?"));
    if (e.contains("subtype") && e["subtype"].is_string()) name += "/" + e["subtype"].get<std::string>();
    return name;
}

// A stream has the recorded one's shape: the same events in order, each with the same
// top-level members, whose values are within the recorded ones'.
inline ::testing::AssertionResult same_stream_shape(const std::vector<nlohmann::json>& ours, const std::vector<nlohmann::json>& recorded) {
    std::vector<std::string> a, b;
    for (const auto& e : ours) a.push_back(event_name(e));
    for (const auto& e : recorded) b.push_back(event_name(e));
    if (a != b) {
        auto failure = ::testing::AssertionFailure() << "events differ: ";
        for (const auto& n : a) failure << n << " ";
        failure << "| recorded: ";
        for (const auto& n : b) failure << n << " ";
        return failure;
    }
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (keys_of(ours[i]) != keys_of(recorded[i])) {
            auto failure = ::testing::AssertionFailure() << a[i] << " members differ: ";
            for (const auto& k : keys_of(ours[i])) failure << k << " ";
            failure << "| recorded: ";
            for (const auto& k : keys_of(recorded[i])) failure << k << " ";
            return failure;
        }
        if (auto r = shape_within(ours[i], recorded[i], a[i]); !r) return r;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vellomar::test::real
