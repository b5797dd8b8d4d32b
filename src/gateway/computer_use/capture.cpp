// Masked screenshots: nothing leaves unmasked. A region detection that fails withholds the
// picture (it leaves black); in native mode a window title that names a password manager or a
// credential, or that cannot be read at all, blacks out the whole picture. A picture withheld
// for want of a title or a detection says why, for the model and the chat.
#include "core/async.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "gateway/computer_use/orchestrator.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::computer_use {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view CAPTURE_TARGET = "vellomar_gateway::computer_use_orchestrator";
// Counts accepted selectors only; refused ones don't use up a place.
constexpr std::size_t MAX_SELECTORS = 20;
constexpr std::size_t MAX_SELECTOR_BYTES = 100;

// The leading dash is refused so that the name cannot be taken for an option on a command line.
// Slashes, colons and spaces fall outside the allowed set.
bool valid_container_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '-') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Matches anywhere in the lowercased title, so the entries of SENSITIVE_WINDOW_TERMS must be
// lowercase themselves to be found. The result names the matching term and doesn't point into the
// lowercased copy, which ends with this call.
std::optional<std::string_view> sensitive_term(std::string_view title) {
    const auto lower = core::unicode::to_lower(title);
    for (auto term : SENSITIVE_WINDOW_TERMS)
        if (lower.find(term) != std::string::npos) return term;
    return std::nullopt;
}

// The prefix goes before the encoder's own message, so the caller decides how the failure reads.
std::expected<std::string, ComputerUseError> encode(const RgbaImage& image, std::string_view prefix) {
    auto png = encode_png(image);
    if (!png) return std::unexpected(ComputerUseError::parse(fmt::format("{}: {}", prefix, png.error())));
    return core::base64_encode(std::string_view(*png));
}

}  // namespace

std::string_view withheld_note_for_model(Withheld why) {
    switch (why) {
        case Withheld::UnreadableTitle:
            return "This screenshot is blacked out on purpose: the title of the active window cannot be read (the desktop has no "
                   "window manager that sets _NET_ACTIVE_WINDOW), so nothing of the screen may be shown. Do not guess what is on "
                   "the screen; if the task needs it, say that the screen cannot be seen.";
        case Withheld::FailedRegionDetection:
            return "This screenshot is blacked out on purpose: the sensitive parts of the screen could not be detected, so nothing "
                   "of the screen may be shown. Do not guess what is on the screen; if the task needs it, say that the screen "
                   "cannot be seen.";
    }
    // Reached only by a value without a case above. A new Withheld reason needs a text both here
    // and in withheld_notice_for_chat, otherwise it yields an empty view.
    return {};
}

std::string_view withheld_notice_for_chat(Withheld why) {
    switch (why) {
        case Withheld::UnreadableTitle:
            return "⚠️ 無法讀取作用中視窗的標題，截圖已整張遮黑，模型看不到畫面。請在這個桌面上執行會設定作用中視窗"
                   "（_NET_ACTIVE_WINDOW）的視窗管理器，例如 openbox、xfwm4 或 mutter。";
        case Withheld::FailedRegionDetection:
            return "⚠️ 無法偵測畫面中的敏感區域，截圖已整張遮黑，模型看不到畫面。桌面映像需要能以 chromium-browser "
                   "--headless 回報頁面區域。";
    }
    return {};
}

bool is_safe_css_selector(std::string_view selector) {
    // Enough for tags, classes, ids, attributes and combinators: input[type="password"] passes.
    // Braces, backslashes, single quotes, backticks and non-ASCII bytes are refused.
    constexpr std::string_view EXTRA = " \"#()*+,-.:=>[]_~";
    for (char c : selector) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || EXTRA.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Takes and returns base64. With regions, the picture is decoded, painted over and encoded again
// as PNG; with none, the input string comes back as it is, so bad base64 or a broken image is
// noticed only when there is something to paint.
std::expected<std::string, ComputerUseError> mask_screenshot_regions(const std::string& screenshot, const std::vector<Region>& regions,
                                                                     const std::array<std::uint8_t, 3>& fill) {
    if (regions.empty()) return screenshot;
    auto bytes = core::base64_decode(screenshot);
    if (!bytes) return std::unexpected(ComputerUseError::parse(fmt::format("invalid base64: {}", bytes.error())));
    auto image = decode_image(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!image) return std::unexpected(ComputerUseError::parse(fmt::format("invalid image: {}", image.error())));
    for (const auto& r : regions) fill_region(*image, r, fill);
    return encode(*image, "PNG encode failed");
}

boost::asio::awaitable<std::expected<std::vector<Region>, std::string>> ComputerUseOrchestrator::detect_sensitive_regions(
    std::string container, std::vector<std::string> selectors) {
    using Out = std::expected<std::vector<Region>, std::string>;
    if (!valid_container_name(container)) co_return Out(std::unexpect, fmt::format("invalid container name: {}", container));
    std::vector<std::string> kept;
    for (auto& s : selectors) {
        if (kept.size() == MAX_SELECTORS) break;
        if (is_safe_css_selector(s) && s.size() <= MAX_SELECTOR_BYTES) kept.push_back(std::move(s));
    }
    // No selector means nothing to look for. That is a success with an empty list, not a failure,
    // and the browser isn't started.
    if (kept.empty()) co_return Out(std::vector<Region>{});
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? ", " : "") + kept[i];
    // Dumping the joined list as a JSON string gives a quoted literal for the script with its
    // inner quotes escaped: input[type="password"] becomes "input[type=\"password\"]". Pasted in
    // raw, those quotes would end the script's string early.
    const auto literal = nlohmann::json(joined).dump();
    const auto script = fmt::format(
        "JSON.stringify(\n            Array.from(document.querySelectorAll({}))\n                .map(el => {{\n                    const r = "
        "el.getBoundingClientRect();\n                    return [Math.round(r.x), Math.round(r.y), Math.round(r.width), "
        "Math.round(r.height)];\n                }})\n        )",
        literal);
    auto ran = co_await seams_.desktops->exec(container, {"chromium-browser", "--headless", "--disable-gpu", "--evaluate-script=" + script},
                               RunLimits{std::chrono::seconds(30), 64 * 1024});
    if (!ran) co_return Out(std::unexpect, fmt::format("container exec failed: {}", ran.error()));
    if (!ran->success()) {
        log::emit(log::Level::Warn, CAPTURE_TARGET, "Sensitive region detection failed", {});
        co_return Out(std::unexpect, std::string("detection exited unsuccessfully"));
    }
    // Parsing doesn't throw here. Malformed output gives a discarded value, which is not an array,
    // so the one check below covers both bad JSON and JSON of another shape.
    auto doc = nlohmann::json::parse(core::utf8::trim(core::utf8_lossy(ran->stdout_text)), nullptr, false);
    if (!doc.is_array()) co_return Out(std::unexpect, std::string("detection output is not a JSON array"));
    std::vector<Region> regions;
    for (const auto& item : doc) {
        // One bad entry rejects the whole answer. Skipping it would leave that area uncovered,
        // whereas an error makes capture_masked_screenshot black out the picture.
        if (!item.is_array() || item.size() != 4) co_return Out(std::unexpect, std::string("a region is not four numbers"));
        Region r{};
        for (std::size_t i = 0; i < 4; ++i) {
            // The script rounds its numbers but can still report negative ones, for an element
            // that starts left of or above the viewport. [-5, 10, 200, 30] therefore fails the
            // detection as a whole.
            if (!item[i].is_number_unsigned() || item[i].get<std::uint64_t>() > 0xffffffffULL)
                co_return Out(std::unexpect, std::string("a region number is not a non-negative integer"));
            r[i] = item[i].get<std::uint32_t>();
        }
        regions.push_back(r);
    }
    if (!regions.empty())
        log::emit(log::Level::Info, CAPTURE_TARGET, "Masked sensitive regions in screenshot", {{"count", std::to_string(regions.size())}});
    co_return Out(std::move(regions));
}

boost::asio::awaitable<std::expected<std::string, ComputerUseError>> ComputerUseOrchestrator::capture_container_screenshot() {
    using Out = std::expected<std::string, ComputerUseError>;
    if (!container_) co_return Out(std::unexpect, ComputerUseError::api("No active container"));
    // A copy of the name, so that both commands go to the same container even if container_
    // changes while the coroutine is suspended.
    const auto name = *container_;
    // -o lets scrot overwrite the file of the previous capture. The picture is fetched by a second
    // command, which must wait for this one to succeed, or it could return an older screen.
    auto shot = co_await seams_.desktops->exec(name, {"scrot", "-o", "/tmp/screen.png"}, RunLimits{std::chrono::seconds(30), 64 * 1024});
    if (!shot) co_return Out(std::unexpect, ComputerUseError::api(fmt::format("Screenshot capture failed: {}", shot.error())));
    if (!shot->success()) co_return Out(std::unexpect, ComputerUseError::api("scrot failed inside container"));
    // The image itself comes back through standard output, hence the far larger limit than for the
    // other commands.
    auto read = co_await seams_.desktops->exec(name, {"cat", "/tmp/screen.png"}, RunLimits{std::chrono::seconds(30), 32 * 1024 * 1024});
    if (!read) co_return Out(std::unexpect, ComputerUseError::api(fmt::format("Screenshot read failed: {}", read.error())));
    if (!read->success()) co_return Out(std::unexpect, ComputerUseError::api("Failed to read screenshot from container"));
    co_return Out(core::base64_encode(std::string_view(read->stdout_text)));
}

boost::asio::awaitable<std::expected<std::string, ComputerUseError>> ComputerUseOrchestrator::capture_native_masked() {
    using Out = std::expected<std::string, ComputerUseError>;
    struct Shot {
        RgbaImage image;
        std::string png;
    };
    // The title is asked while the picture is taken and encoded. Until the title is known the
    // PNG stays in memory; a sensitive or unknown window replaces it with a blacked-out one, so an
    // unmasked picture of such a window never leaves this function.
    auto capture = seams_.native_capture;
    auto work = [capture]() -> std::expected<Shot, std::string> {
        auto image = capture();
        if (!image) return std::unexpected(image.error());
        auto png = encode_png(*image);
        if (!png) return std::unexpected("PNG encode: " + png.error());
        return Shot{std::move(*image), std::move(*png)};
    };
    // Waits for both results. They run side by side, so the title belongs to about the same moment
    // as the picture, and the slow capture and encoding stay off the coroutine's thread.
    auto [title, shot] = co_await (get_active_window_title() && core::on_blocking_pool(std::move(work)));
    if (!shot) co_return Out(std::unexpect, ComputerUseError::api(shot.error()));
    bool blackout = false;
    if (!title) {
        log::emit(log::Level::Warn, CAPTURE_TARGET, "Active window title unreadable — masking full screenshot", {});
        blackout = true;
        // Only this branch records a reason. A sensitive title also blacks out the picture but
        // leaves withheld_ unset, so no note explains it.
        withheld_ = Withheld::UnreadableTitle;
    } else if (sensitive_term(*title)) {
        log::emit(log::Level::Warn, CAPTURE_TARGET, "Sensitive window detected — masking full screenshot", {{"window", *title}});
        blackout = true;
    }
    if (!blackout) co_return Out(core::base64_encode(std::string_view(shot->png)));
    shot->png.clear();
    // Keeps the size of the real screen, so the replacement has the same dimensions as the picture
    // it stands for. The colour is the configured fill_color, as for masked regions.
    auto black = encode_solid_png(shot->image.width, shot->image.height, masking_.fill_color);
    if (!black) co_return Out(std::unexpect, ComputerUseError::api("PNG encode: " + black.error()));
    co_return Out(core::base64_encode(std::string_view(*black)));
}

boost::asio::awaitable<std::expected<std::string, ComputerUseError>> ComputerUseOrchestrator::capture_masked_screenshot() {
    using Out = std::expected<std::string, ComputerUseError>;
    // Clears the reason left by the previous capture; without this, a picture that is shown
    // normally would still carry the old explanation. withheld_ thus describes the latest capture
    // only.
    withheld_.reset();
    if (native()) co_return co_await capture_native_masked();
    auto raw = co_await capture_container_screenshot();
    if (!raw) co_return raw;
    auto regions = co_await detect_sensitive_regions(*container_, masking_.selectors);
    // An empty list also counts as a successful detection and returns the picture unchanged. Only
    // an error goes on to the full blackout below.
    if (regions) co_return mask_screenshot_regions(*raw, *regions, masking_.fill_color);
    // Nothing shows which parts are safe, so none is shown: a black picture of the screen's size.
    log::emit(log::Level::Warn, CAPTURE_TARGET, "Sensitive region detection failed — masking full screenshot", {{"error", regions.error()}});
    withheld_ = Withheld::FailedRegionDetection;
    // The configured size is a fallback. The captured picture's own size replaces it when the
    // picture can be decoded, and a failure to decode is not an error here, as only the dimensions
    // are wanted.
    std::uint32_t width = config_.display_width, height = config_.display_height;
    if (auto bytes = core::base64_decode(*raw))
        if (auto image = decode_image(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
            width = image->width;
            height = image->height;
        }
    raw->clear();
    auto black = encode_solid_png(width, height, masking_.fill_color);
    if (!black) co_return Out(std::unexpect, ComputerUseError::parse("PNG encode failed: " + black.error()));
    co_return Out(core::base64_encode(std::string_view(*black)));
}

}  // namespace vellomar::gateway::computer_use
