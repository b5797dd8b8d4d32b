// What `claude auth status` says about the login it runs under, as the account rotator and the
// start banner read it.
#pragma once

#include <cstdint>
#include <string>

namespace vellomar::agent {

// What `claude auth status --json` says about the login it runs under. Its `authMethod` decides:
// "api_key" is an API key (from `apiKeySource`, usually the exported ANTHROPIC_API_KEY), which
// children must keep; "oauth_token" (CLAUDE_CODE_OAUTH_TOKEN), "claude.ai" (a stored login) or
// none at all (older programs) is an OAuth login. Not logged in, the program prints
// `"loggedIn": false` and exits 1.
struct ClaudeLogin {
    enum class Kind : std::uint8_t { Unknown, NotLoggedIn, ApiKey, OAuth };
    Kind kind = Kind::Unknown;
    std::string auth_method;     // as printed; empty when absent
    std::string api_key_source;  // ApiKey only, as printed
    std::string subscription;    // `subscriptionType`, else "unknown"
    std::string email;
};

}  // namespace vellomar::agent
