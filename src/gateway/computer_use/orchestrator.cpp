/*
 * Runs an agent's desktop session, either on the host's own X display or in a container started
 * for it, and holds the checks that can pause or stop it. build_config gathers the settings and
 * the contract's rules; start_session brings up the display and creates the model session; the
 * execute and window functions then act on whichever display is in use; stop_session tears it
 * down. container_ is the thread through the container path: it is set once the container runs,
 * the execs read it, and the destructor uses it to clean up after a session that was not stopped.
 * The flags and failure count in control_ are atomics read and set by the gate functions.
 */
#include "gateway/computer_use/orchestrator.hpp"

#include "container/one_shot.hpp"

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gateway/channels/channel_sender.hpp"
#include "gateway/prompt/risk_detector.hpp"

#include <fmt/core.h>

#include <fstream>

namespace vellomar::gateway::computer_use {

namespace {

constexpr std::string_view ORCH_TARGET = "vellomar_gateway::computer_use_orchestrator";

// Limits of the programs a session runs: a container start may take a while, an exec must not.
constexpr RunLimits EXEC_LIMITS{std::chrono::seconds(30), 64 * 1024};

// What the desktop container says of its active window, in one exec: its WM_CLASS as xprop
// prints it, whether its program holds a pseudo-terminal's master side (as the host's display
// is asked through /proc, here inside the container's own), and last its title, which may hold
// anything. A fixed script: nothing of the model's reaches it.
constexpr std::string_view WINDOW_SCRIPT = R"SH(w=$(xdotool getactivewindow) || exit 1
echo "class=$(xprop -id "$w" -notype WM_CLASS 2>/dev/null)"
t=unknown
pid=$(xdotool getwindowpid "$w" 2>/dev/null)
case "$pid" in
  ''|*[!0-9]*) ;;
  *) if cd "/proc/$pid/fd" 2>/dev/null; then
       t=no
       for f in *; do
         case "$(readlink "$f" 2>/dev/null)" in /dev/ptmx|/dev/pts/ptmx) t=yes ;; esac
       done
     fi ;;
esac
echo "terminal=$t"
printf 'title='
exec xdotool getwindowname "$w"
)SH";
// The script's name ($0), which the desktop's process list shows.
constexpr std::string_view WINDOW_SCRIPT_NAME = "vellomar-active-window";

// `WM_CLASS = "xterm", "XTerm"` as "xterm XTerm", the host display's form; none without one.
std::optional<std::string> class_of_xprop(std::string_view line) {
    // Takes what stands between each pair of quotes. For the line above, the first pass adds xterm
    // and leaves `, "XTerm"`, and the second adds a space and XTerm. A quote that is not closed
    // ends the loop with the words found so far.
    std::string words;
    for (auto open = line.find('"'); open != std::string_view::npos; open = line.find('"')) {
        const auto close = line.find('"', open + 1);
        if (close == std::string_view::npos) break;
        words += (words.empty() ? "" : " ") + std::string(line.substr(open + 1, close - open - 1));
        line.remove_prefix(close + 1);
    }
    if (words.empty()) return std::nullopt;
    return words;
}

// The result points into the given table, so the parsed document must outlive it. A node that is
// not a table gives null, just as a missing key does, which lets lookups be chained.
const core::tree::Node* child(const core::tree::Node& table, std::string_view key) {
    if (table.kind != core::tree::Node::Kind::Table) return nullptr;
    for (const auto& entry : table.entries)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

// Accepts null, so the result of child can be passed straight in. Strings are appended to what out
// already holds, and items of other kinds are skipped.
void strings_of(const core::tree::Node* array, std::vector<std::string>& out) {
    if (array == nullptr || array->kind != core::tree::Node::Kind::Array) return;
    for (const auto& item : array->items)
        if (item.kind == core::tree::Node::Kind::String) out.push_back(item.text);
}

}  // namespace

// A contract that does not exist means no rules, but one that exists and cannot be read or parsed
// is an error. Treating the second case like the first would start a session with its rules
// silently missing.
std::expected<std::vector<std::string>, std::string> read_must_not_rules(const std::filesystem::path& agent_dir) {
    const auto path = agent_dir / "CONTRACT.toml";
    std::error_code ec;
    // If the existence check itself fails, ec is set and the code goes on to read the file, so the
    // doubt ends in a read error and not in an empty list.
    if (!std::filesystem::exists(path, ec) && !ec) return std::vector<std::string>{};
    auto text = core::read_file(path);
    if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().to_string()));
    auto doc = core::toml::parse(*text);
    if (!doc) return std::unexpected(fmt::format("cannot parse {}: {}", path.string(), doc.error().to_string()));
    std::vector<std::string> rules;
    // Rules may stand in two places, `rules` under [must_not] and `must_not` under [boundaries].
    // Both are collected, in that order, and repeats are kept.
    if (const auto* must_not = child(*doc, "must_not")) strings_of(child(*must_not, "rules"), rules);
    if (const auto* boundaries = child(*doc, "boundaries")) strings_of(child(*boundaries, "must_not"), rules);
    return rules;
}

// Copies the settings field by field, so a new capability setting has no effect until it is added
// here. Fields not assigned, such as the image and the network switch, keep the defaults of
// ComputerUseConfig.
std::expected<ComputerUseConfig, std::string> build_config(const core::CapabilitiesConfig& caps,
                                                           const std::optional<std::filesystem::path>& agent_dir) {
    ComputerUseConfig config;
    const auto& cap = caps.computer_use_config;
    config.allowed_apps = cap.allowed_apps;
    config.blocked_actions = cap.blocked_actions;
    config.max_session_minutes = cap.max_session_minutes;
    config.max_actions = cap.max_actions;
    config.display_width = cap.display_width;
    config.display_height = cap.display_height;
    config.auto_confirm_trusted = cap.auto_confirm_trusted;
    config.masking_selectors = cap.masking_selectors;
    config.mode = caps.computer_use_mode;
    // Without an agent directory no contract is read, and check_contract_must_not then has nothing
    // to match. A contract error fails the whole configuration.
    if (agent_dir) {
        auto rules = read_must_not_rules(*agent_dir);
        if (!rules) return std::unexpected(rules.error());
        config.must_not_rules = std::move(*rules);
    }
    return config;
}

// Accepts a name of 1 to 256 characters from a fixed ASCII set. A reference such as name:tag
// passes, while name@digest is refused because @ is not in the set.
std::expected<void, ComputerUseError> validate_image_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return std::unexpected(ComputerUseError::api("Invalid image name length"));
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '/' ||
                        c == '-' || c == ':';
        if (!ok) return std::unexpected(ComputerUseError::api(fmt::format("Invalid container image name (illegal chars): {}", name)));
    }
    // Catches names made of allowed characters in a refused arrangement: "a--b", "a/../b" and "/a"
    // pass the loop above and stop here. Calling front() needs the empty check made at the top.
    if (name.find("--") != std::string_view::npos || name.find(' ') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || name.front() == '/')
        return std::unexpected(ComputerUseError::api(fmt::format("Container image name contains forbidden pattern: {}", name)));
    return {};
}

ThreatLevel read_threat_level(const std::filesystem::path& home) {
    const auto path = home / "threat_level";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // Only a file that is not there means all is well; one that is there and cannot be read
        // might say anything.
        return !std::filesystem::exists(path, ec) && !ec ? ThreatLevel::Green : ThreatLevel::Yellow;
    }
    std::string text;
    // These iterators read the stream buffer directly, so an exception thrown there does not
    // become a stream state. The catch and the bad() test below cover the two ways a read can
    // fail, and both give Yellow.
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return ThreatLevel::Yellow;
    }
    if (in.bad()) return ThreatLevel::Yellow;
    // Trimming and upper-casing let a file written by hand or with echo match, so "red\n" reads as
    // RED.
    const auto word = core::utf8::ascii_upper(core::utf8::trim(core::utf8_lossy(text)));
    if (word == "YELLOW") return ThreatLevel::Yellow;
    if (word == "RED") return ThreatLevel::Red;
    return ThreatLevel::Green;
}

ComputerUseOrchestrator::ComputerUseOrchestrator(std::string agent_id, std::filesystem::path home_dir, ComputerUseConfig config,
                                                 Seams seams)
    : config_(std::move(config)), agent_id_(std::move(agent_id)), home_dir_(std::move(home_dir)), seams_(std::move(seams)) {
    // A default goes in only where the caller left a seam empty, so a test can replace one and
    // keep the others. The endpoint and the model context get no default and may stay null; the
    // session's execute_step handles both cases.
    if (!seams_.runner) seams_.runner = system_runner();
    if (!seams_.desktops) seams_.desktops = engine_desktops();
    masking_.selectors = config_.masking_selectors;
    if (!seams_.clock) seams_.clock = system_clock();
    if (!seams_.native_capture) seams_.native_capture = [] { return capture_x11_display(); };
    if (!seams_.native_display_ready) seams_.native_display_ready = [] { return x11_display_reachable(); };
    if (!seams_.native_pointer) seams_.native_pointer = [] { return x11_pointer(); };
    if (!seams_.native_window) seams_.native_window = [] { return x11_active_window(); };
}

// A destructor cannot await, so the removal is handed off detached. After stop_session container_
// is empty and nothing happens here.
ComputerUseOrchestrator::~ComputerUseOrchestrator() {
    if (!container_) return;
    log::emit(log::Level::Warn, ORCH_TARGET, "Orchestrator dropped with active container — force cleanup", {{"container", *container_}});
    seams_.desktops->remove_detached(*container_);
}

boost::asio::awaitable<std::expected<RunOutput, std::string>> ComputerUseOrchestrator::in_desktop(std::vector<std::string> argv,
                                                                                                   RunLimits limits) {
    // A missing container comes back as an error, so callers may use this without testing
    // container_ first.
    if (!container_) co_return std::unexpected(std::string("No active container"));
    co_return co_await seams_.desktops->exec(*container_, std::move(argv), limits);
}

boost::asio::awaitable<std::expected<void, ComputerUseError>> ComputerUseOrchestrator::start_session(std::string api_key, std::string model) {
    log::emit(log::Level::Info, ORCH_TARGET, "Starting computer use session", {{"agent", agent_id_}});
    if (native()) {
        // The host's own display: nothing to start, and nothing to mask with another screen's
        // page regions.
        auto probe = seams_.native_display_ready;
        // The probe is copied into the closure, which therefore does not touch this object from
        // the pool's thread. Opening a display can block, hence the blocking pool.
        auto ready = [probe] { return probe(); };
        if (!co_await core::on_blocking_pool(std::move(ready)))
            co_return std::unexpected(ComputerUseError::api("No display: the X display in DISPLAY cannot be opened"));
    } else {
        // The name is checked before it reaches the container engine.
        if (auto valid = validate_image_name(config_.image); !valid) co_return std::unexpected(valid.error());
        // The random part keeps the names of sessions running side by side apart.
        DesktopStart desktop{.name = "vellomar-cu-" + core::uuid_v4(), .image = config_.image, .network = config_.network_enabled};
        desktop.env = {fmt::format("DISPLAY_SIZE={}x{}", config_.display_width, config_.display_height), "DISPLAY=:99"};
        // The list is passed on only when the network is enabled and at least one domain is set.
        // Domains a and b become ALLOWED_DOMAINS=a,b.
        if (config_.network_enabled && !config_.allowed_domains.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < config_.allowed_domains.size(); ++i) joined += (i ? "," : "") + config_.allowed_domains[i];
            desktop.env.push_back("ALLOWED_DOMAINS=" + joined);
        }
        // Copied now because desktop is moved from on the next line.
        const auto name = desktop.name;
        auto ran = co_await seams_.desktops->start(std::move(desktop));
        if (!ran) co_return std::unexpected(ComputerUseError::api(fmt::format("Container start failed: {}", ran.error())));
        // Recorded before the wait for the display: if that wait times out, the container is
        // already running, and stop_session or the destructor can still find it and remove it.
        container_ = name;
        if (auto ready = co_await wait_for_display(name); !ready) co_return std::unexpected(ready.error());
    }
    // A fresh session starts with action_count at 0, so every start gets the full budget of
    // max_actions.
    ComputerUseSession session;
    session.api_key = std::move(api_key);
    session.model = std::move(model);
    session.masking = masking_;
    session.display_width = config_.display_width;
    session.display_height = config_.display_height;
    session.max_actions = config_.max_actions;
    session.endpoint = seams_.endpoint;
    session.models = seams_.models;
    session.home = home_dir_;
    session.agent_id = agent_id_;
    session_ = std::move(session);
    // Stamped once the display is ready, so the time spent starting the container is not part of
    // the session's time.
    started_at_ = seams_.clock->now();
    log::emit(log::Level::Info, ORCH_TARGET, "Computer use session started",
              {{"agent", agent_id_}, {"container", container_.value_or(std::string("native"))}});
    co_return std::expected<void, ComputerUseError>{};
}

boost::asio::awaitable<std::expected<void, ComputerUseError>> ComputerUseOrchestrator::wait_for_display(std::string container) {
    // The deadline is tested only between probes, so one begun just before it may still run to its
    // own exec limit. When probes fail at once, the half-second pause makes for about 60 tries.
    const auto deadline = seams_.clock->now() + std::chrono::seconds(30);
    while (seams_.clock->now() <= deadline) {
        auto probe = co_await seams_.desktops->exec(container, {"xdotool", "getactivewindow"}, EXEC_LIMITS);
        // An exec that could not run and one that exited with an error are treated alike, as a
        // display that is not up yet.
        if (probe && probe->success()) {
            log::emit(log::Level::Info, ORCH_TARGET, "Virtual display is ready", {{"container", container}});
            co_return std::expected<void, ComputerUseError>{};
        }
        co_await seams_.clock->sleep(std::chrono::milliseconds(500));
    }
    co_return std::unexpected(ComputerUseError::api("Timed out waiting for virtual display"));
}

// Can be called without a session or a second time, as it then only resets empty fields. On the
// host's display there is no container, so just the session state is dropped.
boost::asio::awaitable<void> ComputerUseOrchestrator::stop_session() {
    if (container_) {
        const auto name = *container_;
        log::emit(log::Level::Info, ORCH_TARGET, "Stopping computer use session", {{"container", name}});
        co_await seams_.desktops->remove(name);
    }
    // Cleared after the removal has been awaited. If this coroutine is destroyed midway,
    // container_ is still set and the destructor tries the removal again.
    container_.reset();
    session_.reset();
    started_at_.reset();
}

// ---- gate ----

boost::asio::awaitable<bool> ComputerUseOrchestrator::check_threat_level(const channels::ChannelSender& sender) {
    // The level is read anew on each call, so a change to the file takes effect at the next check.
    // The result is true only for Red; Yellow pauses and returns false.
    const auto home = home_dir_;
    const auto level = read_threat_level(home);
    if (level == ThreatLevel::Yellow) {
        // The flag also records that the user has been told, so repeated checks under Yellow send
        // one message. A session already paused for another reason gets none, and no branch here
        // clears the flag.
        if (!control_->paused.load()) {
            (void)co_await sender.send_text("🟡 威脅等級 YELLOW — 電腦操作已暫停");
            control_->paused.store(true);
        }
        co_return false;
    }
    if (level == ThreatLevel::Red) {
        (void)co_await sender.send_text("🔴 威脅等級 RED — 電腦操作已緊急終止");
        // Set after the message has been awaited, so the notice goes out before the stop flag is
        // raised.
        control_->stopped.store(true);
        co_return true;
    }
    co_return false;
}

bool ComputerUseOrchestrator::check_contract_must_not(const ComputerAction& action, const std::optional<std::string>& model_text) const {
    if (config_.must_not_rules.empty()) return false;
    const auto description = action_description(action);
    // Rules and model text are lower-cased so that their case does not matter; an absent text
    // counts as empty.
    const auto text = model_text ? core::unicode::to_lower(*model_text) : std::string();
    for (const auto& rule : config_.must_not_rules) {
        const auto lowered = core::unicode::to_lower(rule);
        std::vector<std::string_view> words;
        // Splits the rule on ASCII whitespace, so "  delete  account " gives "delete" and
        // "account". The words are views into lowered, which must stay alive and unchanged until
        // the matching below is done.
        std::string_view rest = lowered;
        while (!rest.empty()) {
            const auto start = rest.find_first_not_of(" \t\r\n\f\v");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const auto end = rest.find_first_of(" \t\r\n\f\v");
            words.push_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        }
        // A blank rule has no words to fail the test below, so without this skip it would match
        // every action.
        if (words.empty()) continue;
        bool all = true;
        for (auto w : words)
            if (description.find(w) == std::string::npos && text.find(w) == std::string::npos) {
                all = false;
                break;
            }
        if (all) {
            // The description of a Type action holds the typed text: the log gets its kind only.
            const bool typed = std::holds_alternative<action::Type>(action);
            log::emit(log::Level::Warn, ORCH_TARGET, "CONTRACT.toml must_not rule triggered",
                      {{"rule", rule}, {"action", typed ? std::string("type text input: [redacted]") : description}});
            return true;
        }
    }
    return false;
}

bool ComputerUseOrchestrator::should_auto_pause() const {
    // With a limit of 3, two failures in a row give false and the third gives true. The comparison
    // also holds for a count that has gone past the limit.
    return control_->consecutive_failures.load() >= config_.max_consecutive_failures;
}

// ---- execution ----

boost::asio::awaitable<std::expected<void, ComputerUseError>> ComputerUseOrchestrator::execute_action(ComputerAction action) {
    if (native()) co_return co_await execute_action_native(std::move(action));
    co_return co_await execute_action_container(std::move(action));
}

boost::asio::awaitable<std::expected<void, ComputerUseError>> ComputerUseOrchestrator::execute_action_native(ComputerAction action) {
    using Out = std::expected<void, ComputerUseError>;
    // The pointer is read first: a move onto the spot it holds would stall (pointer_already_at).
    bool move = true;
    if (const auto target = pointer_target(action)) {
        auto read = seams_.native_pointer;
        auto pointer = co_await core::on_blocking_pool([read] { return read(); });
        // Here an unreadable pointer fails the action, while the container path goes on and keeps
        // the move.
        if (!pointer) co_return Out(std::unexpect, ComputerUseError::api(fmt::format("Input facility could not be initialised: {}", pointer.error())));
        move = !pointer_already_at(PointerPosition{pointer->x, pointer->y, pointer->width, pointer->height}, *target);
    }
    // The redacted form is made once for the log lines below, so text to be typed does not land in
    // them.
    const auto shown = action_text(action, Reveal::Redacted);
    // Steps run strictly in order, and a failure that counts ends the action at once; steps
    // already done are not undone. A program that could not be run ends it too, even for a step
    // whose non-zero exit would be ignored.
    for (auto& step : native_steps(action, move)) {
        auto ran = co_await seams_.runner->run("xdotool", std::move(step.args), EXEC_LIMITS);
        if (!ran) co_return Out(std::unexpect, ComputerUseError::api(fmt::format("Input facility could not be initialised: {}", ran.error())));
        if (ran->success()) continue;
        const auto err = std::string(core::utf8::trim(core::utf8_lossy(ran->stderr_text)));
        log::emit(log::Level::Warn, ORCH_TARGET, "xdotool command failed", {{"action", shown}, {"stderr", err}});
        // Key events that fail never fail the action.
        if (step.failure.empty()) continue;
        co_return Out(std::unexpect, ComputerUseError::api(fmt::format("{}: {}", step.failure, err)));
    }
    co_return Out{};
}

boost::asio::awaitable<std::expected<void, ComputerUseError>> ComputerUseOrchestrator::execute_action_container(ComputerAction action) {
    using Out = std::expected<void, ComputerUseError>;
    // Needed although in_desktop tests the same thing, because container_ is dereferenced below to
    // build the arguments.
    if (!container_) co_return Out(std::unexpect, ComputerUseError::api("No active container"));
    bool move = true;
    if (const auto target = pointer_target(action)) {
        // Read where the pointer is first: a move onto the spot it holds would stall. A read that
        // fails keeps the move, which is slow at worst and never clicks in the wrong place.
        auto where = co_await in_desktop({"xdotool", "getmouselocation", "--shell"}, EXEC_LIMITS);
        if (where && where->success())
            if (auto pointer = read_shell_location(where->stdout_text)) {
                // xdotool's shell output gives the position but not the screen's size, so the
                // configured size is filled in before the comparison.
                pointer->screen_width = config_.display_width;
                pointer->screen_height = config_.display_height;
                move = !pointer_already_at(*pointer, *target);
            }
    }
    auto args = action_to_docker_args(action, *container_, move);
    // Two arguments are just "exec" and the container's name, which means the action has no
    // command to run and counts as done.
    if (args.size() == 2) co_return Out{};
    // The engine's exec runs what follows "exec <container>".
    args.erase(args.begin(), args.begin() + 2);
    auto ran = co_await in_desktop(std::move(args), EXEC_LIMITS);
    if (!ran) co_return Out(std::unexpect, ComputerUseError::api(fmt::format("Action execution failed: {}", ran.error())));
    if (!ran->success()) {
        const auto err = core::utf8_lossy(ran->stderr_text);
        log::emit(log::Level::Warn, ORCH_TARGET, "xdotool command failed", {{"action", action_text(action, Reveal::Redacted)}, {"stderr", err}});
        co_return Out(std::unexpect, ComputerUseError::api(fmt::format("xdotool failed: {}", err)));
    }
    co_return Out{};
}

// Any failure to learn about the window gives a default WindowFacts and no error, so callers must
// treat missing facts as unknown.
boost::asio::awaitable<ComputerUseOrchestrator::WindowFacts> ComputerUseOrchestrator::active_window() {
    if (native()) {
        auto read = seams_.native_window;
        // Asking the X server and looking up what the process holds can both block, so they run
        // together on the pool. The closure holds a copy of the seam and does not use this object.
        auto look = [read]() -> std::optional<WindowFacts> {
            auto window = read();
            if (!window) return std::nullopt;
            WindowFacts facts{std::string(core::utf8::trim(core::utf8_lossy(window->title))), std::nullopt, std::nullopt};
            // An empty class is left unset, so that "not known" has one form on both paths.
            if (!window->window_class.empty()) facts.window_class = window->window_class;
            facts.runs_terminal = prompt::process_holds_terminal_master(window->pid);
            return facts;
        };
        auto facts = co_await core::on_blocking_pool(std::move(look));
        co_return facts ? std::move(*facts) : WindowFacts{};
    }
    if (!container_) co_return WindowFacts{};
    auto ran = co_await in_desktop({"sh", "-c", std::string(WINDOW_SCRIPT), std::string(WINDOW_SCRIPT_NAME)}, EXEC_LIMITS);
    if (!ran || !ran->success()) co_return WindowFacts{};
    const auto said = core::utf8_lossy(ran->stdout_text);
    // The script prints the title last, so the first "\ntitle=" ends the part with a fixed form. A
    // title that itself contains a line such as "terminal=no" stays in the title and cannot change
    // the facts read below.
    const auto title_at = said.find("\ntitle=");
    if (title_at == std::string::npos) co_return WindowFacts{};
    // 7 is the length of "\ntitle=", newline included.
    WindowFacts facts{std::string(core::utf8::trim(std::string_view(said).substr(title_at + 7))), std::nullopt, std::nullopt};
    // Keeps the newline before the title, so every line in head is terminated. For
    // "class=...\nterminal=yes\ntitle=bash" the loop sees the first two lines, and
    // "terminal=unknown" would match no branch and leave the fact unset.
    std::string_view head = std::string_view(said).substr(0, title_at + 1);
    while (!head.empty()) {
        const auto nl = head.find('\n');
        const auto line = head.substr(0, nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (line.starts_with("class=")) facts.window_class = class_of_xprop(line.substr(6));
        else if (line == "terminal=yes") facts.runs_terminal = true;
        else if (line == "terminal=no") facts.runs_terminal = false;
    }
    co_return facts;
}

boost::asio::awaitable<std::optional<std::string>> ComputerUseOrchestrator::get_active_window_title() {
    // Gathers all the facts and keeps one. A caller that also needs the class or the terminal fact
    // saves a second query by using active_window directly.
    co_return (co_await active_window()).title;
}

}  // namespace vellomar::gateway::computer_use
