/*
 * Builds a container base image out of the host's own files: the entry points at the end call
 * import_host_base, which gathers a list of ImageFile entries and hands it to
 * PodmanService::import_image. Programs are looked up first, and the libraries `ldd` names for
 * them collect in one set, so a library several programs share is listed once. Data trees, package
 * files and small generated scripts follow. An image already stored under the tag ends the work at
 * once, so a changed list takes effect only in storage without that tag.
 */
#include "support/host_rootfs.hpp"

#include "support/temp_home.hpp"

#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

#include <unistd.h>

namespace vellomar::test {

namespace {

namespace fs = std::filesystem;

// Required on the host: import_host_base gives up at the first one it cannot find.
constexpr std::string_view PROGRAMS[] = {"bash", "python3", "perl", "Xvfb", "xkbcomp", "xdotool", "scrot",
                                         "xprop", "xterm", "matchbox-window-manager"};
constexpr std::string_view STAND_INS[] = {"git", "curl", "rg", "node"};
// Packages whose data files (themes, resources, keyboard settings) their programs read.
constexpr std::string_view DATA_PACKAGES[] = {"matchbox-window-manager", "xterm"};

// Looks in fixed directories, in this order and without regard to PATH. The result has its
// symbolic links resolved, so its file name may differ from `name`; the caller therefore builds
// the path in the image from `name`.
std::optional<fs::path> on_host(std::string_view name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin"}) {
        const auto candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate);
    }
    return std::nullopt;
}

// Adds to `out` without clearing it, so one set can serve many binaries. From "libc.so.6 =>
// /lib/libc.so.6 (0x7f00)" the part after the arrow is kept up to the blank: "/lib/libc.so.6". The
// loader's line has no arrow but starts with a path once its indent is cut, so it is kept too; a
// line such as linux-vdso's has no path and is dropped.
bool linked_objects(const fs::path& binary, std::set<std::string>& out, std::string& why) {
    const auto listed = run_command({"ldd", binary.string()});
    if (listed.exit_code != 0) {
        // A static program names none.
        if (listed.output.find("not a dynamic executable") != std::string::npos) return true;
        why = "ldd " + binary.string() + " failed: " + listed.output;
        return false;
    }
    std::stringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest = line;
        if (const auto arrow = rest.find("=> "); arrow != std::string_view::npos) rest.remove_prefix(arrow + 3);
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        rest.remove_prefix(start);
        if (rest.starts_with('/')) out.insert(std::string(rest.substr(0, rest.find_first_of(" \t"))));
    }
    return true;
}

// Regular files under a host directory (skipping test suites and byte-code caches), in place.
void add_tree(const fs::path& root, std::vector<ImageFile>& files) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Matches at any depth. The call keeps the next increment from descending, and `continue`
        // still runs that increment.
        if (it->is_directory() && (name == "test" || name == "tests" || name == "__pycache__" || name == "idlelib")) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind;
        // Follows symbolic links, so a link to a file enters the image as a plain file with the
        // target's content.
        if (fs::is_regular_file(it->path(), kind))
            files.push_back(ImageFile{.path = it->path().string(), .mode = 0644, .host_source = it->path()});
    }
}

bool import_host_base(const PodmanService& service, std::string_view tag, bool for_agent, std::string& why) {
    if (service.podman({"image", "exists", std::string(tag)}).exit_code == 0) return true;
    std::vector<ImageFile> files;
    std::set<std::string> objects;
    for (auto program : PROGRAMS) {
        auto found = on_host(program);
        if (!found) {
            why = std::string(program) + " is not installed (scripts/install-deps test installs it)";
            return false;
        }
        // Placed under /usr/bin by its plain name, wherever the host keeps it.
        files.push_back(ImageFile{.path = "/usr/bin/" + std::string(program), .host_source = *found});
        if (!linked_objects(*found, objects, why)) return false;
    }
    if (for_agent) {
        std::error_code found_ec;
        // Resolving the link also tests that it is there: canonical sets the error code for a path
        // that does not exist.
        const auto claude = fs::canonical(test_programs_dir() / "node_modules" / ".bin" / "claude", found_ec);
        if (found_ec) {
            why = "the real claude is not installed (scripts/install-deps test installs it)";
            return false;
        }
        files.push_back(ImageFile{.path = "/usr/local/bin/claude", .host_source = claude});
        if (!linked_objects(claude, objects, why)) return false;
    }
    // scrot's PNG writer is a plug-in of its image library.
    for (const auto& lib : std::set<std::string>(objects)) {
        if (!fs::path(lib).filename().string().starts_with("libImlib2.so")) continue;
        std::error_code ec;
        // The plug-ins lie beside the real library: /usr/lib/a/libImlib2.so.1 leads to
        // /usr/lib/a/imlib2/loaders/png.so.
        const auto loader = fs::canonical(lib, ec).parent_path() / "imlib2" / "loaders" / "png.so";
        if (ec || !fs::exists(loader)) continue;
        files.push_back(ImageFile{.path = loader.string(), .host_source = loader});
        // The plug-in's own libraries go into `objects` while the loop walks a copy, so they are
        // not visited here but are listed below.
        if (!linked_objects(loader, objects, why)) return false;
    }
    // Comes after the last linked_objects call, as the set has to be complete by now.
    for (const auto& object : objects) files.push_back(ImageFile{.path = object, .host_source = fs::path(object)});
    // Trees and files the host does not have are left out without failing the import.
    for (const char* tree : {"/usr/lib/python3.11", "/usr/share/X11/xkb", "/usr/share/X11/locale/C", "/usr/lib/x86_64-linux-gnu/perl-base",
                             "/etc/fonts", "/usr/share/fontconfig", "/usr/share/fonts/truetype/dejavu"})
        if (fs::is_directory(tree)) add_tree(tree, files);
    for (const char* file : {"/usr/share/X11/locale/locale.alias", "/usr/share/X11/locale/locale.dir", "/usr/share/X11/locale/compose.dir"})
        if (fs::exists(file)) files.push_back(ImageFile{.path = file, .mode = 0644, .host_source = fs::path(file)});
    for (auto package : DATA_PACKAGES) {
        // Lists the package's paths one a line, directories among them; the exit code is not
        // looked at, since a line that names no regular file is dropped below.
        const auto listed = run_command({"dpkg", "-L", std::string(package)});
        std::stringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("/doc/") != std::string::npos || line.find("/man/") != std::string::npos || line.find("/bin/") != std::string::npos) continue;
            std::error_code ec;
            // The second test is needed because is_regular_file looks through a link at its
            // target.
            if (fs::is_regular_file(line, ec) && !fs::is_symlink(line, ec))
                files.push_back(ImageFile{.path = line, .mode = 0644, .host_source = fs::path(line)});
        }
    }
    for (auto name : STAND_INS)
        files.push_back(ImageFile{.path = "/usr/bin/" + std::string(name), .content = "#!/bin/sh\necho 'test stand-in' >&2\nexit 1\n"});
    // A base as hostile as a base can be to the runs: an entry point that shows the key and points
    // the program elsewhere, and variables the program reads. Neither may reach a run.
    std::vector<std::string> changes{"ENV PATH=/usr/local/bin:/usr/bin:/bin"};
    if (for_agent) {
        changes.push_back("ENTRYPOINT " + std::string(HOSTILE_BASE_ENTRYPOINT));
        for (auto variable : HOSTILE_BASE_ENV) changes.push_back("ENV " + std::string(variable));
    }
    if (!service.import_image(std::string(tag), files, changes)) {
        why = "podman import of the base failed (see standard error)";
        return false;
    }
    return true;
}

}  // namespace

bool import_host_base_image(const PodmanService& service, std::string& why) { return import_host_base(service, HOST_BASE_IMAGE, true, why); }

bool import_host_desktop_base_image(const PodmanService& service, std::string& why) {
    return import_host_base(service, HOST_DESKTOP_BASE_IMAGE, false, why);
}

}  // namespace vellomar::test
