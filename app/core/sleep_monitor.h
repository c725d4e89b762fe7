#pragma once
// Sleep and resume of the computer, as logind announces them on the system bus: its
// PrepareForSleep signal (true before the computer sleeps, false once it has woken). The monitor
// listens on the calling thread's GLib main loop (the GUI thread's, which the toolkit runs), so
// its handler runs there. Only signals sent by the current owner of logind's bus name are
// heard: any other process on the bus could send one of the same shape.
//
// Without a system bus, or with no logind on it, one INFO line says so and nothing else happens;
// should logind appear later, it is followed from then on.
#include <functional>
#include <memory>

class SleepMonitor
{
public:
    // suspending: true before sleep, false after resume.
    typedef std::function<void(bool suspending)> Handler;

    // Starts connecting to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket)
    // without waiting: everything after happens on the calling thread's main loop.
    explicit SleepMonitor(const Handler &handler);
    // Stops listening; the handler is not called afterwards. Same thread as the constructor.
    ~SleepMonitor();
    SleepMonitor(const SleepMonitor &) = delete;
    SleepMonitor &operator=(const SleepMonitor &) = delete;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
