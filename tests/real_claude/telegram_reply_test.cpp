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
                       "ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml).\n"),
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

}  // namespace
}  // namespace vellomar::test::real
