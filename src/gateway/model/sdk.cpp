#include "gateway/model/sdk.hpp"
#include "core/env.hpp"

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "core/json_member.hpp"
#include "gateway/model/accounts.hpp"
#include "gateway/model/direct_api.hpp"
#include "gateway/model/rotation.hpp"
#include "net/base_address.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::gateway::model {

namespace detail {
extern const std::string_view SDK_CHAT_PY;
}

namespace {

// The extended edition's Homebrew package.
constexpr std::string_view HOMEBREW_PACKAGE = "vellomar-plus";

bool holds_package(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::exists(dir / "vellomar", ec) && !ec;
}

// Removes the call's system-prompt file however the call ends.
class SdkPromptFile {
public:
    SdkPromptFile() = default;
    SdkPromptFile(const SdkPromptFile&) = delete;
    SdkPromptFile& operator=(const SdkPromptFile&) = delete;
    ~SdkPromptFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // Created exclusively and owner-only before the first byte: nobody else reads the prompt or
    // swaps the file.
    std::optional<std::string> create(std::filesystem::path path, std::string_view text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::strerror(errno);
        path_ = std::move(path);
        const int err = core::write_all(fd, text);
        if (::close(fd) != 0 && err == 0) return std::strerror(errno);
        if (err != 0) return std::strerror(err);
        return std::nullopt;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::expected<void, std::string> write_if_different(const std::filesystem::path& path, std::string_view content) {
    if (auto current = core::read_file(path, content.size() + 1); current && *current == content) return {};
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
    if (auto written = core::atomic_write(path, content); !written)
        return std::unexpected(fmt::format("{}: {}", path.string(), written.error().to_string()));
    return {};
}

// The module written, the prompt file made and the command built: the short blocking part of a
// call, before the child is awaited off the pool.
struct PreparedSdkCall {
    std::unique_ptr<SdkPromptFile> prompt_file = std::make_unique<SdkPromptFile>();
    core::Command command;
};

std::expected<PreparedSdkCall, std::string> prepare_sdk_call(std::string prompt, const std::string& model,
                                                             const std::string& system_prompt, const std::filesystem::path& home,
                                                             const std::optional<std::string>& api_key, const SdkOptions& options) {
    // A machine without the module still answers: the call writes the shipped one. A failure
    // here surfaces as the module's own "No module named" error below.
    (void)ensure_sdk_module(home);
    PreparedSdkCall call;
    if (auto error = call.prompt_file->create(home / fmt::format(".tmp_system_prompt_{}.md", core::uuid_v4()), system_prompt))
        return std::unexpected(fmt::format("Write prompt: {}", *error));
    auto& command = call.command;
    command = core::async_command_for(options.python);
    for (std::string a : {"-m", "vellomar.sdk.chat", "--model"}) command.arg(std::move(a));
    command.arg(model);
    command.arg("--system-prompt-file").arg(core::utf8_lossy(call.prompt_file->path().native()));
    command.arg("--config").arg(core::utf8_lossy((home / "config.toml").native()));
    command.set_env("PYTHONPATH", find_python_path(home));
    // Without an address of the call's own the module talks where every other route does: the
    // ANTHROPIC_BASE_URL of the environment under the base-address rule, else the real one.
    std::string api_base = options.api_base;
    if (api_base.empty()) {
        auto from_env = net::env_base("ANTHROPIC_BASE_URL", model::DEFAULT_BASE_URL);
        if (!from_env) return std::unexpected(std::move(from_env.error()));
        api_base = std::move(*from_env);
    }
    command.set_env("ANTHROPIC_BASE_URL", api_base);
    if (api_key) command.set_env("ANTHROPIC_API_KEY", *api_key);
    command.input(std::move(prompt));
    command.time_limit(options.time_limit);
    return call;
}

// The usage the module reported on its standard error after an answer; none from a module that
// predates the line, or when it does not read.
std::optional<core::TokenUsage> sdk_usage(std::string_view stderr_text) {
    const auto at = stderr_text.rfind(SDK_USAGE_PREFIX);
    if (at == std::string_view::npos) return std::nullopt;
    auto line = stderr_text.substr(at + SDK_USAGE_PREFIX.size());
    line = line.substr(0, line.find('\n'));
    const auto usage = nlohmann::json::parse(line, nullptr, false);
    if (!usage.is_object()) return std::nullopt;
    return core::TokenUsage::from_json(usage);
}

// What the module's failure says: "Messages API answered HTTP 429 (retry-after 30s): {body}" read
// by its status, the API's error and the wait it asked for, "Messages API unreachable: …" as a
// service that could not be reached; anything else is the module's own trouble.
ModelError module_failure(std::string text, std::string_view stderr_text) {
    constexpr std::string_view ANSWERED = "Messages API answered HTTP ";
    if (auto at = stderr_text.find(ANSWERED); at != std::string_view::npos) {
        auto rest = stderr_text.substr(at + ANSWERED.size());
        int status = 0;
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') status = status * 10 + (rest[digits++] - '0');
        std::string type, message;
        if (auto body = rest.find('{'); body != std::string_view::npos) {
            auto doc = nlohmann::json::parse(rest.substr(body), nullptr, false);
            if (doc.is_object())
                if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
                    if (const auto* t = core::text_member(*e, "type")) type = *t;
                    if (const auto* m = core::text_member(*e, "message")) message = *m;
                }
        }
        const auto outcome = agent::classify_api_status(status, type, message);
        ModelError error(std::move(text), outcome == CallOutcome::Unknown ? CallOutcome::Transport : outcome);
        constexpr std::string_view WAIT = " (retry-after ";
        if (rest.substr(digits).starts_with(WAIT)) {
            const auto value = rest.substr(digits + WAIT.size());
            error.retry_after = retry_after_of(value.substr(0, value.find('s')));
        }
        return error;
    }
    if (stderr_text.find("Messages API unreachable") != std::string_view::npos) return ModelError(std::move(text), CallOutcome::Unreachable);
    return ModelError(std::move(text), CallOutcome::Transport);
}

ModelResult sdk_answer(const core::Result<core::ProcessOutput>& out) {
    if (!out) {
        ModelError error(fmt::format("Spawn python3: {}", out.error().to_string()), CallOutcome::Transport);
        error.local = true;
        return std::unexpected(std::move(error));
    }
    if (out->status.timed_out) return std::unexpected(ModelError(fmt::format("Wait: {}", out->status.describe()), CallOutcome::TimedOut));
    if (out->status.cancelled) return std::unexpected(ModelError(fmt::format("Wait: {}", out->status.describe()), CallOutcome::Stopped));
    const std::string answer(core::utf8::trim(core::utf8_lossy(out->stdout_text)));
    if (out->status.code != 0) {
        const std::string err = core::utf8_lossy(out->stderr_text);
        return std::unexpected(
            module_failure(fmt::format("exit {}: {}", out->status.code.value_or(-1), core::utf8::first_chars(err, SDK_STDERR_CHARS)), err));
    }
    // The service answered, and bills it even when the answer is empty. The Messages API says what
    // a request used, never what it cost: it is priced at the ledger's list price.
    auto usage = sdk_usage(out->stderr_text);
    const auto cost_usd = list_cost_usd(usage);
    if (answer.empty()) {
        ModelError error(std::string("Empty response"), CallOutcome::EmptyResponse);
        error.usage = std::move(usage);
        error.cost_usd = cost_usd;
        return std::unexpected(std::move(error));
    }
    return ClaudeReply{answer, std::move(usage), cost_usd};
}

}  // namespace

std::string_view sdk_chat_module() { return detail::SDK_CHAT_PY; }

std::expected<void, std::string> ensure_sdk_module(const std::filesystem::path& home) {
    // Checking the three small files costs little beside starting python, and a module that was
    // removed or changed since an earlier call is put back. Two calls writing at once each
    // replace the file whole with the same text.
    std::error_code ec;
    // The module belongs inside an installation; it never creates one.
    if (!std::filesystem::is_directory(home, ec)) return std::unexpected(fmt::format("{}: not a directory", home.string()));
    const auto root = home / "python" / "vellomar";
    for (const auto& [path, content] : {std::pair{root / "__init__.py", std::string_view{}},
                                        std::pair{root / "sdk" / "__init__.py", std::string_view{}},
                                        std::pair{root / "sdk" / "chat.py", sdk_chat_module()}})
        if (auto written = write_if_different(path, content); !written) return written;
    return {};
}

std::string find_python_path_static(const std::filesystem::path& home) {
    const auto parent = home.has_parent_path() && home.parent_path() != home ? home.parent_path() : home;
    const std::filesystem::path places[] = {
        parent / "python",
        "/opt/vellomar",
        std::filesystem::path("/opt/homebrew/opt") / HOMEBREW_PACKAGE / "libexec" / "python",
        std::filesystem::path("/usr/local/opt") / HOMEBREW_PACKAGE / "libexec" / "python",
        home / ".vellomar" / "python",
        home / "python",
    };
    for (const auto& place : places)
        if (holds_package(place)) return core::utf8_lossy(place.native());
    if (auto env = core::env::text("PYTHONPATH")) return std::move(*env);
    return {};
}

std::string find_python_path(const std::filesystem::path& home) { return find_python_path_static(home); }

boost::asio::awaitable<ModelResult> call_python_sdk_v2(std::string prompt, std::string model, std::string system_prompt,
                                                     std::filesystem::path home, std::optional<std::string> api_key, SdkOptions options) {
    auto prepared = co_await core::on_blocking_pool(
        [&] { return prepare_sdk_call(std::move(prompt), model, system_prompt, home, api_key, options); });
    if (!prepared) {
        ModelError error(std::move(prepared.error()), CallOutcome::Transport);
        error.local = true;
        co_return std::unexpected(std::move(error));
    }
    // The model's answer can take minutes: the child is awaited on the caller's event loop, so it
    // holds no pool thread that a sign-in or a store write would wait for. The prompt file lives
    // in `prepared` until the child has exited.
    auto out = co_await core::async_run_process(std::move(prepared->command));
    co_return sdk_answer(out);
}

boost::asio::awaitable<ModelResult> call_sdk_over_accounts(ModelContext* models, std::string prompt, std::string model, std::string system_prompt,
                                                          std::filesystem::path home, Booking booking, SdkOptions options) {
    // An API-key account's key, then the installation's: a login cannot sign a Messages API
    // request.
    auto attempt = [&](std::string key) -> boost::asio::awaitable<ModelResult> {
        co_return co_await call_python_sdk_v2(prompt, model, system_prompt, home, std::move(key), options);
    };
    RotationNotices notices;
    notices.unavailable = [](const std::string&) { return true; };
    if (booking.booked_as.empty()) booking.booked_as = std::string(SDK_ROUTE);
    if (booking.prompt_bytes == 0) booking.prompt_bytes = prompt.size();
    co_return co_await call_over_key_accounts(models, home, std::move(booking), attempt,
                                              ModelError(std::string(SDK_NO_KEY), CallOutcome::NoAccounts), std::move(notices));
}

}  // namespace vellomar::gateway::model
