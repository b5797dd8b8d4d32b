// Hardware detection with fake GPU probes first on PATH and a fixture meminfo file.
#include "inference/hardware.hpp"

#include "core/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vellomar;
using namespace vellomar::inference;
using namespace std::chrono_literals;

namespace {

// Tests write fake probe programs into bin, then call detect(), which runs the real detection code
// against them and against the fixture meminfo.
class Hardware : public ::testing::Test {
protected:
    Hardware() {
        std::filesystem::create_directories(home / "bin");
        // In MB, dividing by 1024, this is 16000 total and 8000 available, the figures the tests
        // expect.
        home.write("meminfo", "MemTotal:       16384000 kB\nMemFree:         1000 kB\nMemAvailable:    8192000 kB\n");
    }
    // Writing the same name again replaces the earlier script, which lets one test go through
    // several answers. The permission change is needed for the file to be run as a program.
    void script(const std::string& name, const std::string& body) {
        home.write("bin/" + name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(home / ("bin/" + name), std::filesystem::perms::owner_all);
    }
    // PATH is changed only during the call. bin comes first so the fakes shadow real tools, and
    // the system directories stay because a script may need commands such as sleep.
    HardwareInfo detect(std::chrono::milliseconds limit = 10s) {
        test::ScopedEnv path("PATH", (home / "bin").string() + ":/usr/bin:/bin");
        return rt.block_on(detect_hardware({home / "meminfo", limit}));
    }
    test::TempHome home;
    core::Runtime rt{1};
};

TEST_F(Hardware, NvidiaCardWithItsMemory) {
    // Answers the name query with padding, a carriage return and a second line; just the trimmed
    // first line may survive. Other queries get total and available memory.
    script("nvidia-smi", "case \"$1\" in --query-gpu=name) printf ' RTX Test 24G \\r\\nsecond\\n';; *) echo '24564, 23012';; esac\n");
    script("rocm-smi", "echo 'GPU[0] : should not be asked'\n");
    const auto hw = detect();
    EXPECT_EQ(hw.gpu_type, GpuType::NvidiaCuda);
    EXPECT_EQ(hw.gpu_name, "RTX Test 24G");
    EXPECT_EQ(hw.vram_total_mb, 24564u);
    EXPECT_EQ(hw.vram_available_mb, 23012u);
    // Seven tenths of the available video memory, not the total: 23012 * 7 / 10 is 16108 in whole
    // MB, or about 15.7 GB.
    EXPECT_NEAR(hw.max_model_size_gb, 16108.0 / 1024.0, 1e-9);
    EXPECT_EQ(hw.ram_total_mb, 16000u);
    EXPECT_EQ(hw.ram_available_mb, 8000u);
    EXPECT_EQ(hw.recommended_backend, BackendType::LlamaCpp);
    EXPECT_EQ(hw.cpu_cores, core::usable_cpus());
}

TEST_F(Hardware, VideoMemoryLinesThatDoNotRead) {
    struct Case {
        std::string line;
        std::uint64_t total, available;
    };
    // Three fields make the whole line unusable, while one unreadable field of two becomes 0 and
    // leaves the other standing.
    for (const auto& c : {Case{"1, 2, 3", 0, 0}, Case{"[N/A], 512", 0, 512}, Case{"", 0, 0}}) {
        script("nvidia-smi", "case \"$1\" in --query-gpu=name) echo card;; *) echo '" + c.line + "';; esac\n");
        const auto hw = detect();
        EXPECT_EQ(hw.vram_total_mb, c.total) << c.line;
        EXPECT_EQ(hw.vram_available_mb, c.available) << c.line;
        // No video memory: the recommendation comes from available main memory.
        if (c.total == 0) EXPECT_NEAR(hw.max_model_size_gb, (8000 * 7 / 10) / 1024.0, 1e-9) << c.line;
    }
}

TEST_F(Hardware, AmdAfterAFailingNvidiaProbe) {
    // A non-zero exit counts as no NVIDIA card, and detection moves on to the next probe.
    script("nvidia-smi", "exit 9\n");
    script("rocm-smi", "printf '=== ROCm ===\\n  card0  GPU[0] : Radeon Test  \\n'\n");
    auto hw = detect();
    EXPECT_EQ(hw.gpu_type, GpuType::AmdRocm);
    // The banner is passed over and the card's line is kept whole, trimmed at its ends. When no
    // line fits, as in the second script, a generic name is used and the type remains AMD.
    EXPECT_EQ(hw.gpu_name, "card0  GPU[0] : Radeon Test");
    EXPECT_EQ(hw.vram_total_mb, 0u);
    script("rocm-smi", "echo nothing to see\n");
    EXPECT_EQ(detect().gpu_name, "AMD GPU (ROCm)");
}

TEST_F(Hardware, NoProbesAndAProbePastItsLimit) {
    auto hw = detect();
    EXPECT_EQ(hw.gpu_type, GpuType::None);
    EXPECT_EQ(hw.gpu_name, "CPU only");
    EXPECT_EQ(hw.vram_total_mb + hw.vram_available_mb, 0u);
    EXPECT_NEAR(hw.max_model_size_gb, 5600 / 1024.0, 1e-9);

    // A probe that does not end is killed and counts as failed.
    script("nvidia-smi", "exec sleep 600\n");
    hw = detect(200ms);
    EXPECT_EQ(hw.gpu_type, GpuType::None);
}

TEST_F(Hardware, MainMemoryThatDoesNotRead) {
    // A value that is not a number and a missing file both read as 0 and 0, without an error.
    home.write("meminfo", "MemTotal: lots\n");
    EXPECT_EQ(detect_ram(home / "meminfo"), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_EQ(detect_ram(home / "missing"), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

}  // namespace
