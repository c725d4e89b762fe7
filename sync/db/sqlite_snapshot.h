#pragma once
// The snapshot in one SQLite file (state.dat), schema 16.
#include <memory>

#include "ostrel/fibersynchronization.h"
#include "sync/db/snapshot.h"
#include "sync/db/sqlitexx.h"

namespace Sync {

class SQLiteSnapshot : public Snapshot, public ResumeData
{
public:
    static const int kSchemaVersion = 16;

    SQLiteSnapshot(const std::string &path, const std::string &userName,
                   const std::function<void()> &cleared);
    ~SQLiteSnapshot() override;

    std::string type() override { return "sqlite"; }
    bool isPersistent() override { return true; }
    std::string path() override { return m_path; }
    void clear() override;
    void beginTransaction() override;
    void commitTransaction() override;
    void rollbackTransaction() override;
    bool needsInitialSync() override;
    void setInitialized() override;
    void setMo(std::uint64_t mo) override;
    std::uint64_t getMo() override;
    std::uint64_t getSeed() override;
    void setRescanTime(std::uint64_t time) override;
    std::uint64_t getRescanTime() override;
    std::uint64_t getContainer() override;
    void setContainer(std::uint64_t container) override;
    int getRootAdmin() override;
    void setRootAdmin(int value) override;
    int getPartner() override;
    void setPartner(int value) override;
    std::string getDataCenterSite() override;
    void setDataCenterSite(const std::string &site) override;
    void setBasePath(const std::string &base) override;
    void setFile(const std::string &path, const FileInfo *record, bool replace = false,
                 std::uint64_t *previousSize = nullptr) override;
    void setSignature(const std::string &path, const SignaturePtr &signature) override;
    int fileCount() override;
    std::uint64_t totalSize() override;
    FileInfo::ptr getFile(const std::string &path, bool withSignature = false,
                          std::string *recordedPath = nullptr) override;
    std::uint64_t fileSize(const std::string &path) override;
    std::string directoryPath(const std::string &path) override;
    void filesInKeyRange(std::set<std::string> &out, const std::string &directory) override;
    void forEachFileUnder(const std::function<bool(const std::string &)> &f,
                          const std::string &directory) override;
    void childFiles(const std::string &directory, std::set<std::string> &out,
                    bool namesOnly) override;
    void childFileInfos(const std::string &directory, std::map<std::string, FileInfo> &out,
                        bool namesOnly) override;
    void childDirectories(const std::string &directory, std::set<std::string> &out, bool namesOnly,
                          bool includeDeleted) override;
    void pathsUnder(const std::string &directory, PathTimeSet &out) override;
    void putDirectory(const std::string &path, std::int64_t stime, int deleted) override;
    bool getDirectory(const std::string &path, bool *deleted, std::int64_t *stime = nullptr,
                      int *deletedState = nullptr, std::string *recordedPath = nullptr) override;
    void setDirectoryDeleted(const std::string &path, int deleted) override;
    void pendingDirectoryDeletions(std::set<std::string> &out) override;
    bool hasContent() override;
    std::string pathBySha1(const std::string &sha1) override;
    void setInitialDownloadInProgress(bool inProgress) override;
    bool isInitialDownloadInProgress() override;

    void putResumeToken(const std::string &path, const std::string &sisHash,
                        const std::string &token) override;
    std::string getResumeToken(const std::string &path, const std::string &sisHash) override;
    void removeResumeToken(const std::string &path) override;
    void expireResumeTokens() override;
    void markDownloadComplete(const std::string &manifestPath) override;
    void putPartialDownload(const std::string &manifestPath,
                            const PartialDownload &record) override;
    bool getPartialDownload(const std::string &manifestPath, PartialDownload &out) override;
    std::map<std::string, PartialDownload> allPartialDownloads() override;
    void removePartialDownload(const std::string &manifestPath) override;
    void clearAll() override;

    // The one lock of the store; AtomicFSAndSnapshotOperation holds it across a file change.
    Ostrel::FiberMutex &mutex() { return m_mutex; }
    // Writes (or, without a record, deletes) a file row; the caller holds the mutex.
    void storeFile(const std::string &path, const FileInfo *record, bool replace,
                   std::uint64_t *previousSize = nullptr);

    std::string toStoredPath(const std::string &localPath) const;
    std::string toLocalPath(const std::string &storedPath) const;
    static std::string keyOf(const std::string &storedPath);

private:
    // getFile's work; the caller holds the mutex.
    FileInfo::ptr readFile(const std::string &path, bool withSignature, std::string *recordedPath);
    // Runs f (its statements reset by the time it returns) in one read transaction, so that a
    // lookup of several statements takes the database's locks once, not once per statement.
    // The caller holds the mutex.
    template <class F> auto inOneRead(F f) -> decltype(f());

    struct Statements;

    void open();
    // Releases the statements and closes the database (a failure is logged); the caller holds
    // the mutex or is the only user.
    void closeConnection();
    void prepareStatements();
    void createSchema();
    bool upgrade(std::int64_t version);
    sqlitexx::db &connection();
    std::int64_t metaInt64(const std::string &key, std::int64_t defaultValue);
    std::string metaText(const std::string &key, const std::string &defaultValue);
    void setMetaInt64(const std::string &key, std::int64_t value);
    void setMetaText(const std::string &key, const std::string &value);
    std::int64_t ensureDirectory(const std::string &storedPath, std::int64_t stime, int deleted);
    void insertFile(const std::string &stored, const std::string &key, std::int64_t directoryId,
                    const FileInfo &record, const std::string &signature);
    // Inserts the row of a file when no row holds its key; false, with nothing written, when one
    // does.
    bool insertNewFile(const std::string &stored, const std::string &key, std::int64_t directoryId,
                       const FileInfo &record, const std::string &signature);
    // The size recorded in the file row under key, 0 without one; the caller holds the mutex.
    std::uint64_t sizeUnderKey(const std::string &key);
    // Reads storedPath's directory row without writing: true with its id, deleted state and
    // stime when there is one; key is the key it lies (or would go) under either way.
    bool findDirectory(const std::string &storedPath, std::string &key, std::int64_t &id,
                       int &rowDeleted, std::int64_t &rowStime);
    // The id of storedPath's own directory row, from the memo or findDirectory; false without one.
    bool directoryIdOf(const std::string &storedPath, std::int64_t &id);
    // unused is set when no row at all lies under the returned key.
    std::string fileKeyForWrite(const std::string &storedPath, bool *unused = nullptr);
    std::string fileKeyForRead(const std::string &storedPath, bool *exact = nullptr);
    std::string directoryKeyFor(const std::string &storedPath);
    // Steps a file or folder query (its key bound here; the recorded path in pathColumn) onto
    // the row of storedPath's spelling: the row under the shared key when it is this spelling's,
    // else this spelling's own row, else the shared one. False when there is none.
    bool stepToRecordedRow(sqlitexx::statement &query, int pathColumn,
                           const std::string &storedPath);
    std::string recordedKey(sqlitexx::statement &query, int pathColumn,
                            const std::string &storedPath, bool *exact);
    void childNames(sqlitexx::statement &query, const std::string &directory,
                    std::set<std::string> &out, bool namesOnly);
    void promoteCaseVariant(const std::string &key);
    void readPartialDownload(sqlitexx::statement &s, int first, PartialDownload &out);

    Ostrel::FiberMutex m_mutex;
    std::string m_path;
    std::string m_userName;
    std::function<void()> m_cleared;
    std::string m_basePath;
    std::unique_ptr<sqlitexx::db> m_db;
    std::unique_ptr<Statements> m_st;
    // The directory row the last file write went under: files arrive directory by directory.
    // Directory rows are never deleted or renamed, so the id holds until a rollback or a failure
    // (the connection's undo generation) or a new connection.
    struct DirectoryMemo
    {
        bool valid = false;
        std::string storedPath;
        std::int64_t id = 0;
        std::uint64_t generation = 0;
    } m_lastDirectory;
};

}  // namespace Sync
