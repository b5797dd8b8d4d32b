#include "support/desktop_image.hpp"

#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

#include <unistd.h>

namespace vellomar::test {

namespace {

namespace fs = std::filesystem;

// The programs the session runs in the container, and the two the start script needs besides
// (xkbcomp, which Xvfb runs to load its keyboard, and xev, the window in front).
constexpr std::array<std::string_view, 6> PROGRAMS = {"Xvfb", "xkbcomp", "xdotool", "scrot", "xprop", "xev"};
constexpr std::string_view XKB_DATA = "/usr/share/X11/xkb";
constexpr std::string_view X_LOCALE = "/usr/share/X11/locale";

// There is no window manager, so the script puts the window in front and marks it active
// itself (`xdotool getactivewindow` reads the root's _NET_ACTIVE_WINDOW). The root is white (-wr),
// so a masked region stands out from the screen; GLX is off, as the image has no Mesa drivers.
// Busybox's sh is PID 1: without a trap it would ignore TERM and `docker stop` would wait out
// its whole grace time. Each wait is bounded, so a broken image ends instead of hanging.
constexpr std::string_view START_SCRIPT = R"SH(#!/bin/sh
display="${DISPLAY:-:99}"
size="${DISPLAY_SIZE:-1280x800}"
xvfb=""; window=""
trap 'kill $window $xvfb 2>/dev/null; exit 0' TERM INT
Xvfb "$display" -screen 0 "${size}x24" -noreset -nolisten tcp -extension GLX -wr >/tmp/xvfb.log 2>&1 &
xvfb=$!
export DISPLAY="$display"
i=0
until xprop -root >/dev/null 2>&1; do
  i=$((i + 1)); [ "$i" -gt 600 ] && exit 1
  sleep 0.1
done
xev -name notes -geometry @GEOMETRY@ >/tmp/xev.log 2>/dev/null &
window=$!
id=""; i=0
until [ -n "$id" ]; do
  id=$(xdotool search --name '^notes$' 2>/dev/null | head -n 1)
  [ -n "$id" ] && break
  i=$((i + 1)); [ "$i" -gt 600 ] && exit 1
  sleep 0.1
done
xdotool windowfocus "$id"
xprop -root -f _NET_SUPPORTED 32a -set _NET_SUPPORTED _NET_ACTIVE_WINDOW
xprop -root -f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW "$id"
wait "$xvfb"
)SH";

// Stands in for the headless browser: whatever page, one element to mask. It insists on the
// script option so a changed command line shows up as a failed detection.
constexpr std::string_view BROWSER_STAND_IN = R"SH(#!/bin/sh
for arg in "$@"; do
  case "$arg" in
    --evaluate-script=*querySelectorAll*) echo '[@REGION@]'; exit 0 ;;
  esac
done
echo "chromium-browser stand-in: no --evaluate-script with a query" >&2
exit 2
)SH";

// The scripts are shell text full of braces, so the one value each needs is put in by hand.
std::string filled(std::string_view text, std::string_view marker, const std::string& value) {
    std::string out(text);
    out.replace(out.find(marker), marker.size(), value);
    return out;
}

// Four numbers with the separators between them ("x++" makes a geometry, 1x2+3+4).
std::string numbers(std::array<std::uint32_t, 4> values, std::string_view separators) {
    std::string out = std::to_string(values[0]);
    for (std::size_t i = 1; i < 4; ++i) out += separators[i - 1] + std::to_string(values[i]);
    return out;
}

std::optional<fs::path> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty() || dir.front() != '/') continue;
        const auto candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The shared objects `ldd` names for a program or library, the dynamic loader included.
bool shared_objects(const fs::path& binary, std::set<std::string>& out, std::string& why) {
    const auto listed = run_command({"ldd", binary.string()});
    if (listed.exit_code != 0) {
        why = "ldd " + binary.string() + " failed: " + listed.output;
        return false;
    }
    std::stringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("not found") != std::string::npos) {
            why = binary.string() + " needs a library that is missing: " + line;
            return false;
        }
        std::string_view rest = line;
        if (const auto arrow = rest.find("=> "); arrow != std::string_view::npos) rest.remove_prefix(arrow + 3);
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        rest.remove_prefix(start);
        if (!rest.starts_with('/')) continue;  // linux-vdso and the like
        out.insert(std::string(rest.substr(0, rest.find_first_of(" \t"))));
    }
    return true;
}

// Every regular file under a host directory, at the same place in the image.
void add_tree(const fs::path& root, std::vector<ImageFile>& files) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kind;
        if (fs::is_regular_file(it->path(), kind)) files.push_back(ImageFile{.path = it->path().string(), .mode = 0644, .host_source = it->path()});
    }
}

}  // namespace

std::optional<std::string> desktop_image_unavailable_reason() {
    for (auto program : PROGRAMS)
        if (!find_program(program))
            return std::string(program) + " is not installed (scripts/install-deps test installs xvfb, xdotool, scrot and x11-utils)";
    if (!fs::is_directory(XKB_DATA)) return std::string(XKB_DATA) + " is missing (the keyboard data Xvfb loads)";
    return std::nullopt;
}

bool import_desktop_image(const PodmanService& service, std::string& why) {
    if (service.podman({"image", "exists", std::string(DESKTOP_IMAGE)}).exit_code == 0) return true;
    if (auto reason = desktop_image_unavailable_reason()) {
        why = *reason;
        return false;
    }
    std::vector<ImageFile> files;
    std::set<std::string> objects;
    for (auto program : PROGRAMS) {
        const auto found = *find_program(program);
        files.push_back(ImageFile{.path = found.string(), .host_source = found});
        if (!shared_objects(found, objects, why)) return false;
        // scrot writes its PNG through an image library that loads the format from a plug-in,
        // which `ldd` of scrot cannot name.
        if (program != "scrot") continue;
        for (const auto& lib : std::set<std::string>(objects)) {
            if (!fs::path(lib).filename().string().starts_with("libImlib2.so")) continue;
            std::error_code ec;
            const auto loader = fs::canonical(lib, ec).parent_path() / "imlib2" / "loaders" / "png.so";
            if (ec || !fs::exists(loader)) {
                why = "scrot's PNG loader is missing (looked for " + loader.string() + ")";
                return false;
            }
            files.push_back(ImageFile{.path = loader.string(), .host_source = loader});
            if (!shared_objects(loader, objects, why)) return false;
        }
    }
    for (const auto& object : objects) files.push_back(ImageFile{.path = object, .host_source = fs::path(object)});
    add_tree(XKB_DATA, files);
    // Xlib's C locale, without which a client cannot name its window.
    const fs::path locale(X_LOCALE);
    add_tree(locale / "C", files);
    for (auto name : {"locale.alias", "locale.dir", "compose.dir"})
        if (fs::exists(locale / name)) files.push_back(ImageFile{.path = (locale / name).string(), .mode = 0644, .host_source = locale / name});

    const auto [wx, wy, ww, wh] = DESKTOP_WINDOW;
    const auto [rx, ry, rw, rh] = DESKTOP_REGION;
    files.push_back(ImageFile{.path = "/usr/local/bin/start-desktop",
                              .content = filled(START_SCRIPT, "@GEOMETRY@", numbers({ww, wh, wx, wy}, "x++"))});
    files.push_back(ImageFile{.path = "/usr/local/bin/chromium-browser",
                              .content = filled(BROWSER_STAND_IN, "@REGION@", "[" + numbers({rx, ry, rw, rh}, ",,,") + "]")});
    if (!service.import_image(std::string(DESKTOP_IMAGE), files, {R"(CMD ["/usr/local/bin/start-desktop"])"})) {
        why = "podman import of the desktop image failed (see standard error)";
        return false;
    }
    return true;
}

}  // namespace vellomar::test
