// Fetching a file a Telegram user sent (getFile, then the file host), and turning a voice clip
// into text through the speech-to-text call.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vellomar::gateway::bots::telegram {

// The replies kept from failed sends, by bot and chat (send.hpp). One per Telegram channel,
// handed to each of its bots, so two gateways or two tests in one process keep their own.
class KeptReplies;
std::shared_ptr<KeptReplies> make_kept_replies();

// Where one bot's requests go. The token sits in every address, so none of these strings may
// reach a log line or an error text.
struct BotApi {
    std::string root;   // the Bot API host, no trailing slash
    std::string token;
    // Where replies the service never answered wait across a restart (send.hpp); empty: in
    // memory only.
    std::filesystem::path outbox = {};
    // What waits for the service, in memory; a bot made on its own keeps its own.
    std::shared_ptr<KeptReplies> kept = make_kept_replies();

    // "<root>/bot<token>"; methods are appended after a slash.
    std::string base() const { return root + "/bot" + token; }
    std::string method(std::string_view name) const { return base() + "/" + std::string(name); }
    // "<root>/file/bot<token>/<path>"
    std::string file_url(std::string_view path) const { return root + "/file/bot" + token + "/" + std::string(path); }
};

// Every byte outside the URL-unreserved set as %XX, for a query value.
std::string percent_encoded(std::string_view text);

// Decodes %XX escapes; each escape gives the one character U+00XX. An invalid escape is kept.
std::string percent_decode(std::string_view text);

// A file path from getFile that may be appended to the file address: no "..", no leading "/",
// only [A-Za-z0-9._/-], checked as received and percent-decoded.
bool valid_file_path(std::string_view path);

boost::asio::awaitable<std::expected<std::string, std::string>> download_telegram_file(const net::HttpClient& client,
                                                                                      const BotApi& api,
                                                                                      std::string file_id);

boost::asio::awaitable<std::expected<std::string, std::string>> transcribe_voice(const net::HttpClient& client,
                                                                                const BotApi& api, std::string file_id);

}  // namespace vellomar::gateway::bots::telegram
