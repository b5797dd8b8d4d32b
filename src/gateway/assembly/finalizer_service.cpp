#include "gateway/assembly/finalizer_service.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/assembly/loops.hpp"
#include "gateway/gvu/finalizer.hpp"
#include "security/config_crypto.hpp"

namespace vellomar::gateway::assembly {

namespace {

constexpr std::string_view FINALIZER_SERVICE_TARGET = "vellomar_gateway::assembly::observation_finalizer";

class ObservationFinalizerService final : public GatewayService {
public:
    ObservationFinalizerService(Duration period, std::function<core::Timestamp()> clock) : period_(period), clock_(std::move(clock)) {}
    std::string_view name() const override { return "Observation finalizer"; }

    boost::asio::awaitable<void> start(ServiceContext& ctx) override {
        auto build = [home = ctx.home, clock = clock_] {
            return std::make_shared<const gvu::ObservationFinalizer>(
                gvu::ObservationFinalizer::for_home(home, security::load_keyfile_public(home), clock));
        };
        auto finalizer = co_await core::on_blocking_pool(std::move(build));
        auto body = [finalizer, period = period_, stop = ctx.stop] {
            auto pass = [finalizer]() -> boost::asio::awaitable<void> {
                // Sweeps take the per-agent SOUL lock and do file and SQLite work: never on an
                // I/O thread.
                auto sweep = [finalizer] { (void)finalizer->tick(); };
                co_await core::on_blocking_pool(std::move(sweep));
            };
            return run_on_grid(Duration::zero(), period, stop, std::move(pass));
        };
        ctx.spawn("observation finalizer", std::move(body));
        log::info(FINALIZER_SERVICE_TARGET, "ObservationFinalizer scheduled — 30 min interval");
    }

private:
    Duration period_;
    std::function<core::Timestamp()> clock_;
};

}  // namespace

std::shared_ptr<GatewayService> observation_finalizer_service(std::chrono::steady_clock::duration period,
                                                              std::function<core::Timestamp()> clock) {
    return std::make_shared<ObservationFinalizerService>(period, std::move(clock));
}

}  // namespace vellomar::gateway::assembly
