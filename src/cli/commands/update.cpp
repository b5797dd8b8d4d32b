/*
 * Checks for a newer release, shows what was found and installs it if allowed. The run stops
 * early, with success, when nothing is newer, when Homebrew manages the install, when no binary
 * exists for the platform, or when consent is missing. Only after these gates does it download and
 * apply. The streams, origins, versions and interactivity come in through the setting, so the same
 * flow can run without a real terminal.
 */
#include "cli/commands/update.hpp"

#include "cli/commands/version.hpp"
#include "cli/prompt.hpp"
#include "cli/runtime.hpp"
#include "cli/service/service_manager.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "security/unicode_normalizer.hpp"

#include <fmt/core.h>

#include <unistd.h>

namespace vellomar::cli::commands {

namespace updater = gateway::updater;

namespace {

constexpr std::size_t NOTE_LINES_SHOWN = 5;

CommandError update_error(std::string text) { return CommandError(core::Error::gateway(std::move(text))); }

std::string_view method_name(updater::InstallMethod method) {
    switch (method) {
        case updater::InstallMethod::Homebrew: return "Homebrew";
        case updater::InstallMethod::Standalone: return "Standalone";
        case updater::InstallMethod::Source: return "Source";
        case updater::InstallMethod::Unknown: return "Unknown";
    }
    // Reached only by a value outside the enumerators; without it the function would end without a
    // return.
    return "Unknown";
}

void print_notes(std::FILE* out, std::string_view notes) {
    if (notes.empty()) return;
    fmt::print(out, "\n  Release notes:\n");
    std::size_t shown = 0;
    while (!notes.empty()) {
        const auto end = notes.find('\n');
        auto line = notes.substr(0, end);
        notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
        // Tested only once a further line exists, so five lines print in full and a sixth becomes
        // "...". A final newline leaves `notes` empty and adds no blank line.
        if (shown == NOTE_LINES_SHOWN) {
            fmt::print(out, "    ...\n");
            return;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        fmt::print(out, "    {}\n", printable_release_text(line));
        ++shown;
    }
}

}  // namespace

// Makes text fit to print on a terminal: invalid UTF-8 is replaced first, then escape sequences
// go, then leftover control characters except tab and newline.
std::string printable_release_text(std::string_view text) {
    const auto stripped = security::UnicodeNormalizer::strip_ansi_escapes(core::utf8_lossy(text)).text;
    std::string out;
    out.reserve(stripped.size());
    for (std::size_t i = 0; i < stripped.size(); ++i) {
        // Without the cast, a signed char would make each non-ASCII byte negative, hence below
        // 0x20, and drop it.
        const auto c = static_cast<unsigned char>(stripped[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) continue;
        // C1 controls (U+0080-U+009F, CSI among them) are two bytes in UTF-8.
        if (c == 0xC2 && i + 1 < stripped.size() && static_cast<unsigned char>(stripped[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        out += stripped[i];
    }
    return out;
}

CommandResult run_update(bool yes, const UpdateSetting& setting, core::Runtime& runtime) {
    auto* out = setting.out;
    fmt::print(out, "Checking for updates...\n");
    // Flushed because the check that follows may block for a while, and buffered text would stay
    // unseen until it ended.
    std::fflush(out);
    updater::CheckOptions check;
    check.origins = setting.origins;
    check.current_version = setting.current_version;
    auto checked = runtime.block_on(updater::check_update(std::move(check)));
    if (!checked) return std::unexpected(update_error(std::move(checked.error())));
    auto info = std::move(*checked);
    // An install method in the setting overrides the detected one, and must do so before the
    // method is printed and branched on below.
    if (setting.install_method) info.install_method = *setting.install_method;
    const auto latest = printable_release_text(info.latest_version);
    fmt::print(out, "  Current version: {}\n  Latest version:  {}\n  Install method:  {}\n",
               printable_release_text(info.current_version), latest, method_name(info.install_method));
    if (!info.available) {
        fmt::print(out, "\n  Already up to date!\n");
        return {};
    }
    fmt::print(out, "\n  New version available!\n");
    print_notes(out, info.release_notes);
    if (info.install_method == updater::InstallMethod::Homebrew) {
        fmt::print(out, "\n  Homebrew installation detected.\n  Please run: brew upgrade {}\n", "vellomar");
        return {};
    }
    if (info.download_url.empty()) {
        // A line the user may paste into a shell: the tag is quoted if it needs to be.
        fmt::print(out, "\n  No pre-built binary available for this platform.\n"
                        "  Please build from source: git clone --branch {} {}/{}.git vellomar && cd vellomar && make\n",
                   service::shell_word("v" + latest), setting.origins.web, setting.origins.repository);
        return {};
    }
    // --yes skips both the terminal test and the prompt. Without it, a non-interactive run
    // installs nothing and still succeeds.
    if (!yes) {
        if (!setting.interactive) {
            fmt::print(out, "\n  Non-interactive mode detected. Use --yes to auto-confirm.\n");
            return {};
        }
        Prompt prompt(setting.in, out);
        auto answer = prompt.answer("\n  Apply update? [y/N] ");
        // No answer can mean a read error or end of input. Only the error is reported here; end of
        // input becomes an empty answer and cancels below.
        if (!answer && std::ferror(setting.in)) {
            fmt::print(out, "  Failed to read input. Use --yes to skip confirmation.\n");
            return {};
        }
        const std::string raw = answer.value_or("");
        const auto trimmed = core::utf8::trim(raw);
        // Consent is exactly "y" or "Y" after trimming; an empty line, or even "yes", cancels.
        if (trimmed != "y" && trimmed != "Y") {
            fmt::print(out, "  Update cancelled.\n");
            return {};
        }
    }
    fmt::print(out, "\n  Downloading and installing...\n");
    std::fflush(out);
    updater::ApplyOptions apply;
    apply.origins = setting.origins;
    apply.current_version = setting.current_version;
    if (setting.executable) apply.executable = *setting.executable;
    // `info` is moved away here and must not be read afterwards.
    auto applied = runtime.block_on(updater::apply_update(std::move(info), std::move(apply)));
    if (!applied) return std::unexpected(update_error(std::move(applied.error())));
    // A call that returns a result may still not have installed anything, so this second test
    // turns that case into an error as well.
    if (!applied->installed) return std::unexpected(update_error(fmt::format("Update failed: {}", applied->message)));
    fmt::print(out, "  {}\n", applied->message);
    if (applied->needs_restart) fmt::print(out, "\n  Please restart Vellomar to use the new version.\n");
    return {};
}

CommandResult update(const Cli& cli) {
    UpdateSetting setting;
    setting.current_version = current_version();
    setting.interactive = ::isatty(STDIN_FILENO) == 1;
    return run_update(std::get<cli::commands::Update>(cli.command).yes, setting, runtime());
}

}  // namespace vellomar::cli::commands
