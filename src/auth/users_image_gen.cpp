// Build-time program: writes users.db with its tables and no rows, made by the SQLite the
// program links, as a C++ source holding its bytes (see users_image.hpp).
#include "auth/users_schema.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* what, sqlite3* db) {
    std::fprintf(stderr, "users_image_gen: %s: %s\n", what, db ? sqlite3_errmsg(db) : "cannot open");
    if (db) sqlite3_close(db);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: users_image_gen <output.cpp> <scratch.db>\n", stderr);
        return 2;
    }
    const std::filesystem::path out = argv[1], scratch = argv[2];
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(scratch.string() + suffix);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(scratch.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return fail("open", db);
    // WAL in the header, as every store's file has it; the tables in one transaction, as the store
    // applies them. Closing the last connection copies the WAL back and removes it.
    const std::string sql = "PRAGMA journal_mode=WAL; BEGIN;" + std::string(vellomar::auth::USERS_SCHEMA) + "COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail("schema", db);
    if (sqlite3_close(db) != SQLITE_OK) return fail("close", db);
    std::ifstream in(scratch, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.empty() || std::filesystem::exists(scratch.string() + "-wal")) {
        std::fputs("users_image_gen: the database was not written whole\n", stderr);
        return 1;
    }
    // Under another name until whole, so that a failed run leaves no source that looks made.
    const auto partial = out.string() + ".partial";
    std::ofstream o(partial, std::ios::trunc);
    o << "// Made at build time by users_image_gen from auth/users_schema.hpp.\n"
         "#include \"auth/users_image.hpp\"\n\nnamespace vellomar::auth {\n\nnamespace {\n"
         "alignas(4096) constexpr unsigned char IMAGE[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) o << (i % 32 == 0 ? "\n" : "") << static_cast<unsigned>(bytes[i]) << ',';
    o << "\n};\n}  // namespace\n\nstd::span<const unsigned char> users_db_image() { return IMAGE; }\n\n}  // namespace vellomar::auth\n";
    o.close();
    if (!o) return 1;
    std::filesystem::rename(partial, out);
    return 0;
}
