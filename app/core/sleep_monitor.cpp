#include "app/core/sleep_monitor.h"

#include <gio/gio.h>

#include <string>

#include "ostrel/log.h"

namespace {

// Named apart from glib's own g_log.
Ostrel::Logger::ptr g_mainLog = Ostrel::Log::lookup("zosync:main");

const char kLogind[] = "org.freedesktop.login1";
const char kManagerPath[] = "/org/freedesktop/login1";
const char kManagerInterface[] = "org.freedesktop.login1.Manager";
const char kPrepareForSleep[] = "PrepareForSleep";

}  // namespace

// What the bus callbacks share with the monitor. Each registration with GLib holds a reference
// of its own (a heap copy of the shared pointer, freed by GLib's destroy notification), since
// GLib may call or free after the monitor is gone.
struct SleepMonitor::State
{
    typedef std::shared_ptr<State> Ref;

    Handler handler;
    bool stopped = false;
    GCancellable *cancellable = nullptr;
    GDBusConnection *bus = nullptr;
    guint subscription = 0;
    guint watch = 0;
    // logind's unique name on the bus while it is there, else empty.
    std::string owner;
    // logind was seen at some time; its absence at start was told.
    bool seen = false;
    bool toldAbsent = false;

    static gpointer hold(const Ref &state) { return new Ref(state); }
    static void release(gpointer data) { delete static_cast<Ref *>(data); }
    static Ref of(gpointer data) { return *static_cast<Ref *>(data); }

    static void connected(GObject *, GAsyncResult *result, gpointer data);
    static void signalled(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                          const gchar *, GVariant *parameters, gpointer data);
    static void appeared(GDBusConnection *, const gchar *, const gchar *owner, gpointer data);
    static void vanished(GDBusConnection *, const gchar *, gpointer data);
};

SleepMonitor::SleepMonitor(const Handler &handler) : m_state(std::make_shared<State>())
{
    m_state->handler = handler;
    m_state->cancellable = g_cancellable_new();
    GError *error = nullptr;
    gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        OSTREL_LOG_INFO(g_mainLog) << "No system bus, so sleep and resume are not followed: "
                                   << (error ? error->message : "no address");
        if (error)
            g_error_free(error);
        return;
    }
    // A connection of our own, so that nothing else in the process shares (or closes) it.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, m_state->cancellable, &State::connected, State::hold(m_state));
    g_free(address);
}

SleepMonitor::~SleepMonitor()
{
    State &s = *m_state;
    s.stopped = true;
    s.handler = nullptr;
    g_cancellable_cancel(s.cancellable);
    if (s.watch)
        g_bus_unwatch_name(s.watch);
    s.watch = 0;
    if (s.bus) {
        if (s.subscription)
            g_dbus_connection_signal_unsubscribe(s.bus, s.subscription);
        s.subscription = 0;
        g_dbus_connection_close(s.bus, nullptr, nullptr, nullptr);
        g_object_unref(s.bus);
        s.bus = nullptr;
    }
    g_object_unref(s.cancellable);
    s.cancellable = nullptr;
}

void SleepMonitor::State::connected(GObject *, GAsyncResult *result, gpointer data)
{
    const Ref state = of(data);
    release(data);
    GError *error = nullptr;
    GDBusConnection *bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (!bus) {
        if (!state->stopped) {
            OSTREL_LOG_INFO(g_mainLog) << "No system bus, so sleep and resume are not followed: "
                                       << (error ? error->message : "no connection");
        }
        if (error)
            g_error_free(error);
        return;
    }
    if (state->stopped) {
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
        return;
    }
    state->bus = bus;
    // The subscription's match rule reaches the bus before the watch asks for logind's owner, so
    // once the owner is known no signal of logind's can pass unheard.
    state->subscription = g_dbus_connection_signal_subscribe(
        bus, kLogind, kManagerInterface, kPrepareForSleep, kManagerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::signalled, hold(state), &State::release);
    state->watch = g_bus_watch_name_on_connection(bus, kLogind, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &State::appeared, &State::vanished, hold(state),
                                                  &State::release);
}

void SleepMonitor::State::signalled(GDBusConnection *, const gchar *sender, const gchar *,
                                    const gchar *, const gchar *, GVariant *parameters,
                                    gpointer data)
{
    const Ref state = of(data);
    if (state->stopped || !state->handler)
        return;
    // The bus routes by the name's owner, but the sender is checked here as well: only logind
    // itself says when the computer sleeps.
    if (state->owner.empty() || !sender || state->owner != sender) {
        OSTREL_LOG_DEBUG(g_mainLog)
            << "Ignoring " << kPrepareForSleep << " from "
            << (sender ? sender : "an unknown sender") << ", which is not logind";
        return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    // A copy: the handler may end the monitor.
    const Handler handler = state->handler;
    handler(start != FALSE);
}

void SleepMonitor::State::appeared(GDBusConnection *, const gchar *, const gchar *owner,
                                   gpointer data)
{
    const Ref state = of(data);
    if (state->stopped || !owner)
        return;
    state->owner = owner;
    state->seen = true;
    OSTREL_LOG_INFO(g_mainLog) << "Following sleep and resume through logind";
}

void SleepMonitor::State::vanished(GDBusConnection *, const gchar *, gpointer data)
{
    const Ref state = of(data);
    const bool wasThere = !state->owner.empty();
    state->owner.clear();
    if (state->stopped)
        return;
    if (wasThere) {
        OSTREL_LOG_INFO(g_mainLog)
            << "logind left the system bus: sleep and resume are not followed "
               "until it is back";
    } else if (!state->seen && !state->toldAbsent) {
        state->toldAbsent = true;
        OSTREL_LOG_INFO(g_mainLog) << "No logind on the system bus, so sleep and resume are not "
                                      "followed";
    }
}
