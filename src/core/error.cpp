/*
 * Renders an error as a single text, a prefix picked by its kind followed by the stored detail.
 */
#include "core/error.hpp"

namespace vellomar::core {

std::string Error::to_string() const {
    // Stays empty for a kind without a case, so its detail would print bare. Kind::Io with "disk
    // full" gives "io error: disk full".
    std::string_view prefix;
    switch (kind_) {
        case Kind::Config: prefix = "config error: "; break;
        case Kind::Agent: prefix = "agent error: "; break;
        case Kind::Container: prefix = "container error: "; break;
        case Kind::Security: prefix = "security error: "; break;
        case Kind::Memory: prefix = "memory error: "; break;
        case Kind::Gateway: prefix = "gateway error: "; break;
        case Kind::Channel: prefix = "channel error: "; break;
        case Kind::Bridge: prefix = "bridge error: "; break;
        case Kind::Io: prefix = "io error: "; break;
        case Kind::Json: prefix = "json error: "; break;
        case Kind::Toml: prefix = "toml deserialization error: "; break;
    }
    std::string out(prefix);
    out += detail_;
    return out;
}

}  // namespace vellomar::core
