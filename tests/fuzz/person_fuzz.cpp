// Person pages (YAML front matter) of the identity provider: no page crashes the reader.
#include "driver.hpp"

#include "identity/providers/wiki_cache.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

fs::path root() {
    // The lambda runs on the first call only, so the checks and the clean-up in main share one
    // directory.
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "vellomar-fuzz-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (!made) std::abort();
        fs::create_directories(fs::path(made) / "identity/people");
        return fs::path(made);
    }();
    return dir;
}

void check(std::string_view input) {
    {
        // Each input overwrites the same page, and the block closes the stream so that the bytes
        // are in the file before the provider reads it.
        std::ofstream out(root() / "identity/people/fuzz.md", std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    const vellomar::identity::providers::WikiCacheIdentityProvider provider(root());
    (void)provider.iter_people();
    (void)provider.resolve_by_channel(vellomar::identity::ChannelKind::parse_wire("telegram"), "42");
}

}  // namespace

int main() {
    const int rc = vellomar::fuzz::run("person", check);
    std::error_code ec;
    // With an error_code a failed removal does not throw, and the run's own result is still
    // returned.
    fs::remove_all(root(), ec);
    return rc;
}
