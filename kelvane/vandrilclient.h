#pragma once
// The client of the storage service for one container. It puts its own host-fallback broker (and a
// retry broker when it has a delay callback) over the broker it is given, keeps the host the
// service last moved it to, and shares one retry counter between all of its requests and streams.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "kelvane/namedobject.h"
#include "ostrel/exception.h"
#include "ostrel/streams/stream.h"
#include "ostrel/uri.h"

namespace Ostrel {
class HTTPStream;
namespace HTTP {
class ClientRequest;
class RequestBroker;
struct Request;
struct Response;
}  // namespace HTTP
}  // namespace Ostrel

namespace Kelvane {

// Declared here so that callers need not include the typed value (kelvane/metadata.h).
class MetadataValue;
typedef std::map<std::string, MetadataValue> MetadataMap;

class VandrilClient
{
public:
    typedef boost::shared_ptr<VandrilClient> ptr;
    // Says whether retry number n may go ahead, after waiting as the back-off wants.
    typedef boost::function<bool(size_t)> DelayCallback;
    // Told whenever the client goes back to its base host.
    typedef boost::function<void()> ResetCallback;
    typedef boost::function<void(const NamedObject &)> ListCallback;

    // What a listing returns; each field becomes the query parameter of the same name.
    struct ListOptions
    {
        std::string Prefix;
        bool Recurse = false;
        std::string BeginName;
        std::int64_t Limit = -1;
        // Stops after the first page (with Limit: at most that many objects).
        bool singlePage = false;
        bool IncludeVersions = false;
        std::int64_t VersionLimit = -1;
        std::int64_t LowerMonotonicLimit = -1;
        bool ReverseVersionOrder = false;
        bool IncludeDirectories = true;
        bool ExcludeDeletedFiles = false;
        bool ExcludeDeleteVersions = false;
        bool IncludeObjectId = false;
        bool IncludeMetadata = false;
        std::string FilterValidFiles;
        std::string ModifiedSince;
        std::string ModifiedBefore;
        std::set<std::string> FullPath;
    };

    // Totals over a part of the container (for example "TOTAL_FILE_SIZE").
    struct AggregateOptions
    {
        std::vector<std::string> Aggregate;
        std::string Prefix;
        bool Recurse = false;
        bool IncludeDirectories = true;
        bool ExcludeDeletedFiles = true;
        std::string ModifiedSince;
        std::string ModifiedBefore;
    };
    struct AggregateResult
    {
        std::string type;
        std::uint64_t value = 0;
    };
    typedef boost::function<void(const AggregateResult &)> AggregateCallback;

    struct BackupSetOptions
    {
        std::int64_t Limit = -1;
        std::int64_t VersionLimit = -1;
        bool IncludeVersions = false;
        bool ReverseVersionOrder = false;
        std::string ModifiedBefore;
    };

    // What the change long poll reports.
    enum ManifestEvent : std::uint32_t {
        LEASE_EXPIRED = 0,
        MANIFEST_CHANGED = 1,
        UNKNOWN_EVENT = 0x80000000u
    };

    // Progress of one upload, called on the uploading fiber. An exception thrown from any of these
    // ends the upload.
    class ProgressNotify
    {
    public:
        virtual ~ProgressNotify() {}
        // The length of the stream to upload.
        virtual void begin(std::uint64_t length) {}
        // A new upload URI: the caller keeps it to resume the upload later.
        virtual void setResumeUri(const Ostrel::URI &uri) {}
        // Not called by the client.
        virtual void prepare() {}
        virtual void prepared() {}
        virtual std::string name() { return std::string(); }
        // A body starts at this offset (0 also when the service already had the content).
        virtual void start(std::uint64_t offset) {}
        // Bytes sent since the previous report.
        virtual void sendProgress(std::uint64_t bytes) {}
        virtual void failed() {}
        virtual void finished() {}
        virtual void responseReceived(const Ostrel::HTTP::Response &response) {}
        // Not called by the client.
        virtual void retry() {}
    };
    struct ProgressNotifyException : virtual Ostrel::Exception
    {};

    // The service URI is reduced to scheme, host and port. Without a delay callback there is no
    // retry broker.
    VandrilClient(boost::shared_ptr<Ostrel::HTTP::RequestBroker> requestBroker,
                  const Ostrel::URI &serviceUri, std::uint64_t containerId,
                  DelayCallback delay = DelayCallback(), ResetCallback reset = ResetCallback());
    ~VandrilClient();

    VandrilClient(const VandrilClient &) = delete;
    VandrilClient &operator=(const VandrilClient &) = delete;

    // --- Listing -------------------------------------------------------------------------------
    // Pages through the container and hands every listed object to the callback (valid during the
    // call only). nextOrdinal receives the first NextMonotonicOrdinal seen (all ones: none).
    // Returns the Date of the first answer (not-a-date-time when it had none).
    boost::posix_time::ptime list(const ListOptions &options, const ListCallback &callback,
                                  std::uint64_t *nextOrdinal = nullptr);
    // One listing document read from a stream; no paging.
    static void list(Ostrel::Stream::ptr stream, const ListCallback &callback);
    void listBackupSet(std::uint64_t backupSetId, const BackupSetOptions &options,
                       const ListCallback &callback);
    void aggregateQuery(const AggregateOptions &options, const AggregateCallback &callback);

    // --- Container ---------------------------------------------------------------------------
    // Waits until the container changes or the service ends the lease; ordinal receives the
    // container's current monotonic ordinal (0 when the answer had none).
    ManifestEvent waitForManifestChange(std::int64_t &ordinal);
    std::map<std::string, std::string> getMetadata(const std::vector<std::string> &names);
    void setMetadata(const std::map<std::string, std::string> &values);

    // --- Reads ---------------------------------------------------------------------------------
    // versionId -1: the current version. The streams send nothing before their first read.
    boost::shared_ptr<Ostrel::HTTPStream> openNamedObject(const std::string &path,
                                                          std::int64_t versionId = -1);
    boost::shared_ptr<Ostrel::HTTPStream> openNamedObjectPatch(const std::string &path,
                                                               std::int64_t versionId = -1);
    boost::shared_ptr<Ostrel::HTTPStream> openObject(const std::string &objectId,
                                                     const std::string &credential,
                                                     const std::string &coding);

    // --- Uploads -------------------------------------------------------------------------------
    // The stream must be seekable and know its size. An undefined resumeUri starts a new upload.
    void putPatchFormat(const std::string &path, Ostrel::Stream::ptr stream,
                        std::uint64_t finalFileSize, bool baseline, const MetadataMap &metadata,
                        const std::string &previousObjectId, Ostrel::URI resumeUri,
                        std::int64_t *versionId, std::string *objectId, ProgressNotify *progress);
    void put(const std::string &path, Ostrel::Stream::ptr stream, const MetadataMap &metadata,
             const std::string &previousObjectId, Ostrel::URI resumeUri,
             std::string legacyPatchHeaders);

    // --- Deletion, directories, resume points ----------------------------------------------------
    void _delete(const std::string &path, std::int64_t *versionId = nullptr, bool directory = false,
                 const MetadataMap *metadata = nullptr);
    void makeDir(const std::string &path, const MetadataMap &metadata,
                 std::int64_t *versionId = nullptr);
    // Bytes the upload URI holds, or all ones when there is nothing to resume. uri follows the
    // host the broker chain was moved to.
    std::uint64_t status(Ostrel::URI &uri);
    std::uint64_t findBaselineResumePoint(Ostrel::URI &uri, std::uint64_t size);

    // --- State -----------------------------------------------------------------------------------
    Ostrel::URI baseServiceUri() const { return baseUri; }
    // A copy of the host requests go to now (scheme and authority), taken under the lock.
    Ostrel::URI currentServiceUri() const;
    std::uint64_t container() const { return containerId; }
    unsigned long long retryCount() const;
    boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker() const { return requestBroker; }
    boost::shared_ptr<Ostrel::HTTP::RequestBroker> fallbackBroker() const { return hostBroker; }

private:
    // A request URI on the current host with these path segments appended.
    Ostrel::URI uriWithSegments(const std::vector<std::string> &segments) const;
    // A listing stream on the client's broker chain and shared retry counter.
    boost::shared_ptr<Ostrel::HTTPStream> listingStream(const Ostrel::HTTP::Request &request,
                                                        const DelayCallback &delay);
    void resetRetryCounter();

    // Reads.
    boost::shared_ptr<Ostrel::HTTPStream>
    namedObjectStream(const std::string &path, const std::string &coding, std::int64_t versionId);

    // Uploads.
    void putPatchDirect(Ostrel::HTTP::Request &head, Ostrel::Stream::ptr stream,
                        std::uint64_t finalFileSize, bool baseline, std::int64_t *versionId,
                        std::string *objectId, ProgressNotify *progress);
    Ostrel::URI requestUploadUri(Ostrel::HTTP::Request &head, bool baseline,
                                 std::uint64_t finalFileSize, std::uint64_t length,
                                 ProgressNotify *progress, std::int64_t *versionId,
                                 std::string *objectId);
    bool uploadToUri(Ostrel::Stream::ptr stream, ProgressNotify *progress,
                     const Ostrel::URI &uploadUri, std::uint64_t offset, std::int64_t *versionId,
                     std::string *objectId);
    static void sendStreamRange(boost::shared_ptr<Ostrel::HTTP::ClientRequest> request,
                                Ostrel::Stream::ptr stream, std::uint64_t from, std::uint64_t to,
                                ProgressNotify *progress);
    // Called while an exception is being handled: whether to try again.
    bool shouldRetry();

    boost::shared_ptr<Ostrel::HTTP::RequestBroker> requestBroker;
    boost::shared_ptr<Ostrel::HTTP::RequestBroker> hostBroker;
    Ostrel::URI baseUri;
    Ostrel::URI currentUri;
    std::uint64_t containerId;
    DelayCallback delay;
    unsigned long long retryCounter;
    // Serialises copying and replacing currentUri; held for the copy or the replacement only.
    mutable std::mutex uriMutex;
};

// Checks the answer to an upload: 200 or 201, and the id headers asked for. Finishes the exchange.
void checkResponse(boost::shared_ptr<Ostrel::HTTP::ClientRequest> request,
                   std::int64_t *versionId = nullptr, std::string *objectId = nullptr);

}  // namespace Kelvane
