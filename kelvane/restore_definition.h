#pragma once
// Restore definitions: the JSON tree of folders, single files and backup sets that a restore
// prepared at the account service names, turned into the file versions to fetch, one at a time.
// The walk runs on a coroutine and asks the storage service for folder and backup-set listings as
// it goes; the consumer pulls one record after the other through a RequestedFileRange.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "kelvane/objectversion.h"
#include "kelvane/vandrilclient.h"
#include "ostrel/coroutine.h"
#include "ostrel/json.h"

namespace Kelvane {

struct NamedObject;

// One file version to fetch.
struct RequestedFile
{
    std::string path;
    // Set for records of a node that asked to be left out: the consumer passes them over.
    bool excluded = false;
    bool isDirectory = false;
    ObjectVersion version;
};

typedef Ostrel::Coroutine<RequestedFile, Ostrel::DummyVoid> RequestedFileCoroutine;

// One node of a definition with all its children. Every member is checked for its JSON type and
// range: InvalidJsonException names the first one that does not fit.
struct RestoreNode
{
    explicit RestoreNode(const Ostrel::JSON::Object &object);

    std::int64_t asOfTime = 0;
    std::int64_t size = 0;
    std::int64_t backupSetId = 0;
    // Seconds since 1970-01-01 UTC.
    std::int64_t stime = 0;
    bool recurse = true;
    bool exclude = true;
    bool includeDeleted = false;
    std::string type;
    std::string path;
    std::vector<RestoreNode> files;
};

// Where the walk gets the contents of folders and backup sets: a storage client's listings, or
// any other source of the same answers.
struct RestoreListing
{
    boost::function<void(const VandrilClient::ListOptions &, const VandrilClient::ListCallback &)>
        list;
    boost::function<void(std::uint64_t, const VandrilClient::BackupSetOptions &,
                         const VandrilClient::ListCallback &)>
        listBackupSet;

    // The client's own listings; the client must outlive the walk.
    static RestoreListing of(VandrilClient &client);
};

// Producer bodies: take the value as an object, build the root node and walk it.
void walkRestoreDefinition(RequestedFileCoroutine &coroutine, VandrilClient &client,
                           const Ostrel::JSON::Value &definition);
void walkRestoreDefinition(RequestedFileCoroutine &coroutine, const RestoreListing &listing,
                           const Ostrel::JSON::Value &definition);
// Children first (in order), then the node itself: a folder's listing, a single file, or a backup
// set's listing; any other type yields nothing of its own.
void walkRestoreNode(RequestedFileCoroutine &coroutine, VandrilClient &client,
                     const RestoreNode &node);
void walkRestoreNode(RequestedFileCoroutine &coroutine, const RestoreListing &listing,
                     const RestoreNode &node);
// One record per version of the listed object that is not deleted, newest first.
void yieldObjectVersions(const NamedObject &object, RequestedFileCoroutine &coroutine,
                         bool excluded);

// A pull range over a producer: current() is the record fetched last, next() fetches the one
// after it, atEnd() tells that the producer has finished. An exception of the producer comes out
// of the constructor or of next(). Destroying the range early unwinds the producer where it
// waits (an unfinished listing included).
class RequestedFileRange
{
public:
    typedef boost::function<void(RequestedFileCoroutine &)> Producer;

    explicit RequestedFileRange(Producer producer);
    RequestedFileRange(const RequestedFileRange &) = delete;
    RequestedFileRange &operator=(const RequestedFileRange &) = delete;

    const RequestedFile &current() const { return m_current; }
    // Does nothing once the range is at its end.
    void next();
    bool atEnd() const;

private:
    void fetch();

    // Declared first, destroyed last: the current record goes before the producer is unwound.
    RequestedFileCoroutine m_coroutine;
    RequestedFile m_current;
};

}  // namespace Kelvane
