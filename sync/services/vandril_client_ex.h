#pragma once
// The engine's handle on the storage service: one Kelvane::VandrilClient with the shared container
// context, the engine's credentials (for the personal key) and the en2_pt_sha1 conversion.
//
// Object ids: inside the engine an object id is always raw bytes, the form the snapshot stores
// (FileInfo::objectid, SendJob::sisHash and previousObjectId, RecvJob::objectId). The service
// speaks hexadecimal; this class and Sync::objectIdOf (kelvane/namedobject.h) are the only places
// that convert.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

#include "kelvane/vandrilclient.h"
#include "ostrel/uri.h"
#include "sync/services/container_context.h"

namespace Ostrel {
class HTTPStream;
namespace HTTP {
class RequestBroker;
}
}  // namespace Ostrel

namespace Sync {

class Credentials;

// The storage service runs a version below "zosync.minvandrilver".
struct UnsupportedVandrilVersion : std::runtime_error
{
    explicit UnsupportedVandrilVersion(const std::string &message) : std::runtime_error(message) {}
};

class VandrilClientEx
{
public:
    typedef boost::shared_ptr<VandrilClientEx> ptr;
    typedef Kelvane::VandrilClient::DelayCallback RetryDelay;

    enum HashMode { ENCODE, DECODE };

    // credentials: the engine's, not owned; must outlive the client. retryDelay may be empty
    // (then failed requests are not retried).
    VandrilClientEx(ContainerContext::ptr context,
                    boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                    const Ostrel::URI &serviceUri, const Credentials *credentials,
                    const RetryDelay &retryDelay);
    ~VandrilClientEx();
    VandrilClientEx(const VandrilClientEx &) = delete;
    VandrilClientEx &operator=(const VandrilClientEx &) = delete;

    const ContainerContext::ptr &containerContext() const { return m_context; }
    const Credentials *credentials() const { return m_credentials; }
    const boost::shared_ptr<Kelvane::VandrilClient> &client() const { return m_client; }

    // Lists through the client's broker chain, one callback per object; nextOrdinal receives the
    // highest monotonic ordinal seen (-1 when none). Returns the listing's server time.
    // Raises Ostrel::HTTP::InvalidResponseException, UnsupportedVandrilVersion and
    // Ostrel::OperationAbortedException.
    boost::posix_time::ptime list(const Kelvane::VandrilClient::ListOptions &options,
                                  const Kelvane::VandrilClient::ListCallback &callback,
                                  std::int64_t *nextOrdinal = nullptr);
    void aggregateQuery(const Kelvane::VandrilClient::AggregateOptions &options,
                        const Kelvane::VandrilClient::AggregateCallback &callback);
    std::map<std::string, std::string> getMetadata(const std::vector<std::string> &names);

    boost::shared_ptr<Ostrel::HTTPStream> openNamedObject(const std::string &path,
                                                          std::int64_t versionId = -1);
    boost::shared_ptr<Ostrel::HTTPStream> openNamedObjectPatch(const std::string &path,
                                                               std::int64_t versionId = -1);
    // objectId: raw bytes (sent as lower-case hexadecimal).
    boost::shared_ptr<Ostrel::HTTPStream> objectRequest(const std::string &objectId,
                                                        const std::string &credential,
                                                        const std::string &coding);

    // previousObjectId in and objectId out are raw bytes; stime receives the new version's server
    // time.
    void putPatchFormat(const std::string &path, Ostrel::Stream::ptr stream,
                        std::uint64_t finalFileSize, bool baseline,
                        const Kelvane::MetadataMap &metadata, const std::string &previousObjectId,
                        Ostrel::URI &resumeUri, std::int64_t *stime, std::string *objectId,
                        Kelvane::VandrilClient::ProgressNotify *progress);
    void put(const std::string &path, Ostrel::Stream::ptr stream,
             const Kelvane::MetadataMap &metadata);
    // Deletes a file or directory; stime receives the server time of the deletion.
    void deleteObject(const std::string &path, std::int64_t *stime, bool directory,
                      const Kelvane::MetadataMap *metadata = nullptr);
    void makeDirectory(const std::string &path, const Kelvane::MetadataMap &metadata,
                       std::int64_t *stime);

    // The en2_pt_sha1 text of a plaintext SHA-1 (20 raw bytes); path only names the file in logs.
    std::string encodePlaintextHash(const std::string &path, const std::string &sha1);
    // Its inverse: raw 20 bytes, empty for an empty input; with retryDefaultKey a value made with
    // the default key is still read while a personal key is set. Raises Ostrel::OpenSSLException
    // when no key decodes it.
    std::string decodePlaintextHash(const std::string &path, const std::string &text,
                                    bool retryDefaultKey, const std::string &keyOverride);
    std::string convertPlaintextHash(HashMode mode, const std::string &path,
                                     const std::string &input, bool retryDefaultKey,
                                     const std::string &keyOverride);

private:
    boost::shared_ptr<Kelvane::VandrilClient> m_client;
    ContainerContext::ptr m_context;
    const Credentials *m_credentials;
};

}  // namespace Sync
