// A federation peer for the pusher's tests: HTTPS on 127.0.0.1 and an ephemeral port with a
// self-signed certificate for "localhost", which records every request and answers each with
// the next scripted reply (the last one repeats). The client trusts it through `ca_pem()`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vellomar::core {
class Runtime;
}

namespace vellomar::test {

class FederationPeer {
public:
    struct Reply {
        int status = 200;
        std::string body;  // empty: {"applied": <updates in the request>, "received": <same>}
    };
    struct Seen {
        std::string target;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };

    FederationPeer();
    ~FederationPeer();
    FederationPeer(const FederationPeer&) = delete;
    FederationPeer& operator=(const FederationPeer&) = delete;

    void script(std::vector<Reply> replies);
    std::string url() const;  // https://localhost:<port>
    const std::string& ca_pem() const;
    std::vector<Seen> seen() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    // Destroyed first: its io_context ends the connections, which hold the state.
    std::unique_ptr<core::Runtime> rt_;
};

}  // namespace vellomar::test
