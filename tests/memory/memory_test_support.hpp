// Shared fixtures of the memory tests: a temp home with an engine on its memory.db, entries
// built in one line, and raw row counts.
#pragma once

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace vellomar::memory::test {

// Unless given, the timestamp is taken anew at each call. The entry's agent_id is left alone
// because store files it under the agent passed there.
inline core::MemoryEntry make_entry(std::string id, std::string content, double importance = 5.0,
                                    core::MemoryLayer layer = core::MemoryLayer::Episodic,
                                    core::Timestamp timestamp = core::now_utc()) {
    core::MemoryEntry e;
    e.id = std::move(id);
    e.content = std::move(content);
    e.importance = importance;
    e.layer = layer;
    e.timestamp = timestamp;
    return e;
}

// Takes fractions too: 0.5 days is 12 hours. The cast cuts the result to the clock's own tick.
inline core::Timestamp days_ago(core::Timestamp now, double days) {
    return now - std::chrono::duration_cast<core::Timestamp::duration>(std::chrono::duration<double, std::ratio<86400>>(days));
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    void reopen() {
        // Releases the old engine before opening the file again, so it can close first. A test
        // that keeps its own copy of the pointer keeps that engine open.
        engine_.reset();
        auto e = SqliteMemoryEngine::open(path());
        // On failure this returns with engine_ still null. During SetUp, GoogleTest then skips the
        // test body, so engine() is not reached.
        ASSERT_TRUE(e) << e.error().to_string();
        engine_ = *e;
    }

    std::filesystem::path path() const { return home_ / "memory.db"; }
    SqliteMemoryEngine& engine() { return *engine_; }

    void store(std::string_view agent, const core::MemoryEntry& e) {
        auto r = engine_->store(agent, e);
        ASSERT_TRUE(r) << r.error().to_string();
    }

    // Runs fixed test SQL on the engine's own connection.
    void exec(std::string_view sql) {
        auto r = engine_->with_connection([&](core::Db& db) { return db.exec(sql); });
        ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }

    // Gives -1 when the SQL fails or yields no row, so an error can't pass for a count of 0.
    std::int64_t count(std::string_view sql) {
        return engine_->with_connection([&](core::Db& db) -> std::int64_t {
            auto st = db.prepare(sql);
            if (!st || !st->step().value_or(false)) return -1;
            return st->column_int(0);
        });
    }

    std::vector<std::string> ids(const std::vector<core::MemoryEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.id);
        return out;
    }

    // Declared before engine_, hence destroyed after it: the fixture lets go of the database
    // before the directory goes.
    vellomar::test::TempHome home_;
    std::shared_ptr<SqliteMemoryEngine> engine_;
};

}  // namespace vellomar::memory::test
