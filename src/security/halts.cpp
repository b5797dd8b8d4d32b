/*
 * Words the refusals for halted scopes and mirrors the scopes at L4 into a small JSON file that
 * other processes can read. The writing side runs from the failsafe's change listener and rebuilds
 * the whole list from all_states() each time, so a missed change is made good by the next one. The
 * reading side treats anything it cannot parse as no halts. The two sides share only the path and
 * the "halted" key, so a change to either must be made in both.
 */
#include "security/halts.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "security/failsafe.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace vellomar::security {

namespace {

constexpr std::string_view HALTS_TARGET = "vellomar_security::failsafe";
constexpr std::size_t HALT_FILE_LIMIT = std::size_t{1} << 20;

}  // namespace

std::string stopped_chat_text(std::string_view scope) { return fmt::format("Stopped: chat {} was halted", scope); }

std::string refused_chat_text(std::string_view scope) {
    return fmt::format("Refused: chat {} is halted; nothing runs for it until !RESUME", scope);
}

std::optional<std::string> halt_refusal(const std::function<bool(std::string_view scope)>& halted,
                                        const std::vector<std::string>& scopes) {
    if (halted(GLOBAL_SCOPE)) return std::string(REFUSED_ALL_TEXT);
    // The order of the vector decides which chat is named: with {"", "a", "b"} and both a and b
    // halted, the text names a.
    for (const auto& scope : scopes)
        if (!scope.empty() && halted(scope)) return refused_chat_text(scope);
    return std::nullopt;
}

std::filesystem::path halt_file_path(const std::filesystem::path& home) { return home / "halted_scopes.json"; }

std::vector<std::string> read_halt_file(const std::filesystem::path& home) {
    std::vector<std::string> out;
    auto text = core::read_bytes(halt_file_path(home), HALT_FILE_LIMIT);
    if (!text) return out;
    // With exceptions turned off, malformed text parses to a discarded value that is not an
    // object, so it ends in the empty list. The contains() test must stay before doc["halted"],
    // because a const json may not be indexed with an absent key.
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("halted") || !doc["halted"].is_array()) return out;
    for (const auto& scope : doc["halted"])
        if (scope.is_string()) out.push_back(scope.get<std::string>());
    return out;
}

std::shared_ptr<HaltFile> HaltFile::follow(std::filesystem::path home, std::shared_ptr<FailsafeManager> failsafe) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<HaltFile> file(new HaltFile(std::move(home), failsafe));
    // The listener holds the file weakly and the file holds the failsafe weakly, so neither keeps
    // the other alive. It is registered before the first write, so a change that falls between the
    // two steps still triggers a write of its own.
    failsafe->on_change([weak = std::weak_ptr<HaltFile>(file)] {
        if (auto self = weak.lock()) self->write();
    });
    // A file a gateway killed before its end left names halts no gateway holds now.
    file->write();
    return file;
}

void HaltFile::close() {
    std::lock_guard lock(mu_);
    // Set under the lock that write() takes: a write in progress finishes before the removal, and
    // a later one sees the flag and cannot bring the file back.
    closed_ = true;
    std::error_code ec;
    std::filesystem::remove(halt_file_path(home_), ec);
}

// The levels are read under the file's lock, so of two changes told at once the later levels are
// written last.
void HaltFile::write() {
    std::lock_guard lock(mu_);
    auto failsafe = failsafe_.lock();
    if (closed_ || !failsafe) return;
    std::vector<std::string> halted;
    for (const auto& [scope, state] : failsafe->all_states())
        if (state.level == FailsafeLevel::L4) halted.push_back(scope);
    // all_states() gives no particular order; sorting makes the same set of halts produce the same
    // text.
    std::sort(halted.begin(), halted.end());
    const auto text = nlohmann::json{{"halted", halted}}.dump();
    if (auto written = core::atomic_write(halt_file_path(home_), text, {.mode = 0600, .fsync = false}); !written)
        log::emit(log::Level::Warn, HALTS_TARGET, "The halt file could not be written",
                  {{"path", halt_file_path(home_).string()}, {"error", written.error().to_string()}});
}

}  // namespace vellomar::security
