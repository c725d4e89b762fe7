/*
 * Fetches the upgrade document and packages over HTTP, and parses and compares dotted version
 * numbers. The GET functions all end in one fetch routine, which runs directly under a scheduler;
 * a plain thread hands it to the I/O manager and blocks for the answer. The upgrade check reads a
 * property list that way, applies the settings on a fixed list and fills in the versions and the
 * package address. The download writes through a hashing stream into a new file and keeps it only
 * when the digest matches.
 */
#include "sync/services/software_version.h"
#include "sync/services/log_address.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/http/log_redaction.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/handle.h"
#include "ostrel/streams/hash.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "platform/handle.h"
#include "platform/winerror.h"
#include "sync/services/plist.h"
#include "sync/services/connection_manager.h"
#include "sync/services/fs_utils.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:util");

// The settings an upgrade document may change: timing and size tuning only. Nothing that decides
// whom the client trusts or talks to (TLS checks and trust files, service and proxy addresses),
// where logs go, or any key material is ever on it.
const std::set<std::string> &allowList()
{
    // Built on the first call, which the language makes thread-safe, and shared by reference
    // afterwards.
    static const std::set<std::string> names{
        "zosync.retrydelay",    "zosync.maxretrydelay",    "zosync.retrymultiplier",
        "zosync.sockettimeout", "zosync.querylimit",       "zosync.eventtimeout",
        "zosync.workerthreads", "zosync.iomanagerthreads", "log.filemaxsize",
        "log.filearchivecount", "patch.minfilesize",       "sqlitexx.longquerytime",
    };
    return names;
}

bool isHttps(const std::string &address)
{
    return address.size() > 8 && strncasecmp(address.c_str(), "https://", 8) == 0;
}

std::string forLog(const std::string &address)
{
    return addressForLog(address);
}

// Exceptions raised in the try block end as a log line and false. On false the output may already
// hold part of the body, so callers must discard it, as httpGetString and downloadUpgradePackage
// do.
bool fetch(const std::string &address, boost::shared_ptr<Ostrel::Stream> output,
           ConnectionManager &manager, std::size_t maxBytes)
{
    try {
        Ostrel::URI uri(address);
        Ostrel::HTTP::RequestBrokerOptions options = manager.requestBrokerOptions();
        // An empty callback clears whatever delay the manager's options carry. The options are a
        // local copy, so other users of the manager keep theirs.
        options.retryDelay = Ostrel::HTTP::RetryRequestBroker::DelayCallback();
        Ostrel::HTTP::RequestBroker::ptr broker = manager.createRequestBroker(options);
        Ostrel::HTTP::Request head;
        head.requestLine.method = Ostrel::HTTP::GET;
        head.requestLine.uri = uri;
        head.request.host = uri.authority.host;
        Ostrel::HTTP::ClientRequest::ptr request = broker->request(head);
        const int status = request->response().status.status;
        if (status == 407) {
            OSTREL_LOG_ERROR(g_log) << "Proxy authentication required, this should not happen";
            request->finish();
            return false;
        }
        if (status != 200) {
            OSTREL_LOG_WARNING(g_log) << "Failed to GET " << forLog(address) << " - " << status;
            request->finish();
            return false;
        }
        // A 200 answer without a body counts as a failure, since the caller would have nothing to
        // use.
        if (!request->hasResponseBody()) {
            OSTREL_LOG_WARNING(g_log) << "Got no response from " << forLog(address);
            return false;
        }
        // Zero means no limit, and the whole body is copied.
        if (maxBytes == 0) {
            Ostrel::transferStream(request->responseStream(), *output);
        } else {
            // Read no more than the caller can use: a longer answer is refused, not cut.
            Ostrel::Stream::ptr body = request->responseStream();
            char buf[4096];
            std::size_t total = 0;
            // The total is checked before the write, so the output never receives more than
            // maxBytes. With a limit of 5000, a first read of 4096 bytes is written; if the next
            // brings the total to 5001 it is refused and the output keeps 4096. A body of exactly
            // 5000 passes.
            for (std::size_t n; (n = body->read(buf, sizeof(buf))) != 0;) {
                total += n;
                if (total > maxBytes) {
                    OSTREL_LOG_WARNING(g_log) << "Answer from " << forLog(address)
                                              << " is larger than " << maxBytes << " bytes";
                    // Cancelled rather than finished, because the rest of the body is not wanted.
                    request->cancel(true);
                    return false;
                }
                output->write(buf, n);
            }
        }
        // Flushed inside the try block, so that an error in writing buffered data also gives
        // false.
        output->flush();
        return true;
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        // The exception may carry no request; the log then shows status 0.
        int status = e.request() ? e.request()->response().status.status : 0;
        OSTREL_LOG_WARNING(g_log) << "Failed to retrieve text from " << forLog(address) << " - "
                                  << status;
    } catch (const std::invalid_argument &) {
        OSTREL_LOG_WARNING(g_log) << "Invalid URL argument " << forLog(address);
    } catch (const Ostrel::TimedOutException &) {
        OSTREL_LOG_WARNING(g_log) << "Timeout attempting to retrieve " << forLog(address);
    } catch (const Ostrel::SocketException &e) {
        OSTREL_LOG_WARNING(g_log) << "Socket error prevented retrieval of " << forLog(address)
                                  << " Error: " << boost::core::demangle(typeid(e).name());
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Failed to retrieve " << forLog(address) << " - "
                                << boost::current_exception_diagnostic_information();
    }
    return false;
}

// Digest comparison is exact and expects lower case, so the letters A to F are folded here: "3AF0"
// becomes "3af0".
std::string lowerHex(const std::string &digest)
{
    std::string hex = Ostrel::hexstringFromData(digest);
    for (char &c : hex)
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    return hex;
}

}  // namespace

std::string addressForLog(const std::string &address)
{
    try {
        return Ostrel::HTTP::showHidden(
            Ostrel::HTTP::redactedForLog(Ostrel::URI(address)).toString());
    } catch (...) {
        // A fixed text stands in for an address that can't be parsed: without its parts nothing
        // can be redacted, and the raw text could put credentials in the log.
        return "<unparsable address>";
    }
}

bool SoftwareVersion::parse(const std::string &text)
{
    // Cleared before any check, so a failed parse never leaves an older version behind.
    major = minor = build = revision = 0;
    if (text.empty())
        return false;
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type dot = text.find('.', start);
        // Empty pieces are kept, so "1..3" has three pieces and reads as 1.0.3. With no further
        // dot, npos as the length takes the rest of the text.
        pieces.push_back(text.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (pieces.size() < 3)
        return false;
    std::int32_t *fields[] = {&major, &minor, &build, &revision};
    // Bounded by both the four fields and the pieces found; with three pieces the revision keeps
    // its 0.
    for (size_t i = 0; i < 4 && i < pieces.size(); ++i)
        *fields[i] = static_cast<std::int32_t>(std::atoi(pieces[i].c_str()));
    return true;
}

std::string SoftwareVersion::toString() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(revision);
}

bool SoftwareVersion::isSet() const
{
    return major >= 1 || minor >= 1 || build >= 1;
}

bool SoftwareVersion::operator<(const SoftwareVersion &rhs) const
{
    if (major != rhs.major)
        return major < rhs.major;
    if (minor != rhs.minor)
        return minor < rhs.minor;
    if (build != rhs.build)
        return build < rhs.build;
    return revision < rhs.revision;
}

bool SoftwareVersion::operator==(const SoftwareVersion &rhs) const
{
    return major == rhs.major && minor == rhs.minor && build == rhs.build &&
           revision == rhs.revision;
}

bool httpGetText(const std::string &address, boost::shared_ptr<Ostrel::Stream> output,
                 boost::shared_ptr<ConnectionManager> connectionManager, std::size_t maxBytes)
{
    // Already under a scheduler, the fetch runs in place. Waiting on the condition variable here
    // would block the thread that has other fibers to run, perhaps the very one that must do the
    // fetch.
    if (Ostrel::Scheduler::current())
        return fetch(address, output, *connectionManager, maxBytes);
    // A thread without a scheduler hands the call to a fiber of the manager's I/O manager and
    // waits for it.
    struct Done
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        bool result = false;
    };
    // Shared by both sides and captured by value, so the mutex outlives whichever finishes last:
    // the waiter may return while the fiber is still releasing the lock.
    std::shared_ptr<Done> done(new Done);
    connectionManager->ioManager()->schedule([done, address, output, connectionManager,
                                              maxBytes]() {
        bool result = false;
        // An exception must not skip the steps below: finished would stay false and the waiting
        // thread would never wake.
        try {
            result = fetch(address, output, *connectionManager, maxBytes);
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(done->mutex);
        done->result = result;
        done->finished = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    // The predicate covers a fetch that ended before the wait began, as well as spurious wake-ups.
    // There is no time limit, so the I/O manager must be running to carry out the scheduled call.
    done->cv.wait(lock, [&] { return done->finished; });
    return done->result;
}

// A partly received body is dropped, because the buffer is read only after success. An empty
// result therefore means a failed fetch or an empty body, and callers can't tell which.
std::string httpGetString(const std::string &address,
                          boost::shared_ptr<ConnectionManager> connectionManager,
                          std::size_t maxBytes)
{
    boost::shared_ptr<Ostrel::MemoryStream> memory(new Ostrel::MemoryStream());
    if (!httpGetText(address, memory, connectionManager, maxBytes))
        return std::string();
    return memory->buffer().asString();
}

std::string httpGetToString(const std::string &address,
                            boost::shared_ptr<ConnectionManager> connectionManager,
                            std::size_t maxBytes)
{
    return httpGetString(address, std::move(connectionManager), maxBytes);
}

bool upgradeDocumentMaySet(const std::string &name)
{
    // Names must match exactly, including case.
    return allowList().count(name) != 0;
}

// Names under the prefix are tried first: with prefix "abc", "abc.RequiredVersion" is read. If
// they don't yield both an address and a required version, the plain names are used instead. The
// latest version is optional and doesn't affect the result. An address that isn't https, or a
// document without values, leaves the outputs untouched.
bool checkUpgradeInfo(const std::string &prefix, const std::string &address,
                      SoftwareVersion &latestVersion, SoftwareVersion &requiredVersion,
                      std::string &downloadUrl,
                      boost::shared_ptr<ConnectionManager> connectionManager)
{
    // Its answers decide what the client downloads and which settings change: only a document
    // from a verified server is read.
    if (!isHttps(address)) {
        OSTREL_LOG_WARNING(g_log) << "Upgrade check aborted - upgrade info url is not https: "
                                  << forLog(address);
        return false;
    }
    std::string xml = httpGetString(address, connectionManager);
    std::map<std::string, std::string> values, configVars;
    try {
        // A failed fetch arrives here as an empty text. A parse error is only logged, and the
        // check for empty values below ends the call if nothing was read.
        PList::parseXML(xml, values, configVars);
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Invalid XML from upgrade info url - " << forLog(address);
    }
    std::map<std::string, std::string> allowed;
    for (const auto &pair : configVars) {
        if (upgradeDocumentMaySet(pair.first)) {
            allowed.insert(pair);
        } else {
            OSTREL_LOG_WARNING(g_log) << "Refusing config var " << pair.first
                                      << " from the upgrade info: not allowed to be set there";
        }
    }
    // Applied before the version values are examined, so admitted settings take effect even when
    // the check goes on to return false.
    PList::applyConfigVars(allowed);

    if (values.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Failed to parse any properties in xml from "
                                  << forLog(address);
        return false;
    }
    if (!prefix.empty()) {
        std::map<std::string, std::string>::const_iterator it;
        if ((it = values.find(prefix + ".LatestVersionURL")) != values.end())
            downloadUrl = it->second;
        if ((it = values.find(prefix + ".RequiredVersion")) != values.end())
            requiredVersion.parse(it->second);
        if ((it = values.find(prefix + ".LatestVersion")) != values.end())
            latestVersion.parse(it->second);
        if (!downloadUrl.empty() && requiredVersion.isSet())
            return true;
    }
    // The outputs are reset before the plain names are read, so the two sets never mix. If only
    // "abc.LatestVersionURL" was present, that address is replaced by the plain one, or by an
    // empty text.
    std::map<std::string, std::string>::const_iterator it = values.find("LatestVersionURL");
    downloadUrl = it != values.end() ? it->second : std::string();
    requiredVersion = SoftwareVersion();
    if ((it = values.find("RequiredVersion")) != values.end())
        requiredVersion.parse(it->second);
    latestVersion = SoftwareVersion();
    if ((it = values.find("LatestVersion")) != values.end())
        latestVersion.parse(it->second);
    if (downloadUrl.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Upgrade check aborted - Missing download url in xml from "
                                  << forLog(address);
    }
    // Tested apart from the address, so a document that lacks both gets both log lines.
    if (!requiredVersion.isSet()) {
        OSTREL_LOG_WARNING(g_log) << "Upgrade check aborted - No required version in xml from "
                                  << forLog(address);
    }
    return !downloadUrl.empty() && requiredVersion.isSet();
}

// A last segment "..My App(1).pkg" is filtered to "..MyApp1.pkg" and stored as "MyApp1.pkg". A
// slash is never let through, so the name can't point into another folder.
std::string upgradePackagePath(const std::string &address)
{
    std::string name;
    try {
        Ostrel::URI uri(address);
        if (!uri.path.segments.empty())
            name = uri.path.segments.back();
    } catch (...) {
    }
    std::string clean;
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_')
            clean += c;
    }
    // Done after the filter, which can bring a dot to the front: " .a" becomes ".a" and then "a".
    // A segment of dots alone ends up empty and takes the default name.
    while (!clean.empty() && clean[0] == '.')
        clean.erase(0, 1);
    // Stays under the usual limit of 255 bytes for a file name. The cut is at the end, so an
    // overlong name loses its extension.
    if (clean.size() > 200)
        clean.resize(200);
    // Also covers an address that failed to parse or has no path segments.
    if (clean.empty())
        clean = "kivosync-upgrade";
    std::string dir = getTempDirectory();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir + clean;
}

bool downloadUpgradePackage(const std::string &address, const std::string &targetPath,
                            const std::string &expectedMD5,
                            boost::shared_ptr<ConnectionManager> connectionManager)
{
    bool result = false;
    // Set once the open succeeds. If unlink or open fails, whatever stands at the path isn't this
    // call's file, and the clean-up must leave it alone.
    bool created = false;
    if (expectedMD5.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Refusing to download " << forLog(address)
                                  << " - no expected hash";
        return false;
    }
    if (!isHttps(address)) {
        OSTREL_LOG_WARNING(g_log) << "Refusing to download " << forLog(address)
                                  << " - not an https url";
        return false;
    }
    try {
        // A leftover of an earlier attempt goes first (a link is removed, never followed); the
        // file is then made by this call alone.
        if (::unlink(targetPath.c_str()) != 0 && errno != ENOENT)
            Ostrel::throwNativeException(platform::errnoToWin(errno));
        // If something appears at the path after the unlink, O_EXCL makes the open fail instead of
        // writing into it.
        int fd =
            ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            Ostrel::throwNativeException(platform::errnoToWin(errno));
        created = true;
        platform::HANDLE handle = platform::adoptFd(fd, platform::FdKind::File);
        if (handle == platform::INVALID_HANDLE_VALUE)
            Ostrel::throwNativeException(platform::GetLastError());
        boost::shared_ptr<Ostrel::HandleStream> file(
            new Ostrel::HandleStream(handle, connectionManager->ioManager().get()));
        // The hash stream sits in front of the file, so bytes are hashed on their way to disk and
        // the package need not be read again.
        boost::shared_ptr<Ostrel::_HashStream<0>> digest(new Ostrel::_HashStream<0>(file));
        // Called without a size limit, so the package is taken at whatever length the server
        // sends.
        if (httpGetText(address, digest, connectionManager)) {
            std::string computed = lowerHex(digest->digest());
            if (computed == expectedMD5) {
                OSTREL_LOG_INFO(g_log)
                    << "Download complete from " << forLog(address) << " to " << targetPath;
                result = true;
            } else {
                OSTREL_LOG_WARNING(g_log) << "The hash of downloaded file " << computed
                                          << " does not match the one we have " << expectedMD5;
            }
        }
        // Closed while still inside the try block, because closing can report a late write error.
        digest->close();
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Failed to download " << forLog(address) << " to "
                                  << targetPath << " - "
                                  << boost::current_exception_diagnostic_information();
        // The result may already be true when close throws; it must be taken back so that the file
        // is removed.
        result = false;
    }
    // Reached from a failed GET, a digest mismatch or an exception alike, so a file that didn't
    // pass the check is not left for the caller.
    if (!result && created)
        removeFile(targetPath, false);
    return result;
}

// Any kind other than 0 and 2 gets the wording for an optional upgrade.
std::string upgradeMessage(int kind, const std::string &productName,
                           const std::string &latestVersion, const std::string &downloadUrl)
{
    if (kind == 0)
        return std::string();
    const std::string product = productName.empty() ? std::string("Kivo Sync") : productName;
    return "A new version of " + product +
           (kind == 2 ? " is required to continue backup your files. The latest version is "
                      : " is available now. The latest version is ") +
           latestVersion + ". You can download the install package from:\n" + downloadUrl;
}

}  // namespace Sync
