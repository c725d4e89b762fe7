#pragma once
// The watch of the client program, so that no emblem outlives it. The program's status pipe
// lives in its runtime folder, with a lock file its process holds for as long as it lives; the
// kernel lets go of the lock however the process ends (the files of a killed program stay).
//
// The folder is watched with inotify on Nautilus's main loop, never waiting there: the socket or
// lock file removed (the program closed the pipe), or the lock file closed (the process ended,
// however), is followed a moment later by a look at the lock. The folder's parent is watched
// too, so that a folder moved aside or removed is watched again when it comes back (or is made
// by the program's next start). While the folder is not watched, for whatever reason, the lock
// is looked at on a timer for as long as anything is shown, and a holder that went counts as
// the program's end.
#include <sys/types.h>

#include <functional>
#include <string>

extern "C" {
#include <glib.h>
}

namespace kivonautilus {

class ProgramWatch
{
public:
    struct Events
    {
        std::function<void()> programGone;                   // the pipe is no longer served
        std::function<void(const std::string &)> folderHere;  // the runtime folder is there
        std::function<bool()> anythingShown;
    };

    // How long after a sign the lock is looked at, and how long after that once more.
    static constexpr guint kSettleMs = 20;
    static constexpr guint kLookAgainMs = 250;
    // How often the lock is looked at while the folder is not watched.
    static constexpr guint kTimerMs = 400;

    void start(const std::string &codeName, Events events);
    void stop();
    // A file is shown: without a watch of the folder, the lock's timer runs meanwhile.
    void shown();
    // Whether a process holds the program's lock now (a look that cannot tell says no).
    bool programRuns() const;
    // The folder watched, and no look at the lock to come (for the tests).
    bool settled() const { return m_folderWd >= 0 && !m_check && !m_timer; }

private:
    bool watchFolder();
    void folderFound();
    void lookSoon();
    void startTimer();
    // The timer's look: the holder it saw last let go of the lock (the program ended).
    void lookAtHolder();
    static gboolean readable(gint, GIOCondition, gpointer data);
    static gboolean check(gpointer data);
    static gboolean tick(gpointer data);

    Events m_events;
    int m_fd = -1;
    int m_parentWd = -1;
    int m_folderWd = -1;
    bool m_warned = false;
    guint m_source = 0;
    guint m_check = 0;
    guint m_timer = 0;
    int m_looksLeft = 0;
    long m_holder = 0;  // the lock's holder at the timer's last look (0: none)
    std::string m_folder;
    std::string m_folderName;
    std::string m_socketName;
    std::string m_lockName;
    std::string m_lockPath;
};

// The process that holds the lock file's flock (-1 held by one whose id cannot be told), or 0.
// Read from /proc/locks, so that the look never takes the lock itself: a client program
// starting at that moment must find its pipe's name free. A look that cannot tell says "none",
// which costs no more than one extra asking of the files shown.
long lockHolder(const std::string &lockPath);

}  // namespace kivonautilus
