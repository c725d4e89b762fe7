#pragma once
// The socket the client program sends its changed items to (app/core/ipc_emblems.h), watched on
// Nautilus's main loop. It lives in the client program's runtime folder, which the module never
// makes: it is bound once the folder is there, and again when the folder was made anew.
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>

extern "C" {
#include <glib.h>
}

namespace kivonautilus {

class ChangeListener
{
public:
    // The changes gathered: the items, the subtrees, or everything shown.
    using Flush = std::function<void(const std::set<std::string> &items,
                                     const std::set<std::string> &trees, bool everything)>;

    // Messages taken in one wake-up, and changes gathered before they count as "everything".
    static constexpr int kMessagesPerWakeUp = 64;
    static constexpr size_t kMaxPending = 4096;
    // How long changes are gathered before the files are asked about again.
    static constexpr guint kGatherMs = 30;

    ChangeListener(const std::string &codeName, Flush flush);
    // A process that quits (never unloading the module) takes its socket along.
    ~ChangeListener();
    ChangeListener(const ChangeListener &) = delete;
    ChangeListener &operator=(const ChangeListener &) = delete;

    // Binds the socket in the runtime folder, unless it is bound there already.
    void listenIn(const std::string &folder);
    void stop();
    // Every file shown is to be asked about again.
    void everything();

private:
    static gboolean readable(gint, GIOCondition, gpointer data);
    void receive();
    void scheduleFlush();
    static gboolean flushNow(gpointer data);
    bool bound() const;
    void closeSocket();

    const std::string m_codeName;
    const Flush m_flush;
    int m_fd = -1;
    pid_t m_owner = 0;  // the process that bound it (not a child that inherited the module)
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    std::string m_path;
    guint m_source = 0;
    guint m_flushSource = 0;
    std::set<std::string> m_items;
    std::set<std::string> m_trees;
    bool m_everything = false;
};

}  // namespace kivonautilus
