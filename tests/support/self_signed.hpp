// A self-signed certificate for one DNS name, which doubles as its own trust anchor: the fakes
// that speak TLS serve it, and the client under test trusts it through its extra CA setting.
#pragma once

#include <string>

namespace vellomar::test {

struct SelfSigned {
    std::string cert_pem, key_pem;
};

// P-256 key, valid from an hour ago to an hour ahead, CA:TRUE with the name as its only SAN.
SelfSigned make_self_signed(const std::string& dns_name);

}  // namespace vellomar::test
