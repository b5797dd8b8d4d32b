#include "identity/error.hpp"

#include <fmt/core.h>

namespace vellomar::identity {

std::string IdentityError::to_string() const {
    switch (kind) {
    case Kind::Unreachable: return fmt::format("identity provider '{}' unreachable: {}", provider, reason);
    case Kind::MalformedData: return fmt::format("identity provider '{}' returned malformed data: {}", provider, reason);
    case Kind::Unsupported: return fmt::format("identity provider '{}' does not support: {}", provider, reason);
    case Kind::Io: return fmt::format("identity IO error: {}", reason);
    case Kind::Provider: break;
    }
    return fmt::format("identity provider '{}' error: {}", provider, reason);
}

}  // namespace vellomar::identity
