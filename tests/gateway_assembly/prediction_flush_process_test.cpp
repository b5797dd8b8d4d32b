// Ctrl-C on a running gateway keeps what the prediction engine learned: metacognition.json is
// written before the stop reports the engine flushed, and the next start carries its figures on.
#include "gateway_assembly/gateway_process.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace gatest;
using vellomar::test::TempHome;

// Sends SIGINT and watches the log until the flush is reported; true when metacognition.json was
// already there at that moment. A flush that wrote the file only after saying so would be seen
// without it.
bool file_present_when_flush_logged(Process& gw, const fs::path& file) {
    gw.signal(SIGINT);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        const bool logged = gw.err().find("Prediction engine state flushed") != std::string::npos;
        if (logged) return fs::exists(file);
        if (!gw.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST(GatewayProcess, CtrlCWritesMetacognitionBeforeReportingTheEngineFlushed) {
    TempHome home;
    const auto port = free_port();
    const Env env = {{"VELLOMAR_PORT", std::to_string(port)}};
    const auto meta = home / "metacognition.json";
    for (std::uint64_t carried : {std::uint64_t{0}, std::uint64_t{41}}) {
        Process gw(home.path(), {"gateway"}, env);
        ASSERT_TRUE(healthy(gw, port)) << gw.err();
        // The engine opens after the ready flag; the carried figures are read once it has.
        ASSERT_TRUE(logged(gw, "Prediction engine initialized")) << gw.err();
        // Whatever is there now came from before: the file looked at is the one the stop writes.
        fs::remove(meta);
        EXPECT_TRUE(file_present_when_flush_logged(gw, meta)) << gw.err();
        ASSERT_EQ(gw.wait(), 0) << gw.err();
        EXPECT_TRUE(in_order(gw.err(), {"Shutdown signal received, flushing state...", "Flushed all user models to disk",
                                        "Prediction engine state flushed"}));
        const auto text = slurp(meta);
        auto doc = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << text;
        EXPECT_EQ(doc.size(), 15U) << text;
        EXPECT_TRUE(text.starts_with("{\n  \"")) << "two-space indent";
        EXPECT_EQ(doc["total_predictions"], carried);
        // The next start reads the figures back; the one after it must write them out again.
        doc["total_predictions"] = 41;
        std::ofstream(meta, std::ios::trunc) << doc.dump(2);
    }
}
