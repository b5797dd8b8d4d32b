// `vellomar wizard` as a whole program, importing a 10,000-row FAQ csv into a fresh home, beside
// `memory::import_csv` of the same file into an empty memory.db, timed in turns in one run.
#include "memory/import.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include "side_by_side.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int FAQ_ROWS = 10'000;

void must(bool ok, std::string_view what) {
    if (!ok) {
        fmt::print(stderr, "wizard_bench: {}\n", what);
        std::exit(1);
    }
}

// The FAQ file and the wizard's answers, written once for the run.
struct Fixture {
    bench_tmp::Dir dir{"vellomar-wizard-bench"};
    fs::path faq = dir.path / "faq.csv";
    fs::path answers = dir.path / "answers.txt";

    Fixture() {
        std::ofstream csv(faq);
        csv << "question,answer\n";
        for (int i = 0; i < FAQ_ROWS; ++i)
            csv << fmt::format("\"How do I return order {0}, and how long does it take?\",\"Send it back within 30 days; "
                               "refund {0} arrives in 5 to 7 working days.\"\n",
                               i);
        std::ofstream(answers) << fmt::format("2\nShop Bot\n\n{}\n", faq.string());
        ::setenv("VELLOMAR_LOG", "off", 1);
    }
};

// One `vellomar wizard` in `home`, the answers on standard input.
void run_wizard(const Fixture& f, const fs::path& home) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, f.answers.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string home_var = "VELLOMAR_HOME=" + home.string();
    std::vector<char*> env{const_cast<char*>(home_var.c_str())};
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("VELLOMAR_HOME=")) env.push_back(*e);
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VELLOMAR_BIN), const_cast<char*>("wizard"), nullptr};
    pid_t pid = 0;
    must(::posix_spawn(&pid, VELLOMAR_BIN, &actions, nullptr, argv, env.data()) == 0, "spawn");
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "wizard exit status");
}

void BM_WizardBesideImportCsv(benchmark::State& state) {
    static Fixture fixture;
    bench_pair::Pairs pairs;
    int round = 0;
    for (auto _ : state) {
        // Fresh homes each round: one set up (config.toml there, so no onboarding), one empty.
        const auto wizard_home = fixture.dir.path / fmt::format("home-{}", round);
        const auto floor_home = fixture.dir.path / fmt::format("floor-{}", round++);
        fs::create_directories(wizard_home);
        fs::create_directories(floor_home);
        std::ofstream(wizard_home / "config.toml") << "[general]\nlog_level = \"warn\"\ndefault_agent = \"nimo\"\n";
        pairs.round([&] { run_wizard(fixture, wizard_home); },
                    [&] {
                        auto engine = vellomar::memory::SqliteMemoryEngine::open(floor_home / "memory.db");
                        must(engine.has_value(), "open memory.db");
                        auto n = vellomar::memory::import_csv(**engine, fixture.faq, "shop-bot", "faq");
                        must(n && *n == FAQ_ROWS, "import_csv");
                    });
        fs::remove_all(wizard_home);
        fs::remove_all(floor_home);
    }
    pairs.report(state, "wizard_program", "import_csv", 1.3);
}
BENCHMARK(BM_WizardBesideImportCsv)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
