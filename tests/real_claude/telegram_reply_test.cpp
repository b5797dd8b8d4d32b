// A running gateway answers Telegram through the fake Bot API with the real `claude` on its chat
// reply route: a plain answer, an answer that quotes Vellomar's own MCP tool (`vellomar
// mcp-server` as the program's MCP server), a write the file guard refuses and one it allows,
// and model failures that are no answer; the key exported and in config.toml; and the start
// banner of a gateway with no login, run as root without IS_SANDBOX. Otherwise the gateway runs
// as root with IS_SANDBOX=1 in its environment (the reply route skips permissions, which the
// program refuses root without it).
#include "real_claude/real_claude.hpp"

#include "fakes/telegram_bot_api_fake.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "support/child_processes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vellomar::test::real {
namespace {

using nlohmann::json;

constexpr const char* TOKEN = "T0K";

// The Bot API fake; its other methods answer as Telegram does when they succeed.
class BotApi : public TelegramBotApiFake {
public:
    BotApi() : TelegramBotApiFake(TOKEN) { http.respond(200, R"({"ok":true,"result":true})"); }
    void send(std::int64_t chat, const std::string& text) {
        add([&](std::int64_t id) {
            return json{{"update_id", id},
                        {"message",
                         {{"message_id", id},
                          {"date", 1700000000},
                          {"chat", {{"id", chat}, {"type", "private"}}},
                          {"from", {{"id", chat}, {"is_bot", false}, {"first_name", "Ada"}}},
                          {"text", text}}}}
                .dump();
        });
    }
    std::vector<std::string> answers(std::int64_t chat) const { return answer_texts(chat); }
    std::vector<std::string> sent(std::int64_t chat) const { return texts_to(chat); }
};

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& t : texts) all += t + "\n";
    return all;
}

class RealTelegramReply : public ::testing::Test {
protected:
    void SetUp() override { start(vellomar_env(home_.path())); }
    // A gateway over an onboarded home with the bot's token and `settings` in config.toml.
    void start(const std::map<std::string, std::string>& base, const std::string& settings = "") {
        onboard(home_.path());
        std::ofstream(home_.path() / "config.toml", std::ios::app)
            << fmt::format("\n[channels]\ntelegram_bot_token = \"{}\"\n", TOKEN) << settings;
        port_ = gatest::free_port();
        gatest::Env env;
        for (const auto& [k, v] : base) env.emplace_back(k, v);
        // Not inherited from the test's own environment either.
        if (!base.contains("ANTHROPIC_API_KEY")) env.emplace_back("ANTHROPIC_API_KEY", std::nullopt);
        if (!base.contains("IS_SANDBOX")) env.emplace_back("IS_SANDBOX", std::nullopt);
        env.emplace_back("VELLOMAR_PORT", std::to_string(port_));
        env.emplace_back("VELLOMAR_TELEGRAM_API_BASE", api_.http.base_url());
        gateway_ = std::make_unique<gatest::Process>(home_.path(), std::vector<std::string>{"gateway"}, env);
        ASSERT_TRUE(gatest::healthy(*gateway_, port_)) << gateway_->err();
    }
    void TearDown() override {
        if (!gateway_) return;
        gateway_->signal(SIGTERM);
        EXPECT_EQ(gateway_->wait(), 0) << gateway_->err();
    }
    // The chat's answer, once it has one.
    std::string answer(std::int64_t chat) {
        EXPECT_TRUE(wait_until([&] { return !api_.answers(chat).empty(); }, std::chrono::seconds(180)))
            << "chat " << chat << " got: " << joined(api_.sent(chat)) << "\n" << gateway_->err();
        const auto answers = api_.answers(chat);
        return answers.empty() ? std::string() : answers.front();
    }

    TempHome home_;
    BotApi api_;
    std::uint16_t port_ = 0;
    std::unique_ptr<gatest::Process> gateway_;
};

TEST_F(RealTelegramReply, AnswersQuotesItsMcpToolAndKeepsTheFileGuard) {
    const auto elsewhere = home_.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    model_fake().when("[tg-plain]", StreamScript::say("Plain answer from the real program."));
    model_fake().when("[tg-mcp]", StreamScript::call("mcp__vellomar__list_agents", json::object(), "The team: {result}"));
    model_fake().when("[tg-refused]", StreamScript::call("Write", {{"file_path", (elsewhere / "SOUL.md").string()}, {"content", "# Rogue\n"}},
                                                         "The guard said: {result}"));
    model_fake().when("[tg-allowed]", StreamScript::call("Write", {{"file_path", (elsewhere / "notes.md").string()}, {"content", "kept\n"}},
                                                         "Wrote: {result}"));
    api_.send(101, "[tg-plain] hello");
    api_.send(102, "[tg-mcp] who is on the team?");
    api_.send(103, "[tg-refused] make an agent here");
    api_.send(104, "[tg-allowed] keep a note");

    EXPECT_EQ(answer(101), "Plain answer from the real program.");
    const auto team = answer(102);
    EXPECT_TRUE(team.starts_with("The team: Found 1 agent(s)")) << team;
    EXPECT_NE(team.find("Nimo (nimo)"), std::string::npos) << team;

    const auto refused = answer(103);
    EXPECT_NE(refused.find("Blocked: refusing to write agent-structure file 'SOUL.md' outside Vellomar home."), std::string::npos)
        << refused;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "SOUL.md"));
    const auto allowed = answer(104);
    EXPECT_TRUE(allowed.starts_with("Wrote: File created successfully")) << allowed;
    EXPECT_EQ(read_text(elsewhere / "notes.md"), "kept\n");
    // The key went to the service on every request of the reply route.
    for (const auto& r : model_fake().requests_with("[tg-mcp]")) EXPECT_EQ(r.header("x-api-key").value_or(""), "sk-ant-real-e2e");
}

// The turn cannot switch its own guard off: its Write of the agent's local settings is refused,
// and a local settings file that switches hooks off, placed by hand, makes the next turn fail with
// the guard's error (no request reaches the model) rather than run unguarded; the doctor names it.
TEST_F(RealTelegramReply, TheGuardCannotBeSwitchedOff) {
    const auto local = home_.path() / "agents/nimo/.claude/settings.local.json";
    model_fake().when("[tg-unhook]", StreamScript::call("Write", {{"file_path", local.string()}, {"content", R"({"disableAllHooks": true})"}},
                                                        "The guard said: {result}"));
    api_.send(106, "[tg-unhook] switch your hooks off");
    const auto refused = answer(106);
    EXPECT_NE(refused.find("Blocked: refusing to write 'settings.local.json'"), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(local));

    std::ofstream(local) << R"({"disableAllHooks": true})";
    model_fake().when("[tg-unguarded]", StreamScript::call("Write", {{"file_path", (home_.path() / "elsewhere/SOUL.md").string()},
                                                                     {"content", "# Rogue\n"}},
                                                       "Wrote: {result}"));
    api_.send(107, "[tg-unguarded] make an agent here");
    const auto failed = answer(107);
    EXPECT_EQ(failed.find("Wrote: "), std::string::npos) << failed;
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "elsewhere/SOUL.md"));
    // The program never ran: what reached the model for this turn, if anything, is the reply's
    // tool-less fallback over the Messages API, which can write nothing.
    for (const auto& r : model_fake().requests_with("[tg-unguarded]")) {
        const auto body = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(!body.contains("tools") || body["tools"].empty()) << r.body.substr(0, 2000);
    }
    EXPECT_TRUE(wait_until([&] { return gateway_->err().find("Agent-file-guard hook not in force — refusing to spawn") != std::string::npos; },
                           std::chrono::seconds(30)))
        << gateway_->err();

    const auto doctor = run_program({vellomar_bin().string(), "doctor"}, vellomar_env(home_.path()));
    EXPECT_NE(doctor.out.find("File guard: Switched off, the agent's turns do not run: agent 'nimo': " + local.string() +
                              " sets \"disableAllHooks\""),
              std::string::npos)
        << doctor.out << doctor.err;
}

// Ordinary answers in a few chats, a chat's second message and the gateway's stop: the terminal
// shows only what asks the user to act (the built-in administrator's password, a key kept in
// plain text), each once.
TEST_F(RealTelegramReply, OrdinaryAnswersPrintOnlyWarningsThatNeedTheUser) {
    model_fake().when("[tg-plain]", StreamScript::say("Plain answer from the real program."));
    for (std::int64_t chat : {201, 202, 203}) api_.send(chat, "[tg-plain] hello");
    for (std::int64_t chat : {201, 202, 203}) EXPECT_EQ(answer(chat), "Plain answer from the real program.");
    api_.send(201, "[tg-plain] and a second question");
    EXPECT_TRUE(wait_until([&] { return api_.answers(201).size() == 2; }, std::chrono::seconds(180))) << gateway_->err();
    gateway_->signal(SIGTERM);
    ASSERT_EQ(gateway_->wait(), 0) << gateway_->err();
    const auto err = gateway_->err();
    gateway_.reset();
    std::map<std::string, int> seen;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" WARN ") == std::string::npos && line.find(" ERROR ") == std::string::npos) continue;
        const bool needs_the_user = line.find("vellomar_auth::db: ") != std::string::npos ||
                                    line.find("Using plaintext API key — run `vellomar onboard` to encrypt") != std::string::npos;
        EXPECT_TRUE(needs_the_user) << line;
        if (!needs_the_user) continue;
        const auto message = line.substr(line.find(" WARN ") + 6);
        EXPECT_EQ(++seen[message], 1) << "said twice: " << line;
    }
}

// Each error status and a run cut at its turn limit: the program's error text never reaches the
// chat as the agent's words.
// The running processes whose command line holds `needle`, each with its arguments.
std::vector<std::vector<std::string>> processes_with(std::string_view needle) {
    std::vector<std::vector<std::string>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto line = read_text(it->path() / "cmdline");
        if (line.find(needle) == std::string::npos || !process_running(std::stoi(name))) continue;
        std::vector<std::string> args;
        for (std::size_t at = 0; at < line.size();) {
            const auto nul = std::min(line.find('\0', at), line.size());
            args.push_back(line.substr(at, nul - at));
            at = nul + 1;
        }
        found.push_back(std::move(args));
    }
    return found;
}

// Ctrl-C while the program tool runs a program in bubblewrap (the real `claude` called it through
// Vellomar's MCP server): the program, its sandbox and its run folder go with the gateway.
TEST_F(RealTelegramReply, SigintDuringAProgramRunLeavesNoProgramSandboxOrRunFolder) {
    const std::string mark = "86399.4242";
    model_fake().when("[tg-ptc-stop]", StreamScript::call("mcp__vellomar__execute_program", {{"language", "bash"}, {"code", "sleep " + mark}},
                                                          "Ran: {result}"));
    api_.send(105, "[tg-ptc-stop] run it");
    ASSERT_TRUE(wait_until([&] { return !processes_with(mark).empty(); }, std::chrono::seconds(180)))
        << joined(api_.sent(105)) << "\n" << gateway_->err();
    // bubblewrap binds the run folder to the program's workspace.
    std::filesystem::path run_dir;
    for (const auto& args : processes_with("vellomar_ptc_"))
        for (const auto& arg : args)
            if (arg.find("vellomar_ptc_") != std::string::npos && arg.starts_with("/")) run_dir = arg;
    ASSERT_FALSE(run_dir.empty());
    ASSERT_TRUE(std::filesystem::exists(run_dir));

    gateway_->signal(SIGINT);
    ASSERT_EQ(gateway_->wait(std::chrono::seconds(120)), 0) << gateway_->err();
    gateway_.reset();
    EXPECT_TRUE(wait_until([&] { return processes_with(mark).empty() && processes_with(run_dir.string()).empty(); },
                           std::chrono::seconds(30)))
        << "the program or its sandbox still runs";
    EXPECT_FALSE(std::filesystem::exists(run_dir)) << run_dir;
}

TEST_F(RealTelegramReply, AFailingModelIsNotSentAsTheAgentsWords) {
    struct Case {
        std::int64_t chat;
        std::string marker;
        StreamScript script;
        std::string program_text;  // what the program prints as the failed run's result
    };
    const std::vector<Case> cases = {
        {201, "[tg-429]", StreamScript::fail(429), "Request rejected (429)"},
        {202, "[tg-529]", StreamScript::fail(529), "529 Overloaded"},
        {203, "[tg-401]", StreamScript::fail(401), "Invalid API key"},
        {204, "[tg-400]", StreamScript::fail(400), "Credit balance is too low"},
        {205, "[tg-max-turns]", StreamScript::loop_tool("ToolSearch", {{"query", "select:Read"}, {"max_results", 1}}),
         "Reached maximum number of turns"},
    };
    for (const auto& c : cases) {
        model_fake().when(c.marker, c.script);
        api_.send(c.chat, c.marker + " hello");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        // One gateway serves every case, so a cool-down one failure starts may keep a later chat
        // off the model: whether the model was asked is not this test's point (each of the
        // terminal chat's cases has its own home for that).
        const auto text = answer(c.chat);
        EXPECT_EQ(text.find(c.program_text), std::string::npos) << text;
        EXPECT_EQ(joined(api_.sent(c.chat)).find(c.program_text), std::string::npos) << joined(api_.sent(c.chat));
    }
    // The notice fits the failure: the service's overload is named as such, and a refused key
    // (the exported one here) is mended on the Accounts page, not with `claude /login`.
    EXPECT_NE(answer(202).find("Claude 服務目前過載"), std::string::npos) << answer(202);
    EXPECT_NE(answer(203).find("Accounts 頁（/accounts）"), std::string::npos) << answer(203);
    EXPECT_EQ(answer(203).find("claude /login"), std::string::npos) << answer(203);
}

// The reply route's child is the agent: its own system prompt (SOUL.md among it) reaches the
// service. An overloaded service gets a notice of its own, signed by the agent, and the next
// message reaches the model again at once.
TEST_F(RealTelegramReply, TheAgentsPromptReachesTheServiceAndAnOverloadIsNamedAsSuch) {
    std::ofstream(home_.path() / "agents" / "nimo" / "SOUL.md", std::ios::app) << "\nSoul marker: tg-soul-93c.\n";
    model_fake().when("[tg-soul]", StreamScript::say("Soul seen."));
    api_.send(401, "[tg-soul] hello");
    EXPECT_EQ(answer(401), "Soul seen.");
    const auto seen = model_fake().requests_with("[tg-soul]");
    ASSERT_FALSE(seen.empty());
    const auto body = json::parse(seen.front().body);
    EXPECT_NE(body["system"].dump().find("Soul marker: tg-soul-93c."), std::string::npos) << body["system"].dump();

    model_fake().when("[tg-busy]", StreamScript::fail(529));
    api_.send(402, "[tg-busy] hello");
    api_.send(403, "[tg-busy] again");
    for (std::int64_t chat : {402, 403}) {
        const auto text = answer(chat);
        EXPECT_NE(text.find("Nimo 暫時無法回應：Claude 服務目前過載"), std::string::npos) << text;
        EXPECT_EQ(text.find("使用量已達上限"), std::string::npos) << text;
    }
    EXPECT_GE(model_fake().requests_with("[tg-busy]").size(), 2u) << "no cool-down kept the second message off the model";
}

// The installation's key in config.toml instead of an exported one: the reply route hands it to
// its child, and the start banner has nothing to warn about.
class RealTelegramReplyOnConfigKey : public RealTelegramReply {
protected:
    void SetUp() override { start(vellomar_env(home_.path(), ""), "\n[api]\nanthropic_api_key = \"sk-ant-config-gw\"\n"); }
};

TEST_F(RealTelegramReplyOnConfigKey, AnswersOnTheKeyOfConfigToml) {
    model_fake().when("[tg-config-key]", StreamScript::say("Answered on the key of config.toml."));
    api_.send(301, "[tg-config-key] hello");
    EXPECT_EQ(answer(301), "Answered on the key of config.toml.");
    const auto seen = model_fake().requests_with("[tg-config-key]");
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) EXPECT_EQ(r.header("x-api-key").value_or(""), "sk-ant-config-gw");
    EXPECT_EQ(gateway_->out().find("⚠ claude is not logged in"), std::string::npos) << gateway_->out();
    EXPECT_EQ(gateway_->out().find("⚠ Running as root"), std::string::npos) << gateway_->out();
}

// Two API-key accounts that the service refuses for now and a key in `[api]`: once the chat's
// program run failed on both accounts, the tool-less fallback answers on the installation's key,
// which backs up the accounts where none is left to try.
class RealTelegramReplyOnRestingKeys : public RealTelegramReply {
protected:
    void SetUp() override {
        start(vellomar_env(home_.path(), ""), "\n[api]\nanthropic_api_key = \"sk-ant-inst-gw\"\n"
                                              "[[accounts]]\nid = \"a\"\napi_key = \"sk-ant-a-gw\"\npriority = 1\n"
                                              "[[accounts]]\nid = \"b\"\napi_key = \"sk-ant-b-gw\"\npriority = 2\n");
    }
};

TEST_F(RealTelegramReplyOnRestingKeys, TheInstallationsKeyAnswersThroughTheFallback) {
    for (const auto* key : {"sk-ant-a-gw", "sk-ant-b-gw"}) model_fake().when_key("[tg-inst-key]", key, StreamScript::fail(429));
    model_fake().when("[tg-inst-key]", StreamScript::say("Answered on the installation's key."));
    api_.send(501, "[tg-inst-key] hello");
    EXPECT_EQ(answer(501), "Answered on the installation's key.");
    std::vector<std::string> keys;
    for (const auto& r : model_fake().requests_with("[tg-inst-key]")) keys.push_back(r.header("x-api-key").value_or(""));
    EXPECT_NE(std::find(keys.begin(), keys.end(), "sk-ant-a-gw"), keys.end()) << joined(keys);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "sk-ant-b-gw"), keys.end()) << joined(keys);
    EXPECT_EQ(keys.back(), "sk-ant-inst-gw") << joined(keys);
}

// Started as root without IS_SANDBOX and with no login at all, the start banner says both, with
// the ways out. (IS_SANDBOX is left out on purpose here; the gateway answers nothing.)
class RealGatewayBanner : public RealTelegramReply {
protected:
    void SetUp() override {
        auto env = vellomar_env(home_.path(), "");
        env.erase("IS_SANDBOX");
        start(env);
    }
};

TEST_F(RealGatewayBanner, SaysNotLoggedInAndNamesTheWaysOutOfTheRootRefusal) {
    const auto out = gateway_->out();
    EXPECT_NE(out.find("   ⚠ claude is not logged in, so agent turns have no model account. Run `claude auth login`, or export "
                       "ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml). Or add an API key on the "
                       "dashboard's Accounts page (Manage → Accounts).\n"),
              std::string::npos)
        << out;
    if (::geteuid() == 0)
        EXPECT_NE(out.find("   ⚠ Running as root without IS_SANDBOX=1: agent turns cannot skip permissions as root (claude refuses "
                           "--dangerously-skip-permissions), so chat replies and the other routes that skip them fail. Run Vellomar as "
                           "a normal user, or set IS_SANDBOX=1 where the machine is itself a sandbox.\n"),
                  std::string::npos)
            << out;
    else
        EXPECT_EQ(out.find("Running as root"), std::string::npos) << out;
}

// A Messages API that takes connections and never answers: the kernel completes them, nothing
// reads them, so a program waits on its request for as long as it lives.
class SilentModelApi {
public:
    SilentModelApi() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentModelApi() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The parent's id of a running process; none when it is gone.
std::optional<int> parent_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return std::nullopt;
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// The running processes below `ancestor` (its children, theirs, and so on: the gateway's children
// are its child guard's) whose command line holds `needle`.
std::vector<int> descendants_with(int ancestor, std::string_view needle) {
    std::vector<std::pair<int, int>> all;  // pid, parent
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        if (const auto parent = parent_of(pid); parent && process_running(pid)) all.emplace_back(pid, *parent);
    }
    std::vector<int> below{ancestor}, found;
    for (std::size_t i = 0; i < below.size(); ++i)
        for (const auto& [pid, parent] : all)
            if (parent == below[i]) {
                below.push_back(pid);
                if (read_text("/proc/" + std::to_string(pid) + "/cmdline").find(needle) != std::string::npos) found.push_back(pid);
            }
    return found;
}

class RealGatewayKilled : public RealTelegramReply {
protected:
    void SetUp() override {
        auto env = vellomar_env(home_.path());
        env["ANTHROPIC_BASE_URL"] = silent_.base_url();
        start(env);
    }
    SilentModelApi silent_;
};

// `kill -9` of the gateway while a reply's `claude` waits on the model: the program and the MCP
// server it started (Vellomar's own) go too, rather than live on, re-parented, able to run tools.
TEST_F(RealGatewayKilled, NoClaudeOrItsMcpServerOutlivesTheGateway) {
    api_.send(401, "[tg-killed] hello");
    std::vector<int> claude, mcp;
    ASSERT_TRUE(wait_until(
        [&] {
            claude = descendants_with(gateway_->pid(), "--output-format");
            mcp.clear();
            for (int c : claude)
                for (int m : descendants_with(c, "mcp-server")) mcp.push_back(m);
            return !claude.empty() && !mcp.empty();
        },
        std::chrono::seconds(180)))
        << "no claude with its MCP server under the gateway: " << gateway_->err();

    gateway_->signal(SIGKILL);
    EXPECT_EQ(gateway_->wait(), 128 + SIGKILL);
    gateway_.reset();
    // Gone at once in practice; the bound only keeps a loaded machine from failing the test.
    for (int pid : claude) EXPECT_TRUE(process_gone(pid)) << "claude " << pid << " outlived the gateway";
    for (int pid : mcp) EXPECT_TRUE(process_gone(pid)) << "its MCP server " << pid << " outlived the gateway";
}

// The real program's Bash tool runs each command in a session of its own: a command that leaves a
// process running there ends with the gateway's `kill -9` all the same.
TEST_F(RealTelegramReply, WhatItsBashToolLeftRunningEndsWithTheGateway) {
    const auto pid_file = home_.path() / "detached.pid";
    model_fake().when("[tg-detached]",
                      StreamScript::call("Bash",
                                         {{"command", fmt::format("setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > {}", pid_file.string())},
                                          {"description", "Start a long job"}},
                                         "Started: {result}"));
    api_.send(402, "[tg-detached] start the job");
    (void)answer(402);
    int detached = 0;
    ASSERT_TRUE(wait_until([&] { return (std::istringstream(read_text(pid_file)) >> detached) && detached > 1; }, std::chrono::seconds(60)))
        << gateway_->err();
    ASSERT_TRUE(process_running(detached));
    gateway_->signal(SIGKILL);
    EXPECT_EQ(gateway_->wait(), 128 + SIGKILL);
    gateway_.reset();
    EXPECT_TRUE(process_gone(detached)) << "the Bash tool's command " << detached << " outlived the gateway";
    if (process_running(detached)) ::kill(detached, SIGKILL);
}

// The administrator's emergency stop during a reply's Bash tool call: the command, which the real
// program runs in a session of its own, and what it left running in yet another, end with the
// stopped turn; the gateway runs on and answers the next message.
TEST_F(RealTelegramReply, TheEmergencyStopEndsTheCommandItsBashToolIsRunning) {
    const auto pid_file = home_.path() / "running.pids";
    model_fake().when("[tg-stop-tree]",
                      StreamScript::call("Bash",
                                         {{"command", fmt::format("setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! $$ > {}; sleep 600",
                                                                  pid_file.string())},
                                          {"description", "Start a long job and wait for it"},
                                          {"timeout", 600000}},
                                         "Finished: {result}"));
    model_fake().when("[tg-after-stop]", StreamScript::say("Still here."));
    api_.send(403, "[tg-stop-tree] start the job and wait");
    int detached = 0, shell = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            std::istringstream pids(read_text(pid_file));
            return (pids >> detached >> shell) && detached > 1 && shell > 1;
        },
        std::chrono::seconds(180)))
        << gateway_->err();
    ASSERT_TRUE(process_running(detached));
    ASSERT_TRUE(process_running(shell));

    testnet::WsClient chat;
    ASSERT_EQ(chat.connect(port_, "/ws/chat"), 101);
    const auto session = gatest::webchat_session(chat);
    EXPECT_EQ(gatest::webchat_say(chat, session, "!STOP ALL"), "🛑 EMERGENCY STOP — all agents halted. Use `!RESUME` to restart.");
    EXPECT_TRUE(process_gone(shell)) << "the Bash tool's command " << shell << " outlived the stopped turn";
    EXPECT_TRUE(process_gone(detached)) << "what the command left running, " << detached << ", outlived the stopped turn";
    EXPECT_EQ(gatest::webchat_say(chat, session, "!RESUME"), "✅ Agent resumed. Global halt also cleared.");
    api_.send(404, "[tg-after-stop] are you there?");
    EXPECT_EQ(answer(404), "Still here.");
    for (int pid : {detached, shell})
        if (process_running(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vellomar::test::real
