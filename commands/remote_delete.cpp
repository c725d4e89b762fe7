/*
 * Collects stored objects into m_list and deletes them on the storage service through a client of
 * its own. calculateTree and calculateBadPaths each reset the list and the counter, connect if
 * there is no client yet and fill the list through listObjects; printList and performDeletion then
 * work on what they left. Requests run on the object's own I/O manager. Failures inside that work
 * come back as flags, with the details in the log and a short line on the output stream.
 */
#include "commands/remote_delete.h"

#include <exception>
#include <ostream>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "commands/navigate.h"
#include "kelvane/metadata.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/parallel.h"
#include "ostrel/scheduler.h"
#include "sync/core/sync_engine.h"
#include "sync/local/blacklist.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/pathmapper.h"
#include "sync/services/connection_manager.h"
#include "sync/services/file_metadata.h"
#include "sync/services/vandril_client_ex.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:remotedelete");

const char kToolName[] = "zosync_deletiontool";
const char kToolVersion[] = "0.1.1";

}  // namespace

// Opens no connection; the first calculate call does. The credentials are copied, while os and
// engine are held by reference and must outlive the object.
RemoteDelete::RemoteDelete(std::int64_t containerId, const Credentials &credentials,
                           std::ostream &os, SyncEngine &engine)
    : m_containerId(containerId), m_credentials(credentials), m_os(os), m_engine(engine)
{}

RemoteDelete::~RemoteDelete()
{
    // Taken down from the top: the client was made over the connection manager, and that over the
    // I/O manager, so each goes before what it was built on.
    m_client.reset();
    m_connectionManager.reset();
    m_ioManager.reset();
}

bool RemoteDelete::connect()
{
    m_ioManager = boost::make_shared<Ostrel::IOManager>(1, false);
    m_connectionManager =
        boost::make_shared<ConnectionManager>(kToolName, kToolVersion, m_ioManager);
    // The client is given the address of the member copy of the credentials, not of the
    // constructor's argument. When no client can be made, m_client stays empty and the next
    // calculate call connects again with new managers.
    m_client = m_engine.createVandrilClient(m_connectionManager, &m_credentials, m_containerId);
    return m_client != nullptr;
}

bool RemoteDelete::listObjects(const Kelvane::VandrilClient::ListOptions &options,
                               std::vector<Kelvane::NamedObject> &list, const std::string &filter)
{
    list.clear();
    bool failed = false;
    // The list and the flag are captured by reference, so this relies on runOnScheduler returning
    // only when the work is done.
    SyncCommands::runOnScheduler(*m_ioManager, [&] {
        try {
            m_client->list(options, [&](const Kelvane::NamedObject &object) {
                if (filter.empty() || object.fullpath.compare(0, filter.size(), filter) == 0)
                    list.push_back(object);
            });
        } catch (const Ostrel::HTTP::InvalidResponseException &e) {
            logServerError(e, "vandril list", options.Prefix, nullptr);
            failed = true;
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Unexpected error calling vandrilclient list"
                                    << boost::current_exception_diagnostic_information();
            failed = true;
        }
    });
    // Objects received before a failure stay in list, so its content counts only when the result
    // is true.
    if (failed) {
        m_os << "Error occurred, see log file for details" << std::endl;
        return false;
    }
    return true;
}

bool RemoteDelete::calculateTree(const std::string &path, bool isRoot)
{
    m_deleted = 0;
    m_list.clear();
    if (!m_client && !connect())
        return false;
    m_os << "Calculating recursive deletion of all files and directories below " << path
         << std::endl
         << std::endl;
    Kelvane::VandrilClient::ListOptions options;
    options.Prefix = path;
    options.Recurse = true;
    options.IncludeDirectories = false;
    options.ExcludeDeletedFiles = true;
    // The "/" keeps out siblings whose names begin with the directory's name.
    const bool listed = listObjects(options, m_list, path + "/");
    // For "/a/docs" the list is the files below it, then "/a/docs" itself, built by hand because
    // the listing leaves directories out. Its place at the end matters: performDeletion starts
    // from there. For a root, only the contents are listed.
    if (listed && !isRoot) {
        Kelvane::NamedObject self;
        self.fullpath = path;
        if (!self.fullpath.empty() && self.fullpath.back() == '\\')
            self.fullpath.pop_back();
        self.id = self.fullpath;
        self.isDirectory = true;
        m_list.push_back(self);
    }
    return listed;
}

bool RemoteDelete::calculateBadPaths(const std::string &root)
{
    m_deleted = 0;
    m_list.clear();
    if (!m_client && !connect())
        return false;
    // Root "/a/sync" gives the prefix "/a/sync/", so "/a/sync2/x" counts as outside. A root that
    // already ends in a slash does not get a second one.
    const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
    Kelvane::VandrilClient::ListOptions options;
    options.Recurse = true;
    options.IncludeDirectories = false;
    options.ExcludeDeletedFiles = true;
    std::vector<Kelvane::NamedObject> all;
    // No Prefix is set, since objects outside root are wanted too. Collecting into a local vector
    // keeps m_list empty when the listing fails.
    if (!listObjects(options, all, std::string()))
        return false;
    LocalFSConfig &config = m_engine.localFSConfig();
    for (const Kelvane::NamedObject &object : all) {
        const std::string &path = object.fullpath;
        if (path != root && path.compare(0, prefix.size(), prefix) != 0) {
            m_list.push_back(object);
            continue;
        }
        // Paths outside root were taken above, so the mapper is asked only about root itself and
        // what lies below it.
        if (config.blackList().isBlacklisted(config.pathMapper().remoteToLocal(path)))
            m_list.push_back(object);
    }
    return true;
}

void RemoteDelete::printList()
{
    std::size_t shown = 0;
    for (const Kelvane::NamedObject &object : m_list) {
        m_os << "  " << object.fullpath << std::endl;
        if (++shown == kShownEntries) {
            m_os << "(Showing " << kShownEntries << " out of " << m_list.size()
                 << " files and directories" << std::endl;
            break;
        }
    }
}

// Needs the connection and the list made by a calculate call. Those calls also set m_deleted back
// to zero; this one does not, so each calculated list should be run once.
bool RemoteDelete::performDeletion()
{
    bool failed = false;
    SyncCommands::runOnScheduler(*m_ioManager, [&] {
        try {
            Ostrel::parallel_for(
                m_list.rbegin(), m_list.rend(),
                [this](const Kelvane::NamedObject &object) { deleteNamedObject(object); },
                kParallelism);
        } catch (const Ostrel::OperationAbortedException &) {
            // deleteNamedObject turns a failed request into this exception, so one handler covers
            // server errors and unexpected ones alike.
            failed = true;
        }
    });
    if (failed) {
        m_os << "Aborting operation after error. " << m_deleted << " out of " << m_list.size()
             << " files/directories were successfully deleted. See Log for details" << std::endl;
        return false;
    }
    m_os << "Completed deletion of " << m_deleted << " files/directories" << std::endl;
    printList();
    return true;
}

void RemoteDelete::deleteNamedObject(const Kelvane::NamedObject &object)
{
    Kelvane::MetadataMap metadata;
    metadata["zosync.hosts"] = std::string(kToolName);
    try {
        m_client->deleteObject(object.fullpath, nullptr, object.isDirectory, &metadata);
        ++m_deleted;
        return;
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        // The deletions run side by side: a directory's deletion takes what lies below it, and
        // their own deletions then find nothing. What was to be deleted is gone all the same.
        if (logServerError(e, kToolName, object.fullpath, nullptr) == 404) {
            OSTREL_LOG_INFO(g_log) << "Already gone: " << object.fullpath;
            ++m_deleted;
            return;
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected error calling VandrilClient::_delete"
                                << boost::current_exception_diagnostic_information();
    }
    // A server error other than 404 and an unexpected exception both arrive here, logged but not
    // counted.
    OSTREL_THROW_EXCEPTION(Ostrel::OperationAbortedException());
}

}  // namespace Sync
