// A temporary home directory for one test: VELLOMAR_HOME and HOME point at it while it lives,
// and it is removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vellomar::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
    // Writes a file below the home, creating parent directories.
    void write(const std::string& rel, const std::string& content) const;
    std::string read(const std::string& rel) const;

private:
    std::filesystem::path path_;
    std::optional<std::string> old_home_, old_vhome_;
};

// The build tree and source tree, as the test environment names them.
std::filesystem::path build_dir();
std::filesystem::path source_dir();

// The real `claude` that scripts/install-deps put in the test programs' folder
// ($VELLOMAR_TEST_PROGRAMS, else the folder the build was configured with). A test that drives
// it fails, naming the path and the command that installs it, when it is not there: the suite
// never skips the real program.
std::filesystem::path real_claude();
// The test programs' folder itself (node_modules/ below it holds axe-core too).
std::filesystem::path test_programs_dir();

}  // namespace vellomar::test
