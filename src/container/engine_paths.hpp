// What the runtimes and the sandbox share on top of the engine client: the log query, an
// identifier made safe as one path segment, and output text kept within a cap.
#pragma once

#include "core/utf8.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vellomar::container {

// Everything written so far, both streams, without following.
inline constexpr std::string_view LOG_QUERY = "follow=false&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=";
// Each stream a run's output is gathered into keeps at most this much.
inline constexpr std::size_t LOG_CAPTURE_LIMIT = 4 * 1024 * 1024;
inline constexpr std::string_view TRUNCATION_NOTE = "\n[output truncated]";

// The hardening every container of ours is created with, set into its HostConfig: the memory
// and process limits, no capabilities, no new privileges, never privileged, and a capped engine
// log. The image's user is set beside it (container_user).
void add_hardening(nlohmann::ordered_json& host_config);

// The create body's `Entrypoint` that clears the image's: one empty word, as both engines read it
// (an empty list is taken for "not given" and leaves the image's in place).
nlohmann::ordered_json no_entrypoint();

// Percent-encodes everything but unreserved characters, so an identifier stays one segment of
// the path whatever it holds.
std::string path_segment(std::string_view id);

// Text gathered chunk by chunk (each decoded on its own, invalid UTF-8 replaced) up to a byte
// cap on a character boundary; once cut, `take` ends it with TRUNCATION_NOTE.
class CappedText {
public:
    explicit CappedText(std::size_t cap) : cap_(cap) {}
    void append(std::string_view bytes);
    bool full() const { return truncated_; }
    std::string take();

private:
    std::size_t cap_;
    std::string text_;
    bool truncated_ = false;
};

}  // namespace vellomar::container
