// The internal-job model call (soul evolution's generator and judge, forced reflection, the
// session summariser, the wiki's extraction): one question to Haiku, answered in a room of its
// own. Its working folder is an empty private scratch folder, made for the call and removed
// after it, never the folder the gateway was started in; it has no tools and so nothing to skip
// permissions for, a short system prompt of its own in place of the program's coding-agent
// prompt, and one turn. It runs over the user's accounts like a reply.
#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/launcher.hpp"
#include "gateway/model/print_child.hpp"
#include "gateway/model/run_support.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <stdlib.h>

namespace vellomar::gateway::model {

namespace {

namespace asio = boost::asio;

using detail::CHANNEL_REPLY_TARGET;

// What the call is, for a model that would otherwise be told it is a coding agent in a
// repository. The request itself says what to answer and in which form.
constexpr std::string_view INTERNAL_JOB_SYSTEM_PROMPT =
    "You answer one request from a background job of an AI agent platform: improving an agent's instructions, judging such a "
    "change, summarising a conversation or extracting knowledge from it. You have no tools and no files. Answer with the text "
    "the request asks for, in the exact format it asks for, and nothing else.";

// An empty owner-only folder under `base` (the system's temporary folder when empty), removed
// with whatever the run left in it when this goes.
class ScratchFolder {
public:
    static std::expected<ScratchFolder, std::string> create(const std::filesystem::path& base) {
        std::error_code ec;
        const auto parent = base.empty() ? std::filesystem::temp_directory_path(ec) : base;
        if (ec) return std::unexpected(fmt::format("no temporary folder: {}", ec.message()));
        std::string pattern = (parent / "vellomar-job-XXXXXX").string();
        // mkdtemp makes it 0700: no other user can look into the run or put a file in its way.
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(fmt::format("{}: {}", pattern, std::strerror(errno)));
        return ScratchFolder(std::filesystem::path(pattern));
    }
    ScratchFolder(ScratchFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// One run of the request under the account its variables name.
asio::awaitable<ModelResult> run_in_room(const ModelRequest& request) {
    auto prepared = co_await core::on_blocking_pool([&request] { return detail::prepare_run(request); });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The program's default is a 32k thinking budget on every request: a question of this kind
    // needs none, and thinking is paid for as output.
    prepared->command.set_env("MAX_THINKING_TOKENS", "0");
    // A cut answer is no proposal and no verdict: only a finished run answers.
    PrintChild child{.command = std::move(prepared->command),
                     .options = request.options,
                     .partial_answers = false,
                     .debug_log = prepared->debug_log,
                     .log_target = CHANNEL_REPLY_TARGET};
    co_return co_await run_print_child(std::move(child));
}

}  // namespace

boost::asio::awaitable<TextResult> call_claude_cli_public(std::string prompt, std::string model, std::string system_prompt,
                                                          std::filesystem::path home, CallOptions options) {
    if (model != "claude-haiku-4-5" && model != "claude-haiku-4-5-20250307")
        co_return std::unexpected(ModelError{fmt::format("Model '{}' not allowed for evolution calls", model), CallOutcome::Unknown});
    if (options.route.empty()) options.route = std::string(agent::route_name(agent::ClaudeRoute::Evolution));
    auto made = co_await core::on_blocking_pool([&options] { return ScratchFolder::create(options.temp_dir); });
    if (!made) {
        log::emit(log::Level::Warn, CHANNEL_REPLY_TARGET, "Internal-job call: no scratch folder", {{"error", made.error()}});
        co_return std::unexpected(ModelError(fmt::format("claude CLI spawn error: scratch folder: {}", made.error()), CallOutcome::Transport));
    }
    std::optional<ScratchFolder> scratch(std::move(*made));
    ModelRequest request{.prompt = std::move(prompt),
                         .model = std::move(model),
                         .system_prompt = system_prompt.empty() ? std::string(INTERNAL_JOB_SYSTEM_PROMPT) : std::move(system_prompt),
                         .home = std::move(home),
                         .options = std::move(options),
                         .route = agent::ClaudeRoute::Evolution,
                         .work_dir = scratch->path()};
    const std::size_t prompt_bytes = request.prompt.size();
    auto attempt = [&request](EnvMap env) -> asio::awaitable<ModelResult> {
        auto one = request;
        one.account_env = std::move(env);
        co_return co_await run_in_room(one);
    };
    auto answer = co_await reply_over_accounts(request, prompt_bytes, "Rotator unavailable — falling back to non-rotated CLI path", attempt);
    co_await core::on_blocking_pool([&scratch] { scratch.reset(); });
    co_return answer;
}

}  // namespace vellomar::gateway::model
