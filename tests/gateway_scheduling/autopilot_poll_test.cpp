// The bus poller over a real events.db: its starting point, batches, skipped names, bad
// payloads, and a starting point that cannot be read at first.
#include "core/sqlite.hpp"
#include "gateway/scheduling/autopilot_runtime.hpp"
#include "stores/event_bus_store.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::scheduling {
namespace {

using nlohmann::json;

// Moves rows from a real event store into a channel, one tick at a time, and checks which of them
// arrive as events. The first successful tick only notes the newest row id in last_seen; later
// ticks send what was added after it. Tests append rows, tick, then drain the channel with
// received, which throws if the channel reports lag in place of an event.
class PollTest : public ::testing::Test {
protected:
    test::TempHome home;
    std::shared_ptr<stores::EventBusStore> bus = stores::EventBusStore::open(home.path()).value();
    std::shared_ptr<AutopilotChannel> channel = std::make_shared<AutopilotChannel>();
    EventBusPoller poller{bus, channel};

    std::vector<AutopilotEvent> received() {
        std::vector<AutopilotEvent> out;
        while (auto next = channel->try_receive()) out.push_back(std::get<AutopilotEvent>(std::move(*next)));
        return out;
    }
    void append(int n, std::string_view event = "task.created", std::string_view payload = R"({"title":"t"})") {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(bus->append(event, payload));
    }
};

TEST_F(PollTest, StartsAfterExistingRowsAndSendsNewOnesInBatches) {
    append(3);
    poller.tick();
    EXPECT_EQ(poller.last_seen(), 3);
    EXPECT_TRUE(received().empty());

    append(2500);
    // A tick takes at most 1000 rows, so 2500 need three ticks and a fourth finds nothing.
    for (std::size_t want : {1000u, 1000u, 500u, 0u}) {
        poller.tick();
        EXPECT_EQ(received().size(), want);
    }
    append(1, "task.deleted");
    append(1, "task.updated", "not json");
    append(1, "activity.new", R"({"summary":"s"})");
    poller.tick();
    auto events = received();
    // task.deleted produces no event, while the unparsable payload still does, with null data.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::TaskUpdated);
    EXPECT_TRUE(events[0].data->is_null());
    EXPECT_EQ(events[1].to_fields()["activity"]["summary"], "s");
    // Skipped rows also move the position on: 3 + 2500 + 3 = 2506. Otherwise the poller would read
    // them again.
    EXPECT_EQ(poller.last_seen(), 2506);
}

TEST_F(PollTest, EmptyFileSeedsAtZero) {
    poller.tick();
    // Zero is a real starting point here, distinct from having none, so the first row ever added
    // is delivered.
    EXPECT_EQ(poller.last_seen(), 0);
    append(1);
    poller.tick();
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(PollTest, AnUnreadableStartingPointIsRetriedNotReplayed) {
    append(5);
    {
        auto db = core::Db::open(home.path() / "events.db").value();
        // Renaming the table makes reads fail while keeping its five rows. The block closes this
        // connection before the poller ticks.
        ASSERT_TRUE(db.exec("ALTER TABLE events RENAME TO events_away"));
    }
    poller.tick();
    // The position stays unset after the failed read. Falling back to 0 would make the next tick
    // send the five old rows as new.
    EXPECT_FALSE(poller.last_seen());
    {
        auto db = core::Db::open(home.path() / "events.db").value();
        ASSERT_TRUE(db.exec("ALTER TABLE events_away RENAME TO events"));
    }
    poller.tick();
    EXPECT_EQ(poller.last_seen(), 5);
    // The tick before this one only set the position, so another is needed to show that the old
    // rows are not sent.
    poller.tick();
    EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace vellomar::gateway::scheduling
