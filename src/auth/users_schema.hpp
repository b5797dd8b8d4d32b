// The tables of users.db, shared by the store and the program that makes its image at build time.
#pragma once

#include <string_view>

namespace vellomar::auth {

// One batch, tables then indexes; an older file gains the users' later columns through
// USERS_MIGRATIONS (db.cpp).
inline constexpr std::string_view USERS_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    email TEXT UNIQUE NOT NULL,
    display_name TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'employee',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_login TEXT,
    access_generation INTEGER NOT NULL DEFAULT 0,
    password_changed_at TEXT
);
CREATE TABLE IF NOT EXISTS user_agent_bindings (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    agent_name TEXT NOT NULL,
    access_level TEXT NOT NULL DEFAULT 'owner',
    bound_at TEXT NOT NULL,
    PRIMARY KEY (user_id, agent_name)
);
CREATE TABLE IF NOT EXISTS auth_audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT,
    action TEXT NOT NULL,
    target TEXT,
    detail TEXT,
    ip TEXT,
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON auth_audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_user ON auth_audit_log(user_id);
CREATE INDEX IF NOT EXISTS idx_bindings_agent ON user_agent_bindings(agent_name);
)sql";

}  // namespace vellomar::auth
