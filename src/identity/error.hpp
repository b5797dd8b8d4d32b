// The error of an identity provider, with the texts callers show.
#pragma once

#include <string>

namespace vellomar::identity {

struct IdentityError {
    enum class Kind { Unreachable, MalformedData, Unsupported, Io, Provider };
    Kind kind = Kind::Provider;
    std::string provider;  // the provider's name; unused for Io
    std::string reason;

    // "identity provider '{provider}' unreachable: {reason}", "... returned malformed data: ...",
    // "... does not support: ...", "identity IO error: {reason}", "identity provider '{}' error: {}".
    std::string to_string() const;
};

}  // namespace vellomar::identity
