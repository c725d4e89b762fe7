// kivo_tray_host: a small system tray for tests on a display without a desktop (Xvfb). It owns the
// selection _NET_SYSTEM_TRAY_S<screen>, announces itself to the clients of the display, and docks
// the XEmbed tray icons that ask for it in a panel window of its own at the top right of the
// screen, so that a program's tray icon is really shown and can be clicked and captured.
//
//   kivo_tray_host [--state FILE] [--snapshot-dir DIR] [--icon-size N]
//
// Standard output gets one line per event: "READY <panel>" once it owns the tray, then
// "DOCK <window>" and "UNDOCK <window>", "SNAPSHOT <count>" (window ids in hexadecimal). The
// state file (written whole each time, by rename) lists the panel and every docked icon:
//   panel 0x...
//   icon 0x... <x> <y> <width> <height> <mapped 0|1>
//   snapshots <count>
// SIGUSR1 saves what each docked icon shows as DIR/icon-0x....ppm (binary PPM) and counts up
// "snapshots". SIGTERM or SIGINT hands the icons back to the root window and ends the host.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs a system tray as a single-threaded event loop. The signal handlers do no work beyond
// setting these flags; the loop in main drains X events into Host::handle, then looks at the
// flags, then sleeps in select for at most a tenth of a second. Host keeps the docked icons in one
// list, and handle changes that list through dock and undock, which lay the icons out again, print
// a line and rewrite the state file. Host::start must succeed before events are handled, and
// Host::release must run before the display is closed.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_snapshot = 0;

// Neither Xlib nor stdio may be called from a signal handler, so this leaves the real shutdown to
// main, which runs release() once its loop has seen the flag.
void onStop(int)
{
    g_stop = 1;
}

// Several signals that arrive before the loop looks at the flag merge into one snapshot, so a
// caller should wait for the count to go up before sending the next.
void onSnapshot(int)
{
    g_snapshot = 1;
}

// Icons may go away at any moment: requests on a window that no longer exists are not fatal.
int ignoreErrors(Display *, XErrorEvent *)
{
    return 0;
}

// The values in these enums are fixed by the system tray and XEmbed protocols and are shared with
// the clients, so they cannot be renumbered.
enum { SYSTEM_TRAY_REQUEST_DOCK = 0 };
enum { XEMBED_EMBEDDED_NOTIFY = 0 };
// A bit in the flags word of _XEMBED_INFO, to be tested with a mask and not compared as a whole.
enum { XEMBED_MAPPED = 1 };
const int kPadding = 2;
// The panel is created wide enough for this many icons and is never resized, so dock() turns away
// any beyond it.
const int kSlots = 8;

// One docked client window. The flag starts as what the client asked for in _XEMBED_INFO and
// afterwards follows the map and unmap events, so the state file tells what really happened to the
// window.
struct Icon
{
    Window window;
    bool mapped;
};

// The tray itself. The caller sets display and the options first, then calls start(), handle() for
// each event and release() at the end.
struct Host
{
    Display *display = nullptr;
    int screen = 0;
    Window panel = 0;
    Atom selection = 0, opcode = 0, xembed = 0, xembedInfo = 0, manager = 0;
    int size = 24;
    std::string stateFile, snapshotDir;
    // In order of docking, which is also the order from left to right in the panel.
    std::vector<Icon> icons;
    int snapshots = 0;

    // The one spelling of a window id, used for the output lines, the state file and the snapshot
    // file names, so that a reader can match them as text.
    std::string hex(Window w) const
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(w));
        return text;
    }

    // The flush matters when standard output is a pipe: stdio would otherwise hold the line back
    // in its buffer and a waiting test would not see it.
    void say(const std::string &line) const
    {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    // Asks the server for each icon's place at the time of writing, so the numbers include the
    // latest layout. Without a state file there is nothing to do.
    void writeState() const
    {
        if (stateFile.empty())
            return;
        std::string text = "panel " + hex(panel) + "\n";
        for (size_t i = 0; i < icons.size(); ++i) {
            Window root;
            int x = 0, y = 0;
            unsigned width = 0, height = 0, border = 0, depth = 0;
            // Returns zero for a window that has just been destroyed; such an icon is left out
            // here, and its DestroyNotify removes it from the list later.
            if (!XGetGeometry(display, icons[i].window, &root, &x, &y, &width, &height, &border,
                              &depth))
                continue;
            int sx = 0, sy = 0;
            Window child;
            // XGetGeometry gives a position relative to the parent, here the panel. Translating
            // the icon's own origin to the root gives screen coordinates, which a test needs to
            // move the pointer there.
            XTranslateCoordinates(display, icons[i].window, root, 0, 0, &sx, &sy, &child);
            text += "icon " + hex(icons[i].window) + " " + std::to_string(sx) + " " +
                    std::to_string(sy) + " " + std::to_string(width) + " " +
                    std::to_string(height) + " " + (icons[i].mapped ? "1" : "0") + "\n";
        }
        text += "snapshots " + std::to_string(snapshots) + "\n";
        const std::string temporary = stateFile + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << text;
        }
        std::rename(temporary.c_str(), stateFile.c_str());
    }

    // Places each icon by its index, so the ones after a removed icon move left and no gap stays.
    // With the default size of 24 and padding of 2, index 3 lands at x = 2 + 3 * 26 = 80.
    void layout()
    {
        for (size_t i = 0; i < icons.size(); ++i)
            XMoveResizeWindow(display, icons[i].window,
                              kPadding + static_cast<int>(i) * (size + kPadding), kPadding,
                              static_cast<unsigned>(size), static_cast<unsigned>(size));
    }

    // The flags of an icon's _XEMBED_INFO (version, flags); mapped when it has none.
    bool wantsMapped(Window w) const
    {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        bool mapped = true;
        // Xlib hands back format 32 data as an array of long, even where long has 64 bits, hence
        // the cast. Element 0 is the version and element 1 the flags: flags of 1 mean mapped, 0
        // means hidden. A missing or too short property leaves the default.
        if (XGetWindowProperty(display, w, xembedInfo, 0, 2, False, xembedInfo, &type, &format,
                               &count, &after, &data) == Success &&
            data && format == 32 && count >= 2)
            mapped = (reinterpret_cast<long *>(data)[1] & XEMBED_MAPPED) != 0;
        if (data)
            XFree(data);
        return mapped;
    }

    // Fills in the five longs of an XEmbed message: time, message, detail and two data words. With
    // an empty event mask the server delivers it to the client that created the window.
    void sendXembed(Window w, long message, long detail, long data1, long data2)
    {
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = xembed;
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = message;
        event.xclient.data.l[2] = detail;
        event.xclient.data.l[3] = data1;
        event.xclient.data.l[4] = data2;
        XSendEvent(display, w, False, NoEventMask, &event);
    }

    // Takes a window into the panel. A second request for a docked window is ignored, a ninth icon
    // is answered with a FULL line, and a window that is already gone is dropped silently.
    void dock(Window w)
    {
        for (const Icon &icon : icons)
            if (icon.window == w)
                return;
        if (icons.size() >= static_cast<size_t>(kSlots)) {
            say("FULL " + hex(w));
            return;
        }
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, w, &attributes))
            return;
        // Selected before wantsMapped() reads the property, so a change of _XEMBED_INFO made after
        // that read still arrives as a PropertyNotify.
        XSelectInput(display, w, StructureNotifyMask | PropertyChangeMask);
        XReparentWindow(display, w, panel, 0, 0);
        const bool mapped = wantsMapped(w);
        icons.push_back({w, mapped});
        layout();
        sendXembed(w, XEMBED_EMBEDDED_NOTIFY, 0, static_cast<long>(panel), 0);
        // An icon that asked to be hidden stays unmapped until its client sets the flag, which
        // handle() notices.
        if (mapped)
            XMapRaised(display, w);
        // Waits until the server has carried out the requests above, so whoever reads the DOCK
        // line finds the window already in the panel.
        XSync(display, False);
        say("DOCK " + hex(w));
        writeState();
    }

    // May be called for a window that is not docked. That happens regularly: a destroyed icon is
    // reported once through its own event selection and once through the panel's, and the second
    // call finds nothing and prints nothing.
    void undock(Window w)
    {
        auto it = std::find_if(icons.begin(), icons.end(),
                               [w](const Icon &icon) { return icon.window == w; });
        if (it == icons.end())
            return;
        icons.erase(it);
        layout();
        say("UNDOCK " + hex(w));
        writeState();
    }

    // The pointer leads into the vector, so it must not be kept across a dock() or undock().
    Icon *find(Window w)
    {
        for (Icon &icon : icons)
            if (icon.window == w)
                return &icon;
        return nullptr;
    }

    void snapshot()
    {
        for (const Icon &icon : icons) {
            XWindowAttributes attributes;
            // XGetImage fails with an error on a window that is not viewable, so hidden icons get
            // no file in this round.
            if (!XGetWindowAttributes(display, icon.window, &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            XImage *image = XGetImage(display, icon.window, 0, 0,
                                      static_cast<unsigned>(attributes.width),
                                      static_cast<unsigned>(attributes.height), AllPlanes,
                                      ZPixmap);
            if (!image)
                continue;
            const std::string path = snapshotDir + "/icon-" + hex(icon.window) + ".ppm";
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << "P6\n" << attributes.width << " " << attributes.height << "\n255\n";
            for (int y = 0; y < attributes.height; ++y) {
                for (int x = 0; x < attributes.width; ++x) {
                    // Red is taken from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: a
                    // pixel of 0x3366cc is written as the bytes 33, 66, cc.
                    const unsigned long value = XGetPixel(image, x, y);
                    const char rgb[3] = {static_cast<char>((value >> 16) & 0xff),
                                         static_cast<char>((value >> 8) & 0xff),
                                         static_cast<char>(value & 0xff)};
                    out.write(rgb, 3);
                }
            }
            XDestroyImage(image);
        }
        // Counted up after the files are closed, and even when no icon could be saved, so a test
        // that waits for the new count in the state file does not read a picture still being
        // written.
        ++snapshots;
        say("SNAPSHOT " + std::to_string(snapshots));
        writeState();
    }

    // Returns false when another tray owns the selection or it could not be taken. The order is
    // deliberate: the panel and its properties exist before the selection is claimed, and the
    // claim is made before it is announced.
    bool start()
    {
        screen = DefaultScreen(display);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        selection = XInternAtom(display, name.c_str(), False);
        opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
        xembed = XInternAtom(display, "_XEMBED", False);
        xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
        manager = XInternAtom(display, "MANAGER", False);
        if (XGetSelectionOwner(display, selection) != None) {
            std::fprintf(stderr, "kivo_tray_host: %s already has an owner\n", name.c_str());
            return false;
        }
        const Window root = RootWindow(display, screen);
        // For the default size this is 2 + 8 * 26 = 210 pixels wide and 24 + 4 = 28 high.
        const int width = kPadding + kSlots * (size + kPadding);
        const int height = size + 2 * kPadding;
        XSetWindowAttributes attributes;
        // Keeps a window manager, if one runs, from moving or decorating the panel.
        attributes.override_redirect = True;
        attributes.background_pixel = 0xd0d0d0;
        // The substructure events report what happens to the docked icons as children of the
        // panel, such as being mapped, destroyed or reparented.
        attributes.event_mask = StructureNotifyMask | SubstructureNotifyMask;
        panel = XCreateWindow(display, root, DisplayWidth(display, screen) - width, 0,
                              static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                              CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XStoreName(display, panel, "kivo_tray_host");

        // What the icons read to draw themselves: horizontal, the screen's visual, our size.
        long orientation = 0;
        // Property data of format 32 is passed to Xlib as long, which is why these three values
        // are declared long and not int.
        XChangeProperty(display, panel, XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&orientation), 1);
        long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(display, screen)));
        XChangeProperty(display, panel, XInternAtom(display, "_NET_SYSTEM_TRAY_VISUAL", False),
                        XA_VISUALID, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&visual), 1);
        long iconSize = size;
        XChangeProperty(display, panel, XInternAtom(display, "_NET_SYSTEM_TRAY_ICON_SIZE", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&iconSize), 1);
        XMapRaised(display, panel);

        XSetSelectionOwner(display, selection, panel, CurrentTime);
        // XSetSelectionOwner does not report whether it worked, so the owner is read back.
        if (XGetSelectionOwner(display, selection) != panel) {
            std::fprintf(stderr, "kivo_tray_host: could not take %s\n", name.c_str());
            return false;
        }
        // The MANAGER message on the root window tells clients that started before the tray that
        // one is now there, so they can send their dock requests.
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = manager;
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = static_cast<long>(selection);
        event.xclient.data.l[2] = static_cast<long>(panel);
        XSendEvent(display, root, False, StructureNotifyMask, &event);
        XSync(display, False);
        // Written before READY is printed, so the state file is there for whoever waits for that
        // line.
        writeState();
        say("READY " + hex(panel));
        return true;
    }

    void handle(XEvent &event)
    {
        switch (event.type) {
        case ClientMessage:
            if (event.xclient.message_type == opcode &&
                event.xclient.data.l[1] == SYSTEM_TRAY_REQUEST_DOCK)
                dock(static_cast<Window>(event.xclient.data.l[2]));
            break;
        case DestroyNotify:
            undock(event.xdestroywindow.window);
            break;
        case ReparentNotify:
            // Docking itself causes a ReparentNotify with the panel as the new parent. Only a move
            // to some other parent means that the icon has left.
            if (find(event.xreparent.window) && event.xreparent.parent != panel)
                undock(event.xreparent.window);
            break;
        case MapNotify:
        case UnmapNotify: {
            Window w = event.type == MapNotify ? event.xmap.window : event.xunmap.window;
            if (Icon *icon = find(w)) {
                icon->mapped = event.type == MapNotify;
                writeState();
            }
            break;
        }
        case PropertyNotify:
            if (event.xproperty.atom == xembedInfo) {
                if (Icon *icon = find(event.xproperty.window)) {
                    // Does not touch the icon's mapped flag: the request brings a MapNotify or
                    // UnmapNotify, and that branch updates the flag and the state file.
                    if (wantsMapped(icon->window))
                        XMapRaised(display, icon->window);
                    else
                        XUnmapWindow(display, icon->window);
                }
            }
            break;
        case SelectionClear:
            // Another tray took over: this one ends.
            g_stop = 1;
            break;
        default:
            break;
        }
    }

    // Needed before the display is closed: the panel is destroyed with the connection, and a
    // window still inside it would be destroyed too, although it belongs to another program.
    void release()
    {
        const Window root = RootWindow(display, screen);
        for (const Icon &icon : icons) {
            XUnmapWindow(display, icon.window);
            XReparentWindow(display, icon.window, root, 0, 0);
        }
        icons.clear();
        XSync(display, False);
    }
};

}  // namespace

// Exit status is 2 for wrong arguments, 1 when the display cannot be opened or the tray not taken,
// and 0 once the loop has ended.
int main(int argc, char **argv)
{
    Host host;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value falls through to the usage message. Icon sizes
        // below 8 are raised to 8, which also covers text that is no number, since atoi gives 0
        // for it.
        if (arg == "--state" && i + 1 < argc)
            host.stateFile = argv[++i];
        else if (arg == "--snapshot-dir" && i + 1 < argc)
            host.snapshotDir = argv[++i];
        else if (arg == "--icon-size" && i + 1 < argc)
            host.size = std::max(8, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: kivo_tray_host [--state FILE] [--snapshot-dir DIR] "
                         "[--icon-size N]\n");
            return 2;
        }
    }
    if (host.snapshotDir.empty())
        host.snapshotDir = ".";
    host.display = XOpenDisplay(nullptr);
    if (!host.display) {
        std::fprintf(stderr, "kivo_tray_host: cannot open the display\n");
        return 1;
    }
    // Xlib's default handler ends the process on a protocol error, and a client can destroy its
    // icon between any two requests made here.
    XSetErrorHandler(ignoreErrors);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = onSnapshot;
    sigaction(SIGUSR1, &action, nullptr);

    if (!host.start())
        return 1;
    const int fd = ConnectionNumber(host.display);
    while (!g_stop) {
        // Events may already sit in Xlib's queue, where select on the socket would not see them,
        // so the queue is emptied before sleeping. XPending also sends out requests that are still
        // buffered.
        while (XPending(host.display) && !g_stop) {
            XEvent event;
            XNextEvent(host.display, &event);
            host.handle(event);
        }
        if (g_snapshot) {
            // Cleared before the work starts, so a signal that arrives during the snapshot leads
            // to another one.
            g_snapshot = 0;
            host.snapshot();
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        // A signal that lands between the flag checks and select does not wake it; the timeout of
        // 100 ms limits how long such a request can wait.
        timeval wait{0, 100000};
        if (select(fd + 1, &readable, nullptr, nullptr, &wait) < 0 && errno != EINTR)
            break;
    }
    host.release();
    XCloseDisplay(host.display);
    return 0;
}
