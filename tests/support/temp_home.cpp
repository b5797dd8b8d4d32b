#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <unistd.h>

namespace vellomar::test {

namespace {
std::optional<std::string> getenv_opt(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}
void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
}

void remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
}

// The homes this process made and has not removed. A death test's child runs the test again up
// to the statement that ends it, making a home of its own whose destructor never runs: the
// child's exit removes it. Only the maker's: a forked child leaves its parent's homes alone.
struct LiveHomes {
    std::mutex mu;
    std::vector<std::pair<pid_t, std::filesystem::path>> homes;

    static LiveHomes& get() {
        // Never destroyed: it is read at exit, after the other statics may be gone.
        static LiveHomes* live = [] {
            std::atexit([] { get().remove_own(); });
            return new LiveHomes;
        }();
        return *live;
    }
    void remove_own() {
        std::lock_guard lock(mu);
        for (const auto& [pid, path] : homes)
            if (pid == ::getpid()) remove_tree(path);
        homes.clear();
    }
    void add(const std::filesystem::path& path) {
        std::lock_guard lock(mu);
        homes.emplace_back(::getpid(), path);
    }
    void drop(const std::filesystem::path& path) {
        std::lock_guard lock(mu);
        std::erase_if(homes, [&](const auto& h) { return h.second == path; });
    }
};
}  // namespace

TempHome::TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellomar-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    LiveHomes::get().add(path_);
    old_home_ = getenv_opt("HOME");
    old_vhome_ = getenv_opt("VELLOMAR_HOME");
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("VELLOMAR_HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    restore("HOME", old_home_);
    restore("VELLOMAR_HOME", old_vhome_);
    LiveHomes::get().drop(path_);
    remove_tree(path_);
}

void TempHome::write(const std::string& rel, const std::string& content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string TempHome::read(const std::string& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::filesystem::path build_dir() {
    const char* v = std::getenv("VELLOMAR_BUILD_DIR");
    return v ? v : VELLOMAR_DEFAULT_BUILD_DIR;
}

std::filesystem::path source_dir() {
    const char* v = std::getenv("VELLOMAR_SOURCE_DIR");
    return v ? v : VELLOMAR_DEFAULT_SOURCE_DIR;
}

std::filesystem::path test_programs_dir() {
    const char* v = std::getenv("VELLOMAR_TEST_PROGRAMS");
    return v && *v ? v : VELLOMAR_DEFAULT_TEST_PROGRAMS;
}

std::filesystem::path real_claude() {
    auto path = test_programs_dir() / "node_modules" / ".bin" / "claude";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        ADD_FAILURE() << "the real claude is not installed at " << path
                      << ": run `scripts/install-deps test` (make test does)";
    }
    return path;
}

}  // namespace vellomar::test
