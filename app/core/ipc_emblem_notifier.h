#pragma once
// The client program's side of the emblem refresh: the badge refresh requests (the changed
// items) are gathered for a short while and sent, as one message, to every file-manager module of
// the user that listens (app/core/ipc_emblems.h). A burst of changes costs one message: past a
// bound, the gathered items fold into one subtree change of the folder that holds them all.
// Requests never wait on a module; a module that is gone (its socket refuses) has its socket
// removed, at the start and whenever it is sent to, and one whose queue is full gets the changes
// again in the next round, a few rounds at most.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ipc_emblems.h"

class EmblemNotifier
{
public:
    // codeName: the name the modules' sockets carry; windowMs: how long changes are gathered.
    explicit EmblemNotifier(const std::string &codeName, int windowMs = 100);
    ~EmblemNotifier();
    EmblemNotifier(const EmblemNotifier &) = delete;
    EmblemNotifier &operator=(const EmblemNotifier &) = delete;

    // A changed item (its subtree too when recursive). Returns at once.
    void request(const std::string &path, bool recursive);

    // The status pipe was closed: nothing answers for the badges any more. Every module is told
    // at once, from the calling thread, to ask again about everything it shows, and so finds no
    // badge. A module that has no room for the message sees the pipe go by itself.
    void statusPipeClosed();

    // Items gathered before the set folds into one subtree change.
    static constexpr std::size_t kMaxItems = 512;
    // Rounds in which a module with a full queue gets a change set again.
    static constexpr int kMaxRetries = 20;

private:
    void run();
    void add(const std::string &path, bool recursive);
    std::vector<emblems::Change> take();
    // Sends to every module; false when one had no room (the changes are to be sent again).
    bool send(const std::vector<emblems::Change> &changes);
    // The message (or, when empty, nothing) to every module's socket; a socket that refuses
    // goes. False when a module had no room.
    bool reachModules(const std::string &message);

    const std::string m_codeName;
    const int m_windowMs;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::set<std::string> m_items;
    std::set<std::string> m_trees;
    // Set once the gathered changes folded into one subtree (m_folded); later ones join it.
    bool m_isFolded = false;
    std::string m_folded;
    std::thread m_thread;
};

// Makes the badge refresh functions (app/core/conflict_names.h) forward to a notifier for the
// code name, for the life of the object; at its end they forward nowhere again.
class EmblemRefreshInstallation
{
public:
    explicit EmblemRefreshInstallation(const std::string &codeName);
    ~EmblemRefreshInstallation();
    // See EmblemNotifier::statusPipeClosed.
    void statusPipeClosed() { m_notifier.statusPipeClosed(); }
    EmblemRefreshInstallation(const EmblemRefreshInstallation &) = delete;
    EmblemRefreshInstallation &operator=(const EmblemRefreshInstallation &) = delete;

private:
    EmblemNotifier m_notifier;
};
