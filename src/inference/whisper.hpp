// Speech to text through the OpenAI transcription endpoint, for the chat channels' voice clips
// and the speech tool. The key is read from OPENAI_API_KEY at every call; the host follows
// VELLOMAR_STT_API_BASE so tests can point it at a fake on 127.0.0.1.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::inference {

inline constexpr std::string_view STT_BASE_VARIABLE = "VELLOMAR_STT_API_BASE";
inline constexpr std::string_view STT_DEFAULT_BASE = "https://api.openai.com";

// The upload's file name and content type, chosen from the audio's first bytes.
struct AudioUpload {
    std::string_view file_name, content_type;
};
AudioUpload audio_upload_for(std::string_view audio);

// The transcript, or an error text. An absent language means "zh".
boost::asio::awaitable<std::expected<std::string, std::string>> transcribe_api(std::string audio,
                                                                              std::optional<std::string> language);

}  // namespace vellomar::inference
