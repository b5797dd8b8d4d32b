#include "auth/db.hpp"
#include "auth/users_image.hpp"
#include "auth/users_schema.hpp"
#include "core/sqlite.hpp"
#include "core/sqlite_store.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vellomar::auth {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes image() {
    const auto bytes = users_db_image();
    return {bytes.begin(), bytes.end()};
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
}

// Each row of the statement, its columns joined by '|'.
std::vector<std::string> rows(const std::filesystem::path& db_path, const std::string& sql) {
    auto db = core::Db::open(db_path);
    EXPECT_TRUE(db) << db_path;
    if (!db) return {};
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << sql;
    std::vector<std::string> out;
    while (st && *st->step()) {
        std::string row;
        for (int i = 0; i < st->column_count(); ++i) row += (i ? "|" : "") + st->column_opt_text(i).value_or("NULL");
        out.push_back(row);
    }
    return out;
}

const std::string SCHEMA_ROWS = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name";

TEST(UsersImage, IsTheFileTheSchemaMakesAndANewStoreStartsFromIt) {
    test::TempHome home;
    auto applied = core::SqliteStore::open_db(home / "applied.db", core::Schema{USERS_SCHEMA});
    ASSERT_TRUE(applied);
    const auto expected = rows(home / "applied.db", SCHEMA_ROWS);
    ASSERT_FALSE(expected.empty());

    auto db = UserDb::open(home / "users.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->ensure_default_admin());
    EXPECT_EQ(rows(home / "users.db", SCHEMA_ROWS), expected);
    EXPECT_EQ(rows(home / "users.db", "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(rows(home / "users.db", "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(rows(home / "users.db", "SELECT role FROM users"), std::vector<std::string>{"admin"});
    // Written unnamed and linked: nothing but the store's own files is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
        EXPECT_TRUE(entry.path().filename().string().starts_with("applied.db") ||
                    entry.path().filename().string().starts_with("users.db"))
            << entry.path();
}

// What a disk that lost part of the image's write can leave: each is made whole, and the store
// opens on it with every table.
TEST(UsersImage, ATornCopyIsMadeWhole) {
    const auto whole = image();
    ASSERT_EQ(whole.size() % 4096, 0u);
    ASSERT_GE(whole.size(), 3 * 4096u);
    auto zeroed = [&whole](std::size_t page) {
        auto bytes = whole;
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(page * 4096), 4096, 0);
        return bytes;
    };
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"half the first page", Bytes(whole.begin(), whole.begin() + 2048)},
        {"the first page", Bytes(whole.begin(), whole.begin() + 4096)},
        {"all but the end of the last page", Bytes(whole.begin(), whole.end() - 100)},
        {"the first page zeros", zeroed(0)},
        {"a middle page zeros", zeroed(2)},
        {"zeros only", Bytes(whole.size(), 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        write_file(home / "users.db", c.bytes);
        EXPECT_EQ(place_users_image(home / "users.db"), ImagePlacing::Placed);
        EXPECT_EQ(read_file(home / "users.db"), whole);
        auto db = UserDb::open(home / "users.db");
        ASSERT_TRUE(db) << db.error();
        EXPECT_TRUE((*db)->ensure_default_admin());
        EXPECT_EQ(rows(home / "users.db", "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
}

// A file that is more than a torn copy of the image holds what some store wrote (or is no store at
// all): it is never written over, and a link is never followed.
TEST(UsersImage, AFileThatIsNotATornCopyIsLeftAsItIs) {
    const auto whole = image();
    test::TempHome with_rows;
    {
        auto db = UserDb::open(with_rows / "users.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE((*db)->ensure_default_admin());
    }
    auto one_byte_changed = whole;
    one_byte_changed[4096 + 17] ^= 1;
    std::fill_n(one_byte_changed.begin() + 2 * 4096, 4096, 0);
    auto longer = whole;
    longer.resize(whole.size() + 4096, 0);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"a store with rows", read_file(with_rows / "users.db")},
        {"a changed page beside a zeroed one", one_byte_changed},
        {"the image and a page more", longer},
        {"text", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        write_file(home / "users.db", c.bytes);
        EXPECT_EQ(place_users_image(home / "users.db"), ImagePlacing::Left);
        EXPECT_EQ(read_file(home / "users.db"), c.bytes);
    }
    test::TempHome linked;
    write_file(linked / "elsewhere", {});
    std::filesystem::create_symlink(linked / "elsewhere", linked / "users.db");
    EXPECT_EQ(place_users_image(linked / "users.db"), ImagePlacing::Left);
    EXPECT_TRUE(read_file(linked / "elsewhere").empty());
}

}  // namespace
}  // namespace vellomar::auth
