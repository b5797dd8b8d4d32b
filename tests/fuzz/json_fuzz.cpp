// The JSON front end and the JSON-RPC codec: no input crashes either; what the codec reads it
// writes back as text that reads as the same value.
#include "driver.hpp"

#include "core/json_tree.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

namespace {

void check(std::string_view input) {
    (void)vellomar::core::json_tree::parse(input);
    std::string error;
    auto value = vellomar::net::jsonrpc::parse(input, &error);
    if (!value) return;
    (void)vellomar::net::jsonrpc::view(*value);
    auto again = vellomar::net::jsonrpc::parse(vellomar::net::jsonrpc::dump(*value));
    if (!again || *again != *value) vellomar::fuzz::fail("a value read does not read back the same", input);
}

}  // namespace

int main() { return vellomar::fuzz::run("json", check); }
