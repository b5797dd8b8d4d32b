// The only file that includes Xlib.
#include "gateway/computer_use/image.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace vellomar::gateway::computer_use {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Xlib's default handler ends the process on a protocol error (a window that went away, a
// region off the screen); a capture reports it instead.
thread_local bool x_error_seen = false;
int note_x_error(Display*, XErrorEvent*) {
    x_error_seen = true;
    return 0;
}

std::unique_ptr<Display, DisplayCloser> open_display(const std::string& name) {
    return std::unique_ptr<Display, DisplayCloser>(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

struct Area {
    int x = 0, y = 0;
    unsigned w = 0, h = 0;
};

Area primary_area(Display* dpy, Window root) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, root, &attrs);
    Area whole{0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height)};
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(dpy, &event_base, &error_base)) return whole;
    int major = 0, minor = 0;
    if (!XRRQueryVersion(dpy, &major, &minor) || (major < 1 || (major == 1 && minor < 5))) return whole;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
    if (monitors == nullptr) return whole;
    Area chosen = whole;
    if (count > 0) {
        int pick = 0;
        for (int i = 0; i < count; ++i)
            if (monitors[i].primary) {
                pick = i;
                break;
            }
        const auto& m = monitors[pick];
        chosen = Area{m.x, m.y, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height)};
    }
    XRRFreeMonitors(monitors);
    return chosen;
}

// A text property in UTF-8: _NET_WM_NAME is UTF-8 already; WM_NAME may be Latin-1 or compound
// text, which Xlib converts.
std::optional<std::string> text_property(Display* dpy, Window w, Atom property, Atom utf8) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, 4096, False, AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
        data == nullptr)
        return std::nullopt;
    std::optional<std::string> out;
    if (type == utf8 && format == 8) {
        out = std::string(reinterpret_cast<const char*>(data), count);
    } else if (format == 8) {
        XTextProperty prop{data, type, format, count};
        char** list = nullptr;
        int n = 0;
        if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &n) >= Success && list != nullptr) {
            if (n > 0 && list[0] != nullptr) out = std::string(list[0]);
            XFreeStringList(list);
        }
    }
    XFree(data);
    return out;
}

}  // namespace

std::expected<X11Pointer, std::string> x11_pointer(const std::string& display_name) {
    auto dpy = open_display(display_name);
    if (!dpy) return std::unexpected(std::string("cannot open the X display"));
    const Window root = DefaultRootWindow(dpy.get());
    Window root_back = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy.get(), root, &root_back, &child, &rx, &ry, &wx, &wy, &mask))
        return std::unexpected(std::string("the pointer is on another screen"));
    const int screen = DefaultScreen(dpy.get());
    return X11Pointer{rx, ry, static_cast<std::uint32_t>(DisplayWidth(dpy.get(), screen)),
                      static_cast<std::uint32_t>(DisplayHeight(dpy.get(), screen))};
}

std::optional<X11ActiveWindow> x11_active_window(const std::string& display_name) {
    auto dpy = open_display(display_name);
    if (!dpy) return std::nullopt;
    auto* previous = XSetErrorHandler(note_x_error);
    x_error_seen = false;
    const Window root = DefaultRootWindow(dpy.get());
    const Atom active_atom = XInternAtom(dpy.get(), "_NET_ACTIVE_WINDOW", False);
    const Atom utf8 = XInternAtom(dpy.get(), "UTF8_STRING", False);
    std::optional<X11ActiveWindow> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = 0;
    if (XGetWindowProperty(dpy.get(), root, active_atom, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        if (format == 32 && count == 1) active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    if (active != 0) {
        X11ActiveWindow window;
        auto title = text_property(dpy.get(), active, XInternAtom(dpy.get(), "_NET_WM_NAME", False), utf8);
        if (!title) title = text_property(dpy.get(), active, XA_WM_NAME, utf8);
        window.title = title.value_or(std::string());
        XClassHint hint{nullptr, nullptr};
        if (XGetClassHint(dpy.get(), active, &hint)) {
            window.window_class = std::string(hint.res_name ? hint.res_name : "") + " " + (hint.res_class ? hint.res_class : "");
            if (window.window_class == " ") window.window_class.clear();
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        const Atom pid_atom = XInternAtom(dpy.get(), "_NET_WM_PID", False);
        if (XGetWindowProperty(dpy.get(), active, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32 && count == 1) window.pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        XSync(dpy.get(), False);
        // A window that went away between the look-up and the reads is no window at all.
        if (!x_error_seen) out = std::move(window);
    }
    XSetErrorHandler(previous);
    return out;
}

bool x11_display_reachable(const std::string& display_name) { return open_display(display_name) != nullptr; }

std::expected<RgbaImage, std::string> capture_x11_display(const std::string& display_name) {
    auto dpy = open_display(display_name);
    if (!dpy) return std::unexpected(std::string("No monitors: cannot open the X display"));
    auto* previous = XSetErrorHandler(note_x_error);
    x_error_seen = false;
    const Window root = DefaultRootWindow(dpy.get());
    const auto area = primary_area(dpy.get(), root);
    if (area.w == 0 || area.h == 0) {
        XSetErrorHandler(previous);
        return std::unexpected(std::string("No monitor found"));
    }
    XImage* shot = XGetImage(dpy.get(), root, area.x, area.y, area.w, area.h, AllPlanes, ZPixmap);
    XSync(dpy.get(), False);
    XSetErrorHandler(previous);
    if (shot == nullptr || x_error_seen) {
        if (shot) XDestroyImage(shot);
        return std::unexpected(std::string("Capture failed: XGetImage refused the area"));
    }
    RgbaImage image;
    image.width = area.w;
    image.height = area.h;
    image.pixels.resize(std::size_t{area.w} * area.h * 4);
    const bool fast = shot->bits_per_pixel == 32 && shot->red_mask == 0xff0000 && shot->green_mask == 0xff00 && shot->blue_mask == 0xff &&
                      shot->byte_order == LSBFirst;
    auto* out = image.pixels.data();
    for (unsigned y = 0; y < area.h; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(shot->data) + std::size_t(y) * shot->bytes_per_line;
        for (unsigned x = 0; x < area.w; ++x, out += 4) {
            if (fast) {
                out[0] = row[x * 4 + 2];
                out[1] = row[x * 4 + 1];
                out[2] = row[x * 4];
            } else {
                const auto p = XGetPixel(shot, static_cast<int>(x), static_cast<int>(y));
                out[0] = static_cast<std::uint8_t>((p & shot->red_mask) >> 16);
                out[1] = static_cast<std::uint8_t>((p & shot->green_mask) >> 8);
                out[2] = static_cast<std::uint8_t>(p & shot->blue_mask);
            }
            out[3] = 255;
        }
    }
    XDestroyImage(shot);
    return image;
}

}  // namespace vellomar::gateway::computer_use
