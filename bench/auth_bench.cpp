// The two costs of authentication: one login (an Argon2id verification at the fixed parameters,
// the same for a known and an unknown email) and one access-token check, which runs on every
// dashboard request and must stay in microseconds.
#include <benchmark/benchmark.h>

#include "auth/db.hpp"
#include "auth/jwt.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace vellomar::auth;

// Measures password checks against a real user database and token work against an in-memory key.
// Both login benchmarks share one `LoginFixture`, built on the first call to `fixture` and torn
// down at program exit, so creating the account is never timed. The token benchmarks touch no
// database: `access_token` makes up a user with a given number of agent bindings and signs it with
// the shared `jwt` configuration.
struct LoginFixture {
    std::filesystem::path dir;
    std::shared_ptr<UserDb> db;

    LoginFixture() {
        dir = std::filesystem::temp_directory_path() / ("vellomar-auth-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        db = *UserDb::open(dir / "users.db", DefaultAdmin{});
        (void)db->create_user("ann@example.com", "Ann", "a long enough password", UserRole::Employee);
    }
    ~LoginFixture() {
        // Gives up the fixture's hold on the database before its files are deleted.
        db.reset();
        std::filesystem::remove_all(dir);
    }
};

LoginFixture& fixture() {
    static LoginFixture f;
    return f;
}

void BM_LoginKnownEmail(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto user = f.db->verify_password("ann@example.com", "a long enough password", {});
        if (!user) state.SkipWithError(user.error().c_str());
        benchmark::DoNotOptimize(user);
    }
}
BENCHMARK(BM_LoginKnownEmail)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoginUnknownEmail(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // No account has this address, so a refusal is the expected result and is not reported as
        // an error.
        auto user = f.db->verify_password("nobody@example.com", "a long enough password", {});
        benchmark::DoNotOptimize(user);
    }
}
BENCHMARK(BM_LoginUnknownEmail)->Unit(benchmark::kMillisecond)->UseRealTime();

JwtConfig& jwt() {
    // Issuing and verifying must use the same secret, so both go through this one object.
    static JwtConfig config = *JwtConfig::from_secret(std::string(64, 's'));
    return config;
}

std::string access_token(int agents) {
    User user{"6f1c2f5e-0d7a-4b8e-9a51-3c2d1e0f9a88", "ann@example.com", "Ann", UserRole::Employee,
              UserStatus::Active, "", "", {}};
    std::vector<UserAgentBinding> bindings;
    for (int i = 0; i < agents; ++i) bindings.push_back({user.id, "agent-" + std::to_string(i), AccessLevel::Operator, ""});
    return *jwt().issue_access_token(user, bindings);
}

void BM_VerifyAccessToken(benchmark::State& state) {
    // The token is made outside the loop, and its length grows with the number of bindings; 3 and
    // 50 show how the check scales.
    auto token = access_token(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto claims = jwt().verify_access_token(token);
        if (!claims) state.SkipWithError(claims.error().c_str());
        benchmark::DoNotOptimize(claims);
    }
    state.SetLabel(std::to_string(token.size()) + " byte token");
}
BENCHMARK(BM_VerifyAccessToken)->Arg(3)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_IssueAccessToken(benchmark::State& state) {
    // The time includes building the user and its three bindings as well as the signing.
    for (auto _ : state) benchmark::DoNotOptimize(access_token(3));
}
BENCHMARK(BM_IssueAccessToken)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
