// One computer-use session for a chat user: its settings, the desktop it drives (a container's
// virtual display, or in native mode the X display in DISPLAY, with no container at all), the
// model exchange, the safety gate, action execution, masked screenshots and the run loop that
// ties them together. The chat pipeline is the only creator; the registry (core) holds the
// session's control flags for the emergency stop, chat commands and MCP tools.
#pragma once

#include "core/agent_config/capabilities_config.hpp"
#include "core/computer_use_registry.hpp"
#include "gateway/computer_use/actions.hpp"
#include "gateway/computer_use/desktop.hpp"
#include "gateway/computer_use/image.hpp"
#include "gateway/computer_use/messages_api.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::gateway::channels {
class ChannelSender;
}

namespace vellomar::gateway::computer_use {

using core::computer_use::SessionControl;

enum class ScreenshotInterval { BeforeAndAfter, AfterOnly, Never };

struct ComputerUseConfig {
    std::vector<std::string> allowed_apps;
    std::vector<std::string> blocked_actions = {"delete_file", "terminal", "system_preferences"};
    std::string image = "vellomar-computer-use:latest";
    std::vector<std::string> allowed_domains;
    std::vector<std::string> must_not_rules;
    std::uint32_t max_session_minutes = 10;
    std::uint32_t max_actions = 50;
    std::uint32_t display_width = 1280;
    std::uint32_t display_height = 800;
    std::uint32_t max_consecutive_failures = 3;
    bool auto_confirm_trusted = false;
    bool network_enabled = false;
    // Page regions to black out in a container's pictures (found by its browser); none by default.
    std::vector<std::string> masking_selectors;
    ScreenshotInterval screenshot_interval = ScreenshotInterval::AfterOnly;
    core::ComputerUseMode mode = core::ComputerUseMode::Container;
};

// The contract rules of an agent: `[must_not] rules` and `[boundaries] must_not` of its
// CONTRACT.toml, strings only. No file: none. A file that cannot be read or parsed is an error:
// a session must not run without the rules its owner wrote.
std::expected<std::vector<std::string>, std::string> read_must_not_rules(const std::filesystem::path& agent_dir);

// The settings from the defaults, the agent's capabilities and its contract.
std::expected<ComputerUseConfig, std::string> build_config(const core::CapabilitiesConfig& caps,
                                                           const std::optional<std::filesystem::path>& agent_dir);

std::expected<void, ComputerUseError> validate_image_name(std::string_view name);
bool is_safe_css_selector(std::string_view selector);
std::expected<std::string, ComputerUseError> mask_screenshot_regions(const std::string& screenshot, const std::vector<Region>& regions,
                                                                     const std::array<std::uint8_t, 3>& fill);

// Lower-case terms that mark a window title as sensitive.
inline constexpr std::array<std::string_view, 11> SENSITIVE_WINDOW_TERMS = {
    "1password", "bitwarden", "lastpass", "keepass", "keychain", "密碼", "password", "credential", "ssh", "gpg", "pgp"};

// Why a screenshot was blacked out although nothing sensitive was seen: the picture is withheld
// because it cannot be shown to be safe.
enum class Withheld { UnreadableTitle, FailedRegionDetection };
// What the model is told beside such a picture, and what the chat is told once: why the
// screen is black and what would let it be shown.
std::string_view withheld_note_for_model(Withheld why);
std::string_view withheld_notice_for_chat(Withheld why);

enum class ThreatLevel { Green, Yellow, Red };
// The level in <home>/threat_level: missing GREEN, unreadable YELLOW.
ThreatLevel read_threat_level(const std::filesystem::path& home);

// What the orchestrator runs on; every member has the real default.
struct Seams {
    std::shared_ptr<CommandRunner> runner;
    std::shared_ptr<DesktopEngine> desktops;  // none: engine_desktops()
    std::shared_ptr<Clock> clock;
    const model::Endpoint* endpoint = nullptr;  // none: the context's, else the session's own
    // The gateway's model context: the steps go through its account walk and are booked in its
    // ledger; none: each step signed with the session's key alone.
    model::ModelContext* models = nullptr;
    std::function<std::expected<RgbaImage, std::string>()> native_capture;  // none: the X display in DISPLAY
    std::function<bool()> native_display_ready;
    std::function<std::expected<X11Pointer, std::string>()> native_pointer;
    std::function<std::optional<X11ActiveWindow>()> native_window;
    // How long one second of a confirmation lasts is the sender's business; this is the limit.
    std::uint64_t confirmation_secs = 60;
};

class ComputerUseOrchestrator {
public:
    ComputerUseOrchestrator(std::string agent_id, std::filesystem::path home_dir, ComputerUseConfig config, Seams seams = {});
    ~ComputerUseOrchestrator();
    ComputerUseOrchestrator(const ComputerUseOrchestrator&) = delete;
    ComputerUseOrchestrator& operator=(const ComputerUseOrchestrator&) = delete;

    const ComputerUseConfig& config() const { return config_; }
    const std::shared_ptr<SessionControl>& control() const { return control_; }
    const std::optional<std::string>& container() const { return container_; }
    const std::optional<ComputerUseSession>& session() const { return session_; }
    MaskingConfig& masking() { return masking_; }
    bool native() const { return config_.mode == core::ComputerUseMode::Native; }

    boost::asio::awaitable<std::expected<void, ComputerUseError>> start_session(std::string api_key, std::string model);
    boost::asio::awaitable<std::expected<void, ComputerUseError>> wait_for_display(std::string container);
    boost::asio::awaitable<void> stop_session();

    boost::asio::awaitable<std::expected<std::string, ComputerUseError>> run_loop(std::string task, const channels::ChannelSender& sender);
    boost::asio::awaitable<void> send_screenshot_to_channel(std::string screenshot, std::string caption,
                                                            const channels::ChannelSender& sender);

    // Gate.
    boost::asio::awaitable<bool> check_threat_level(const channels::ChannelSender& sender);
    bool check_contract_must_not(const ComputerAction& action, const std::optional<std::string>& model_text) const;
    bool should_auto_pause() const;

    // Execution.
    boost::asio::awaitable<std::expected<void, ComputerUseError>> execute_action(ComputerAction action);
    boost::asio::awaitable<std::optional<std::string>> get_active_window_title();
    // The active window's title and its WM_CLASS, on either display; both none when no window
    // can be named.
    struct WindowFacts {
        std::optional<std::string> title;
        std::optional<std::string> window_class;
        // Whether the window's process holds a terminal's master side (read in the host's /proc,
        // or the desktop container's); none where that cannot be read (a window that names no
        // process, a process of another user).
        std::optional<bool> runs_terminal;
    };
    boost::asio::awaitable<WindowFacts> active_window();

    // Screenshots. A picture withheld in full says why in last_withheld() until the next capture.
    boost::asio::awaitable<std::expected<std::string, ComputerUseError>> capture_masked_screenshot();
    const std::optional<Withheld>& last_withheld() const { return withheld_; }
    boost::asio::awaitable<std::expected<std::vector<Region>, std::string>> detect_sensitive_regions(std::string container,
                                                                                                      std::vector<std::string> selectors);

private:
    boost::asio::awaitable<std::expected<std::string, ComputerUseError>> capture_container_screenshot();
    boost::asio::awaitable<std::expected<std::string, ComputerUseError>> capture_native_masked();
    boost::asio::awaitable<std::expected<RunOutput, std::string>> in_desktop(std::vector<std::string> argv, RunLimits limits);
    boost::asio::awaitable<std::expected<void, ComputerUseError>> execute_action_native(ComputerAction action);
    boost::asio::awaitable<std::expected<void, ComputerUseError>> execute_action_container(ComputerAction action);
    // Wait seconds, cut short by a stop and by the end of the session's time.
    boost::asio::awaitable<void> wait_within_session(std::uint32_t seconds);
    bool time_is_up();

    std::vector<Message> messages_;
    ComputerUseConfig config_;
    std::string agent_id_;
    std::filesystem::path home_dir_;
    MaskingConfig masking_;
    std::optional<std::string> container_;
    std::optional<ComputerUseSession> session_;
    std::optional<std::chrono::steady_clock::time_point> started_at_;
    std::shared_ptr<SessionControl> control_ = std::make_shared<SessionControl>();
    std::optional<Withheld> withheld_;
    Seams seams_;
};

}  // namespace vellomar::gateway::computer_use
