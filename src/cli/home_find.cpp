// Where the home is, apart from the rest of cli/home.cpp, so that the thin `vellomar-hook`
// executable links only this.
#include "cli/home.hpp"

#include "core/platform.hpp"
#include "core/utf8.hpp"

#include <cstdlib>

namespace vellomar::cli {

std::expected<std::filesystem::path, std::string> find_vellomar_home() {
    const char* value = std::getenv("VELLOMAR_HOME");
    if (value && *value) {
        if (!core::is_valid_utf8(value))
            return std::unexpected(std::string(
                "Error: VELLOMAR_HOME is not valid UTF-8. Set it to a UTF-8 path, or unset it to use ~/.vellomar."));
        return std::filesystem::path(value);
    }
    auto user_home = core::platform::home_dir();
    if (user_home.empty())
        return std::unexpected(std::string("Cannot determine home directory. Set VELLOMAR_HOME env var."));
    return user_home / ".vellomar";
}

}  // namespace vellomar::cli
