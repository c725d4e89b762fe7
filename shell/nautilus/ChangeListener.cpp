/*
 * Receives datagrams of changed paths on a Unix socket in a given folder and hands them on in
 * batches. GLib's loop calls readable() when data waits; receive() checks and decodes each message
 * into the pending sets, and a single timer later passes them to the flush callback through
 * flushNow(). listenIn() may be called repeatedly, since it rebinds only when the socket's file is
 * no longer the one it made. stop() ends both loop sources and drops what is pending.
 */
#include "shell/nautilus/ChangeListener.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern "C" {
#include <glib-unix.h>
}

#include "app/core/ipc_emblems.h"
#include "platform/namedpipe.h"

namespace kivonautilus {

namespace {

bool fromOwnUser(msghdr &message)
{
    // The kernel attaches the sender's credentials because listenIn() sets SO_PASSCRED; a message
    // without them counts as foreign.
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            return credentials.uid == ::geteuid();
        }
    }
    return false;
}

}  // namespace

ChangeListener::ChangeListener(const std::string &codeName, Flush flush)
    : m_codeName(codeName), m_flush(std::move(flush))
{}

ChangeListener::~ChangeListener()
{
    // At the process's exit GLib's loop is no more to be touched: only the socket's file goes.
    if (m_fd >= 0 && m_owner == ::getpid())
        ::unlink(m_path.c_str());
}

bool ChangeListener::bound() const
{
    struct stat st;
    // Device and inode are compared as well as the path, so another file that took the same name
    // does not pass for this socket.
    return m_fd >= 0 && ::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev &&
           st.st_ino == m_ino;
}

void ChangeListener::listenIn(const std::string &folder)
{
    if (bound())
        return;
    closeSocket();  // a socket in a folder that went: the program looks in the new one
    if (folder.empty())
        return;
    m_path = folder + "/" + emblems::socketName(m_codeName, static_cast<long>(::getpid()));
    sockaddr_un address;
    // On failure m_fd is still -1 from closeSocket(), so a later call tries again.
    if (!platform::fillSocketAddress(m_path, address)) {
        m_path.clear();
        return;
    }
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::unlink(m_path.c_str());  // left by an earlier process of the same id
    struct stat st;
    if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::lstat(m_path.c_str(), &st) != 0) {
        g_warning("kivosync: emblems will not follow changes: no socket at %s", m_path.c_str());
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_path.clear();
        return;
    }
    ::chmod(m_path.c_str(), 0600);
    m_owner = ::getpid();
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_source = g_unix_fd_add(m_fd, G_IO_IN, &ChangeListener::readable, this);
}

void ChangeListener::stop()
{
    closeSocket();
    if (m_flushSource)
        g_source_remove(m_flushSource);
    m_flushSource = 0;
    m_items.clear();
    m_trees.clear();
    m_everything = false;
}

void ChangeListener::closeSocket()
{
    // The watch goes before the descriptor is closed, or the loop would poll a number that may by
    // then belong to another file.
    if (m_source)
        g_source_remove(m_source);
    m_source = 0;
    if (m_fd >= 0) {
        ::close(m_fd);
        struct stat st;
        // A file that replaced ours at this path is left alone.
        if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
            ::unlink(m_path.c_str());
    }
    m_fd = -1;
}

gboolean ChangeListener::readable(gint, GIOCondition, gpointer data)
{
    static_cast<ChangeListener *>(data)->receive();
    return G_SOURCE_CONTINUE;
}

void ChangeListener::receive()
{
    // The spare byte lets a message of exactly kMaxMessage bytes arrive whole; one more than a
    // byte over is cut and flagged MSG_TRUNC.
    std::vector<char> buffer(emblems::kMaxMessage + 1);
    // The limit gives the loop its turn during a flood: of 100 waiting messages 64 are read now,
    // and the other 36 wake the source again.
    for (int i = 0; i < kMessagesPerWakeUp; ++i) {
        iovec io = {buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message = {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0)
            break;
        if (!fromOwnUser(message) || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
            continue;  // another user's, or not a message of the protocol
        std::vector<emblems::Change> changes;
        if (!emblems::decode(buffer.data(), static_cast<size_t>(n), changes))
            continue;
        for (const emblems::Change &c : changes) {
            // No file Nautilus shows has a longer path: the system takes PATH_MAX bytes with
            // the terminating zero.
            if (c.path.size() < PATH_MAX)
                (c.recursive ? m_trees : m_items).insert(c.path);
        }
        // Duplicates merge in the sets, so only distinct paths count, a path in both sets twice;
        // 4096 are still kept singly, 4097 become "everything".
        if (m_items.size() + m_trees.size() > kMaxPending)
            everything();
        else
            scheduleFlush();
    }
}

void ChangeListener::everything()
{
    m_everything = true;
    m_items.clear();
    m_trees.clear();
    scheduleFlush();
}

void ChangeListener::scheduleFlush()
{
    // A running timer is not restarted, so a steady stream of changes cannot put off the flush.
    if (!m_flushSource && (m_everything || !m_items.empty() || !m_trees.empty()))
        m_flushSource = g_timeout_add(kGatherMs, &ChangeListener::flushNow, this);
}

gboolean ChangeListener::flushNow(gpointer data)
{
    ChangeListener *self = static_cast<ChangeListener *>(data);
    // Cleared before the callback runs, so that changes noted during it can start a new timer, and
    // stop() does not remove a source that is already ending.
    self->m_flushSource = 0;
    std::set<std::string> items, trees;
    items.swap(self->m_items);
    trees.swap(self->m_trees);
    const bool everything = self->m_everything;
    self->m_everything = false;
    self->m_flush(items, trees, everything);
    return G_SOURCE_REMOVE;
}

}  // namespace kivonautilus
