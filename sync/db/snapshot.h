/*
 * Declares two interfaces for one store: Snapshot holds what is known of files and directories,
 * ResumeData what a broken transfer needs to go on. Results come back as copies or shared
 * pointers, so callers keep them without holding a query open. Writes can be grouped between
 * beginTransaction and commitTransaction, or undone with rollbackTransaction. createSnapshot hands
 * out an opened Snapshot without naming the class behind it.
 */
#pragma once
// The engine's record of synchronised files and directories, with the data that lets interrupted
// uploads and downloads resume.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "sync/db/fs_less.h"

namespace Kelvane {
namespace VBI {
// Declared without its body because SignaturePtr needs just the name; code that looks into a
// signature has to include its header.
class Signature;
}
}  // namespace Kelvane

namespace Sync {

class Snapshot
{
public:
    typedef boost::shared_ptr<Snapshot> ptr;
    typedef boost::shared_ptr<Kelvane::VBI::Signature> SignaturePtr;
    typedef std::set<std::pair<std::string, std::uint64_t>, fs_less> PathTimeSet;

    // One file's row as callers write and read it. Passing a size with all bits set to setFile has
    // the same effect as passing no record: the file's row is deleted.
    struct FileInfo
    {
        typedef boost::shared_ptr<FileInfo> ptr;
        std::uint64_t size = 0;  // all bits set: no record
        std::int64_t mtime = 0;
        std::int64_t stime = 0;
        std::string originator;
        std::string objectid;
        // Null after a read that did not ask for it, or when the row has none.
        SignaturePtr signature;
        std::string sha1;
        std::int32_t patchcount = 0;
        std::int32_t format = 0;
        std::int32_t isPatch = 2;
    };

    virtual ~Snapshot() {}
    virtual std::string type() = 0;
    virtual bool isPersistent() = 0;
    virtual std::string path() = 0;
    virtual void clear() = 0;
    // Calls nest: each begin needs its own commit or rollback, which acts on the innermost open
    // one.
    virtual void beginTransaction() = 0;
    virtual void commitTransaction() = 0;
    virtual void rollbackTransaction() = 0;
    virtual bool needsInitialSync() = 0;
    virtual void setInitialized() = 0;
    virtual void setMo(std::uint64_t mo) = 0;
    virtual std::uint64_t getMo() = 0;
    virtual std::uint64_t getSeed() = 0;
    virtual void setRescanTime(std::uint64_t time) = 0;
    virtual std::uint64_t getRescanTime() = 0;
    virtual std::uint64_t getContainer() = 0;
    virtual void setContainer(std::uint64_t container) = 0;
    virtual int getRootAdmin() = 0;
    virtual void setRootAdmin(int value) = 0;
    virtual int getPartner() = 0;
    virtual void setPartner(int value) = 0;
    virtual std::string getDataCenterSite() = 0;
    virtual void setDataCenterSite(const std::string &site) = 0;
    // The base takes part in converting paths at the time of a call. Rows already stored are not
    // rewritten when it changes, so it has to be set before paths are exchanged.
    virtual void setBasePath(const std::string &base) = 0;
    // previousSize, when given, receives the size of the row this write replaced or deleted, 0
    // when there was none, read in the same step as the write.
    virtual void setFile(const std::string &path, const FileInfo *record, bool replace = false,
                         std::uint64_t *previousSize = nullptr) = 0;
    virtual void setSignature(const std::string &path, const SignaturePtr &signature) = 0;
    virtual int fileCount() = 0;
    virtual std::uint64_t totalSize() = 0;
    // Null when there is no row. recordedPath then gets the path with its folder spelt as
    // recorded, if that folder is known, else the path as given.
    virtual FileInfo::ptr getFile(const std::string &path, bool withSignature = false,
                                  std::string *recordedPath = nullptr) = 0;
    virtual std::uint64_t fileSize(const std::string &path) = 0;
    virtual std::string directoryPath(const std::string &path) = 0;
    virtual void filesInKeyRange(std::set<std::string> &out, const std::string &directory) = 0;
    // Stops as soon as the callback returns false.
    virtual void forEachFileUnder(const std::function<bool(const std::string &)> &f,
                                  const std::string &directory) = 0;
    virtual void childFiles(const std::string &directory, std::set<std::string> &out,
                            bool namesOnly) = 0;
    virtual void childFileInfos(const std::string &directory, std::map<std::string, FileInfo> &out,
                                bool namesOnly) = 0;
    // The file rows whose directory row is the directory: childFileInfos, under the name its
    // readers outside the database layer (the change detector, the console's checks) know it by.
    void filesOfDirectory(const std::string &directory, std::map<std::string, FileInfo> &out,
                          bool namesOnly);
    // Without includeDeleted, directories marked deleted and those with a time of 0 are left out.
    virtual void childDirectories(const std::string &directory, std::set<std::string> &out,
                                  bool namesOnly, bool includeDeleted) = 0;
    virtual void pathsUnder(const std::string &directory, PathTimeSet &out) = 0;
    virtual void putDirectory(const std::string &path, std::int64_t stime, int deleted) = 0;
    // Returns false when there is no row; deletedState is then -1, which no caller should mistake
    // for a recorded state.
    virtual bool getDirectory(const std::string &path, bool *deleted, std::int64_t *stime = nullptr,
                              int *deletedState = nullptr, std::string *recordedPath = nullptr) = 0;
    virtual void setDirectoryDeleted(const std::string &path, int deleted) = 0;
    virtual void pendingDirectoryDeletions(std::set<std::string> &out) = 0;
    virtual bool hasContent() = 0;
    virtual std::string pathBySha1(const std::string &sha1) = 0;
    virtual void setInitialDownloadInProgress(bool inProgress) = 0;
    virtual bool isInitialDownloadInProgress() = 0;
};

// Resume tokens are looked up by path and hash together; partial downloads by the path of their
// manifest.
class ResumeData
{
public:
    struct PartialDownload
    {
        std::int64_t stime = 0;
        std::string localPath;
        std::string keyFingerprint;
        bool downloadComplete = false;
    };

    virtual void putResumeToken(const std::string &path, const std::string &sisHash,
                                const std::string &token) = 0;
    // Empty when no token fits. A token stored for another hash is removed by the call.
    virtual std::string getResumeToken(const std::string &path, const std::string &sisHash) = 0;
    virtual void removeResumeToken(const std::string &path) = 0;
    virtual void expireResumeTokens() = 0;
    virtual void markDownloadComplete(const std::string &manifestPath) = 0;
    // Starts the record as not complete whatever downloadComplete says; markDownloadComplete sets
    // that state.
    virtual void putPartialDownload(const std::string &manifestPath,
                                    const PartialDownload &record) = 0;
    virtual bool getPartialDownload(const std::string &manifestPath, PartialDownload &out) = 0;
    virtual std::map<std::string, PartialDownload> allPartialDownloads() = 0;
    virtual void removePartialDownload(const std::string &manifestPath) = 0;
    virtual void clearAll() = 0;

protected:
    // Protected and not virtual: an object cannot be deleted through a ResumeData pointer, so its
    // owner has to hold it by another type.
    ~ResumeData() {}
};

// Opens (or starts) the snapshot at path ("state.dat" when empty) for the user.
Snapshot::ptr createSnapshot(const std::string &path, const std::string &userName,
                             const std::function<void()> &cleared);
// Undoes the innermost open transaction; database errors are logged, not passed on.
void rollbackSnapshot(const Snapshot::ptr &snapshot);

}  // namespace Sync
