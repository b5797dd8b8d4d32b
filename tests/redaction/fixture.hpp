// A redaction manager on a temp home, with an audit sink that keeps what it is given.
#pragma once

#include "redaction/audit.hpp"
#include "redaction/manager.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellomar::redaction::test_support {

// Keeps audit events in the order they were emitted. The mutex covers emit and of(), but not a
// test that reads or clears events directly, so do that only when no other thread can be emitting.
struct RecordingSink : redaction::AuditSink {
    std::mutex mu;
    std::vector<redaction::AuditEvent> events;
    void emit(redaction::AuditEvent event) override {
        std::lock_guard lock(mu);
        events.push_back(std::move(event));
    }
    // Picks the events of one variant alternative and returns copies, so the result stays valid
    // after the lock is released and later events do not change it.
    template <class E>
    std::vector<E> of() {
        std::lock_guard lock(mu);
        std::vector<E> out;
        for (const auto& e : events)
            if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
};

inline redaction::RedactionConfig config_with(std::vector<std::string> profiles) {
    redaction::RedactionConfig c;
    c.enabled = true;
    c.profiles = std::move(profiles);
    return c;
}

// Opens the manager on the home, then swaps in a recording sink so tests see every event.
struct ManagerFixture {
    // Declared first and so destroyed last, after the manager that uses files below it.
    test::TempHome home;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<redaction::RedactionManager> manager;

    // Throws when the manager cannot be opened, because gtest's fatal assertions cannot be used in
    // a constructor.
    explicit ManagerFixture(redaction::RedactionConfig config = config_with({"general", "taiwan_strict"})) {
        auto paths = redaction::ManagerPaths::under_home(home.path());
        auto opened = redaction::RedactionManager::open(std::move(config), paths);
        if (!opened) throw std::runtime_error(opened.error().to_string());
        auto& m = **opened;
        // The second manager reuses the opened one's config, paths, engine and vault; the sink is
        // what it gets new.
        manager = std::make_shared<redaction::RedactionManager>(m.config(), m.paths(), share_engine(*opened), m.vault(), sink);
    }

    // An aliasing pointer: it points at the engine but shares ownership of the manager holding it.
    // Without that, the engine would go away with the opened manager when the constructor returns.
    static std::shared_ptr<const redaction::RuleEngine> share_engine(const std::shared_ptr<redaction::RedactionManager>& m) {
        return {m, &m->engine()};
    }

    redaction::RedactionPipeline pipeline(const std::string& agent, std::optional<std::string> session = {}) {
        auto p = manager->pipeline(agent, std::move(session));
        if (!p) throw std::runtime_error(p.error().to_string());
        return std::move(*p);
    }
};

inline redaction::Caller owner(std::string agent) { return redaction::Caller{std::move(agent), {}, true}; }

}  // namespace vellomar::redaction::test_support
