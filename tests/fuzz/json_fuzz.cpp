// The JSON front end and the JSON-RPC reader: no input crashes either; what the reader takes it
// writes back as text that reads as the same value; it takes nothing nested past its limit and
// refuses, as a request with its id, what the front end refuses for nesting or a repeated key;
// what it takes is the value the library reads, also when read into a value that held another.
#include "driver.hpp"

#include "core/json_tree.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace {

namespace rpc = vellomar::net;

std::size_t depth_of(const nlohmann::json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 0}};
    while (!open.empty()) {
        auto [v, d] = open.back();
        open.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) open.emplace_back(&child, d + 1);
    }
    return deepest;
}

// A server reads each request into the value of the one before (taken or refused); what that
// held must never show through.
nlohmann::json reused = nlohmann::json::object({{"earlier", {1, "two", {{"three", nullptr}}}}});

void check(std::string_view input) {
    const bool tree_reads = vellomar::core::json_tree::parse(input).has_value();
    rpc::Fault fault;
    auto value = rpc::parse(input, fault);
    if (!value) {
        rpc::Fault again;
        if (rpc::parse_into(input, reused, again) || again.message != fault.message)
            vellomar::fuzz::fail("a value read into the last one's is refused otherwise", input);
        if (tree_reads) vellomar::fuzz::fail("the reader refuses what the front end takes", input);
        auto answer = rpc::refusal(fault);
        if (fault.code == rpc::INVALID_REQUEST && answer["id"].is_structured())
            vellomar::fuzz::fail("a refusal carries a structured id", input);
        (void)rpc::dump(answer);
        return;
    }
    if (depth_of(*value) > rpc::MAX_DEPTH) vellomar::fuzz::fail("a value past the nesting limit was taken", input);
    // The reader has a quick path of its own beside the library's: what either takes must be
    // the value the library reads.
    if (const auto library = nlohmann::json::parse(input, nullptr, false); !library.is_discarded() && library != *value)
        vellomar::fuzz::fail("the reader builds another value than the library", input);
    rpc::Fault reused_fault;
    if (!rpc::parse_into(input, reused, reused_fault) || reused != *value)
        vellomar::fuzz::fail("a value read into the last one's is another value", input);
    (void)rpc::view(*value);
    auto again = rpc::parse(rpc::dump(*value));
    if (!again || *again != *value) vellomar::fuzz::fail("a value read does not read back the same", input);
}

}  // namespace

int main() { return vellomar::fuzz::run("json", check); }
