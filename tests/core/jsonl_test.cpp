#include "core/jsonl.hpp"

#include "core/fs.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

using namespace vellomar::core;

TEST(JsonlAppend, ConcurrentWritersNeverInterleave) {
    vellomar::test::TempHome home;
    auto p = home.path() / "logs" / "audit.jsonl";
    constexpr int THREADS = 8, PER = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::string rec = "{\"t\":" + std::to_string(t) + ",\"pad\":\"" + std::string(3000, 'x') + "\"}";
            for (int i = 0; i < PER; ++i) ASSERT_TRUE(append_line(p, rec, {.lock = t % 2 == 0, .mode = 0600}));
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(*read_file(p));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_TRUE(line.starts_with("{\"t\":") && line.ends_with("\"}")) << line.substr(0, 40);
        ASSERT_EQ(line.size(), std::string("{\"t\":0,\"pad\":\"\"}").size() + 3000);
    }
    EXPECT_EQ(count, THREADS * PER);
}
