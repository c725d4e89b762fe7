// The download command: stored files (any version, deleted ones too) fetched into local files,
// decrypted with the account's key or one given on the command line and checked against the
// plaintext hash stored with each version; and the machinery its restore road shares.
#include <exception>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "commands/command_framework.h"
#include "commands/inspect_util.h"
#include "commands/command_output.h"
#include "commands/command_table.h"
#include "commands/download.h"
#include "commands/navigate.h"
#include "kelvane/namedobject.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/log.h"
#include "sync/core/sync_engine.h"
#include "sync/db/snapshot.h"
#include "sync/local/local_fs_config.h"
#include "sync/local/pathmapper.h"
#include "sync/services/credentials.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/services/pathhelp.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/transfer/recv_job.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

// Put in front of each failure line so that failures look alike, both here and in messages built
// by joining strings.
const char kFailed[] = "===> Failed: ";

// Newest first, as the listing asked for them.
std::vector<const Kelvane::ObjectVersion *> newestFirst(const Kelvane::NamedObject &object)
{
    // The pointers refer into object.versions, so the object must outlive the result and stay
    // unmodified. Later code relies on the order: index 0 is the newest version and a larger index
    // is an older one.
    std::vector<const Kelvane::ObjectVersion *> out;
    const auto &byStime = object.versions.get<Kelvane::NamedObject::ByStime>();
    for (auto it = byStime.rbegin(); it != byStime.rend(); ++it)
        out.push_back(&*it);
    return out;
}

// A false result means there was no client or the listing failed. True with an empty vector means
// the server answered and had nothing. queryFiles depends on this difference: the first stops the
// whole query, the second marks one file as not found.
bool queryFileInfo(const boost::shared_ptr<Sync::VandrilClientEx> &client,
                   const std::string &serverPath, std::vector<Kelvane::NamedObject> &objects)
{
    OSTREL_LOG_DEBUG(g_log) << "CommandDownload::queryFileInfo()";
    if (!client)
        return false;
    Kelvane::VandrilClient::ListOptions options;
    // Versions are needed for choosing one and for walking a patch chain, and metadata because the
    // expected plaintext hash is read from it.
    options.FullPath.insert(serverPath);
    options.Recurse = true;
    options.IncludeVersions = true;
    options.ReverseVersionOrder = true;
    options.IncludeDirectories = false;
    options.IncludeObjectId = true;
    options.IncludeMetadata = true;
    try {
        // The callback copies each object into the vector, so the results remain usable after the
        // listing has ended.
        client->list(options,
                     [&](const Kelvane::NamedObject &object) { objects.push_back(object); });
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        Sync::logServerError(e, "vandril list", serverPath, nullptr);
        return false;
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected error calling vandrilclient list"
                                << boost::current_exception_diagnostic_information();
        return false;
    }
    return true;
}

// The version's plaintext SHA-1 decoded from its metadata into hash; false only when decoding
// failed.
bool expectedPlaintextHash(const std::string &key,
                           const boost::shared_ptr<Sync::VandrilClientEx> &client,
                           const std::string &serverPath, const Kelvane::ObjectVersion &version,
                           std::string &hash)
{
    // Cleared first, so a version without a stored hash returns true with an empty string, and a
    // failed decode leaves it empty as well. Callers can treat an empty hash as having nothing to
    // compare with.
    hash.clear();
    auto it = version.metadata.find("en2_pt_sha1");
    if (it == version.metadata.end())
        return true;
    try {
        // A decryption error is reported as false. Other exceptions are not handled here and
        // travel up to the caller.
        hash = client->decodePlaintextHash(serverPath, it->second, true, key);
    } catch (const Ostrel::OpenSSLException &) {
        return false;
    }
    return true;
}

// Cuts at the last slash: "/r/a.txt" gives "/r", and a name without a slash gives an empty string.
std::string parentOf(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Has four results. False abandons the query. True with items unchanged means that item holds the
// chosen version or an error status. True with items grown means the steps of a rebuilt chain were
// appended. True with settledByBase set means the base file already had the contents and nothing
// needs downloading.
bool chooseVersions(const Kelvane::NamedObject &object, const DownloadRequest &request,
                    std::vector<DownloadItem> &items, DownloadItem &item, const std::string &key,
                    const boost::shared_ptr<Sync::VandrilClientEx> &client, std::ostream &os,
                    const std::string &basePath, bool rehydrate, bool keepIntermediate,
                    bool &settledByBase)
{
    const std::vector<const Kelvane::ObjectVersion *> versions = newestFirst(object);
    // versions.size() stands for "not found", since no valid index can have that value.
    std::size_t target = versions.size();
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // Deletion entries have no contents to fetch. If index 0 is a deletion and index 1 is
        // live, a request without a version picks index 1, which is how a deleted file is
        // recovered. Asking for the ID of a deletion entry ends as NO_SUCH_VERSION.
        if (versions[i]->deleted)
            continue;
        if (request.version.empty() || versions[i]->versionId == request.version) {
            target = i;
            break;
        }
    }
    if (target == versions.size()) {
        // Returning true keeps this a problem of one file, so the remaining requests are still
        // looked up.
        item.status = request.version.empty() ? DownloadItem::NOT_FOUND
                                              : DownloadItem::NO_SUCH_VERSION;
        return true;
    }
    std::string baseHash;
    if (!basePath.empty()) {
        // Hashed once before the walk, because the same value is compared with each candidate
        // version. An empty result stands for an unreadable file.
        baseHash = Sync::hashFile(basePath);
        if (baseHash.empty()) {
            os << "Failed to read file passed as \"base\" argument" << std::endl;
            return false;
        }
    }
    const Kelvane::ObjectVersion &chosen = *versions[target];
    // Without rehydrate a single download is enough: item is filled in and the caller appends it.
    // No older version is consulted.
    if (!rehydrate) {
        if (!basePath.empty()) {
            os << "\"base\" argument currently only implemented for rehydrate case" << std::endl;
            return false;
        }
        item.version = chosen;
        item.method = Sync::RecvJob::METHOD_PLAINTEXT;
        if (object.isDirectory)
            return true;
        // A VBI version keeps its own transfer method depending on its type, and other formats
        // stay plaintext. The choice matters later too: downloadItems measures progress against
        // patchSize for METHOD_PATCH and against size otherwise.
        if (chosen.format == Kelvane::ObjectVersion::FORMAT_VBI)
            item.method = chosen.type == Kelvane::ObjectVersion::TYPE_PATCH
                              ? Sync::RecvJob::METHOD_CONTAINER
                              : Sync::RecvJob::METHOD_PATCH;
        // The decode failure is stored in the item instead of ending the query, so downloadItems
        // can report it beside the file's name.
        if (!expectedPlaintextHash(key, client, object.fullpath, chosen, item.expectedHash))
            item.status = DownloadItem::DECRYPT_FAILED;
        return true;
    }

    // Rehydrate: walk back from the target to where the chain starts.
    std::size_t start = target;
    std::string firstBase;
    // The loop has no end condition of its own; the bounds check must come first because running
    // past the oldest version is a real outcome. Example: with index 0 and 1 patches, index 2 a
    // full upload and target 0, the walk stops with start = 2.
    for (std::size_t i = target;; ++i) {
        if (i == versions.size()) {
            os << "Unexpected - Could not find baseline";
            return false;
        }
        const Kelvane::ObjectVersion &v = *versions[i];
        if (v.deleted)
            continue;
        // One live version in another format anywhere on the way makes the chain unusable, so the
        // walk is given up.
        if (v.format != Kelvane::ObjectVersion::FORMAT_VBI) {
            os << "Client side rehydration not supported for bindiff format";
            return false;
        }
        // The base is compared before the test for a full version. A base that equals the full
        // upload therefore replaces downloading it. The return value may be ignored, because a
        // failed decode leaves hash empty and so counts as no match.
        if (!basePath.empty()) {
            std::string hash;
            expectedPlaintextHash(key, client, object.fullpath, v, hash);
            if (!hash.empty() && hash == baseHash) {
                os << "Base matches version " << v.stime << std::endl;
                // The base is already the wanted version. It is copied to the output if the paths
                // differ, and settledByBase tells queryFiles not to append an item although none
                // was added.
                if (i == target) {
                    os << "Base argument already has the correct contents ";
                    if (request.output != basePath && Sync::copyFile(basePath, request.output))
                        os << " - " << request.output << " updated with contents of " << basePath
                           << std::endl;
                    os << std::endl;
                    settledByBase = true;
                    return true;
                }
                // The chain starts at the next newer live version, on top of the base file.
                std::size_t next = i;
                // Steps over deletion entries. With target 0, the match at i = 3 and index 2
                // deleted, next goes from 3 to 2 and start becomes 1. The target is live and newer
                // than the match, so next - 1 cannot fall below it.
                while (next > target && versions[next - 1]->deleted)
                    --next;
                start = next - 1;
                firstBase = basePath;
                break;
            }
        }
        // A version that is not a patch needs nothing older, so the chain can begin here without a
        // base. Reaching it means the given base matched no live version down to this point.
        if (v.type != Kelvane::ObjectVersion::TYPE_PATCH) {
            if (!basePath.empty())
                os << "Not using base for input because it is not part of the version history "
                      "since last full upload"
                   << std::endl;
            start = i;
            break;
        }
    }
    // Empty when the chain begins with a full upload, otherwise the user's base file. From then on
    // it carries the output of the step just planned.
    std::string previousOutput = firstBase;
    // Counts from start down to target, both included, going from oldest to newest. The comparison
    // happens before the decrement, which keeps the unsigned index from wrapping at 0: with start
    // 2 and target 0 the body sees 2, 1, 0.
    for (std::size_t i = start + 1; i-- > target;) {
        const Kelvane::ObjectVersion &v = *versions[i];
        if (v.deleted)
            continue;
        DownloadItem step = item;
        step.version = v;
        step.method = Sync::RecvJob::METHOD_PATCH;
        step.request.output = request.output;
        if (keepIntermediate && i != target)
            step.request.output = Sync::PathHelp::join(parentOf(request.output),
                                                       (std::to_string(v.stime) + "." +
                                                        Sync::PathHelp::fileName(request.output))
                                                           .c_str(),
                                                       static_cast<const char *>(nullptr));
        step.baseInput = previousOutput;
        // A failure here ends the query, because each later step of the chain builds on this one.
        if (!expectedPlaintextHash(key, client, object.fullpath, v, step.expectedHash))
            return false;
        items.push_back(step);
        previousOutput = step.request.output;
    }
    return true;
}

// The progress line rewritten in place while a file arrives.
class DownloadProgress
{
public:
    // Keeps a reference to the stream, which therefore has to outlive the object.
    DownloadProgress(std::ostream &os, std::uint64_t total) : m_os(os), m_total(total) {}

    void operator()(std::size_t n)
    {
        // An empty report changes nothing, so the spinner does not turn for it.
        if (n == 0)
            return;
        // Capped so the display cannot pass 100%: with a total of 1000 and 900 done, a chunk of
        // 200 gives 1000, not 1100.
        m_done = std::min<std::uint64_t>(m_done + n, m_total);
        // A total of zero is shown as finished, which also avoids dividing by zero.
        const double fraction =
            m_total == 0 ? 1.0 : static_cast<double>(m_done) / static_cast<double>(m_total);
        static const char spinner[] = {'/', '-', '\\', '|'};
        // The leading carriage return goes back to the start of the line instead of opening a new
        // one, and the fixed width of the number makes each update cover the last. The doubled
        // percent sign prints one.
        m_os << boost::format("\r%s    %5.1f%%") % spinner[m_calls % 4] % (fraction * 100.0);
        ++m_calls;
        m_os.flush();
    }

private:
    std::ostream &m_os;
    std::uint64_t m_total;
    std::uint64_t m_done = 0;
    std::uint64_t m_calls = 0;
};

// What onRecvComplete needs to finish a job beyond the job itself. downloadItems fills a new one
// for each file, since baseInput and overwrite can change from step to step.
struct DownloadCompletionContext
{
    Sync::Credentials credentials;  // only the key
    std::string downloadCachePath;
    std::string baseInput;
    bool overwrite = false;
    bool keepIntermediate = false;
};

// placedAt receives where the file went.
void onRecvComplete(const Sync::RecvJob::ptr &job, const DownloadCompletionContext &context,
                    std::ostream &os, const std::string &format, std::uint32_t &completed,
                    std::string &placedAt)
{
    OSTREL_LOG_DEBUG(g_log) << "CommandDownload::onRecvComplete()";
    // There is one way to success: the job ended COMPLETE or CACHED, complete() and
    // moveIntoPlace() both returned true, and the function returned from inside the try. Any other
    // state, a false result or an exception falls through to the end, where the temporary file is
    // removed and the failure printed.
    const int state = job->state.load();
    if (state == Sync::TransferJob::COMPLETE || state == Sync::TransferJob::CACHED) {
        try {
            const std::string output = job->localPath;
            // The received data is copied before complete() and moveIntoPlace() work with the
            // temporary file. For a.txt the copy is a.txt.pallox in the same directory. Plaintext
            // downloads have no such intermediate form and are skipped.
            if (context.keepIntermediate && job->method.load() != Sync::RecvJob::METHOD_PLAINTEXT &&
                !job->tempPath.empty())
                Sync::copyFile(job->tempPath,
                               Sync::PathHelp::join(parentOf(output),
                                                    (Sync::PathHelp::fileName(output) + ".pallox")
                                                        .c_str(),
                                                    static_cast<const char *>(nullptr)));
            // Checked when the data has arrived, not when the download starts, so a file created
            // in the meantime is noticed too. A free name is then used and the existing file is
            // left alone.
            if (!context.overwrite && Sync::exists(output)) {
                std::string unique;
                if (!Sync::makeUniqueFileName(output, "(restore_", ")", unique)) {
                    os << boost::format(format) %
                              (std::string(kFailed) + "Conflict but cannot rename file " + output)
                       << std::endl;
                    os.flush();
                    // This branch returns early and so misses the cleanup at the end of the
                    // function; it has to remove the temporary file itself.
                    job->deleteTempFile();
                    return;
                }
                job->localPath = unique;
            }
            Sync::StatBuf buf;
            // Must follow the renaming above, because the question is whether the final path
            // exists, not the one first asked for.
            const bool replacing = Sync::statPath(job->localPath, buf) == 0;
            const boost::function<bool()> never = [] { return false; };
            // The order of the two calls matters: the file is moved only after complete() has
            // succeeded. The callback returning false means the step is not cancelled.
            if (job->complete(never, context.credentials, context.downloadCachePath,
                              context.baseInput) &&
                job->moveIntoPlace(replacing, false)) {
                // Comes after the move because the attributes are applied to the file at its final
                // path.
                Sync::applyFileAttributes(job->localPath, job->metadata);
                // Formatting an empty string wipes the progress line: with a width of 80 it writes
                // 80 blanks between two carriage returns. With width 0 it prints nothing.
                os << boost::format(format) % "";
                os.flush();
                placedAt = job->localPath;
                ++completed;
                return;
            }
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Exception in CommandDownload::onRecvComplete() "
                                    << boost::current_exception_diagnostic_information();
        }
    }
    job->deleteTempFile();
    os << boost::format(format) %
              (std::string(kFailed) +
               "Unexpected error happened while moving the file to the destination.")
       << std::endl;
    os.flush();
}

// Returns the error text, with an empty string for success. A path that already exists is accepted
// as it is. After mkdir_p the path is looked up again, so the verdict rests on what is on disk.
std::string createDirectory(const DownloadItem &item)
{
    const std::string &path = item.request.output;
    if (Sync::exists(path))
        return std::string();
    Sync::mkdir_p(path);
    return Sync::exists(path) ? std::string() : "Error occurred while creating the directory!";
}

}  // namespace

// Values without a case of their own, READY among them, give "Unknown error"; downloadItems calls
// this for items that are not READY.
std::string downloadStatusText(std::int32_t status)
{
    switch (status) {
    case DownloadItem::NOT_FOUND:
        return "Not found on server";
    case DownloadItem::IS_DIRECTORY:
        return "Target is a directory, use KVR restore to retrieve the directory.";
    case DownloadItem::NO_SUCH_VERSION:
        return "Requested version not found";
    case DownloadItem::DECRYPT_FAILED:
        return "Decrypt failed";
    default:
        return "Unknown error";
    }
}

// Turns requests into the items that downloadItems works through. Trouble with one file becomes
// that item's status and the loop goes on. False is kept for what stops the whole query, such as a
// failed listing or an unusable base. New items are appended, so earlier contents of the vector
// stay.
bool queryFiles(const DownloadRequestMap &requests, std::vector<DownloadItem> &items,
                const std::string &key, const boost::shared_ptr<Sync::VandrilClientEx> &client,
                std::ostream &os, const std::string &basePath, bool rehydrate,
                bool keepIntermediate, bool showProgress)
{
    const std::size_t n = requests.size();
    if (n == 1)
        os << "Retrieving information about the file from the server." << std::endl;
    else if (n > 1)
        os << "Retrieving information about each file from the server, this may take a few "
              "minutes..."
           << std::endl;
    os.flush();
    std::size_t i = 0;
    for (const auto &entry : requests) {
        const DownloadRequest &request = entry.second;
        ++i;
        if (showProgress) {
            os << "\r" << i << "/" << n << " is in progress ...";
            os.flush();
        }
        DownloadItem item;
        item.request = request;
        std::vector<Kelvane::NamedObject> objects;
        if (!queryFileInfo(client, request.serverPath, objects)) {
            os << "Failed to reach server" << std::endl;
            return false;
        }
        if (objects.empty()) {
            item.status = DownloadItem::NOT_FOUND;
            items.push_back(item);
            continue;
        }
        // Takes the first object of the kind asked for, but looks through all of them to learn
        // whether a directory was seen.
        const Kelvane::NamedObject *match = nullptr;
        bool sawDirectory = false;
        for (const Kelvane::NamedObject &object : objects) {
            sawDirectory |= object.isDirectory;
            if (!match && object.isDirectory == request.directory)
                match = &object;
        }
        if (!match) {
            // IS_DIRECTORY is reported when a file was asked for and a directory was found. If a
            // directory was asked for and only a file exists, the answer is NOT_FOUND.
            item.status = request.directory || !sawDirectory ? DownloadItem::NOT_FOUND
                                                             : DownloadItem::IS_DIRECTORY;
            items.push_back(item);
            continue;
        }
        // The size before the call shows whether chooseVersions appended steps itself. If a chain
        // of three was added, the size has grown and item must not be added as a fourth. If
        // nothing was added and the base did not settle it, item carries the version or the error.
        const std::size_t before = items.size();
        bool settledByBase = false;
        if (!chooseVersions(*match, request, items, item, key, client, os, basePath, rehydrate,
                            keepIntermediate, settledByBase))
            return false;
        if (items.size() == before && !settledByBase)
            items.push_back(item);
    }
    if (showProgress) {
        os << "\r";
        os.flush();
    }
    return true;
}

// Items run strictly in order, because a step of a chain may read the file of the step before.
// False means the list was empty; true does not mean that each file arrived. The caller learns
// that from the printed lines or from the counters.
bool downloadItems(const std::vector<DownloadItem> &items, const std::string &key,
                   Sync::SyncEngine &engine,
                   const boost::shared_ptr<Sync::VandrilClientEx> &client, std::ostream &os,
                   bool overwrite, std::uint64_t consoleWidth, bool keepIntermediate,
                   bool contentCheck, DownloadCounters *counters)
{
    if (items.empty())
        return false;
    std::uint32_t completed = 0;
    // With a width of 80 this becomes "\r%1$-80s\r": the text is padded to cover the progress
    // line, and the cursor returns to the start. Width 0 stands for no progress display and prints
    // the text as it is.
    const std::string format =
        consoleWidth > 0 ? "\r%1$-" + std::to_string(consoleWidth) + "s\r" : std::string("%1%");
    const std::string cache = engine.getDownloadCachePath();
    boost::shared_ptr<Sync::ResumeData> resume;
    // Stays null when there is no snapshot or when the snapshot does not also implement
    // ResumeData.
    if (boost::shared_ptr<Sync::Snapshot> snapshot = engine.snapshot())
        resume = boost::dynamic_pointer_cast<Sync::ResumeData>(snapshot);
    // A step of a rebuilt chain reads the file the step before it wrote, and writes it again:
    // where a step's file went (a free name, when the output was taken) the next one follows.
    std::map<std::string, std::string> placed;
    const std::size_t count = items.size();
    for (std::size_t i = 0; i < count; ++i) {
        DownloadItem item = items[i];
        // Saved before the output may be redirected, because later steps refer to this file by the
        // name first requested.
        const std::string requestedOutput = item.request.output;
        bool replaceInPlace = false;
        // Example: the output /r/a.txt was taken and step one landed at a free name N. Step two
        // names /r/a.txt as its base, finds N in the map and reads from there. A base given by the
        // user that no earlier item produced is not in the map and is used unchanged.
        auto earlier = placed.find(item.baseInput);
        if (!item.baseInput.empty() && earlier != placed.end()) {
            // Compared while both paths still have their requested form; once baseInput is
            // replaced below, the comparison would no longer hold.
            replaceInPlace = item.request.output == item.baseInput;
            if (replaceInPlace)
                item.request.output = earlier->second;
            item.baseInput = earlier->second;
        }
        os << "Download " << (i + 1) << "/" << count << " - " << item.request.output << std::endl;
        os.flush();
        // Files that fail are counted as requested too, so the gap between requested and completed
        // shows the failures. Directories are left out of both numbers.
        if (counters && !item.request.directory)
            ++counters->requested;
        if (item.status != DownloadItem::READY) {
            os << kFailed << downloadStatusText(item.status) << std::endl;
            os.flush();
            continue;
        }
        if (item.request.directory) {
            const std::string message = createDirectory(item);
            if (!message.empty()) {
                os << kFailed << message << std::endl;
                os.flush();
            }
            continue;
        }
        DownloadCompletionContext completion;
        completion.credentials.encryptionKey = key;
        completion.downloadCachePath = cache;
        completion.baseInput = item.baseInput;
        // A step that writes onto its own base has to replace it. Without this it would find the
        // previous step's file in the way and move on to yet another free name.
        completion.overwrite = overwrite || replaceInPlace;
        completion.keepIntermediate = keepIntermediate;

        Sync::PerformRecvContext context;
        context.storageClient = client;
        context.resumeStore = resume;
        context.downloadCachePath = cache;
        context.isCancelled = [] { return false; };
        std::string placedAt;
        // The callback refers to locals of this loop pass, so it has to run before the pass ends.
        // placedAt is read right after the job for the same reason.
        context.onRecvComplete = [&](const Sync::RecvJob::ptr &job) {
            onRecvComplete(job, completion, os, format, completed, placedAt);
        };
        boost::shared_ptr<DownloadProgress> progress;
        if (consoleWidth > 0) {
            // A patch transfer is measured by the size of the patch, since measuring it against
            // the full file size would leave the percentage wrong.
            const std::uint64_t total = item.method == Sync::RecvJob::METHOD_PATCH
                                            ? item.version.patchSize
                                            : item.version.size;
            progress = boost::make_shared<DownloadProgress>(os, total);
            // The shared pointer is captured by value, so the progress object lives as long as the
            // callback does.
            context.onProgress = [progress](Sync::RecvJob &, const void *, std::size_t n) {
                (*progress)(n);
            };
        }
        Sync::ensureDownloadCache(cache);
        // With --nocontentcheck an empty hash is passed in place of the expected one, the same
        // value a version without a stored hash would give.
        Sync::RecvJob::ptr job =
            Sync::RecvJob::createRecvJob(item.version, item.request.output,
                                         item.request.serverPath, item.method,
                                         contentCheck ? item.expectedHash : std::string());
        // An empty object is finished through the same completion callback, so naming, counting
        // and placedAt work alike for it. performJob is called when there is still something to
        // transfer.
        if (!job->handleEmptyObject(context.onRecvComplete))
            job->performJob(context);
        // Stored under the requested name, not the real one, because the next step's baseInput was
        // written with the requested name. After a failure nothing is recorded.
        if (!placedAt.empty())
            placed[requestedOutput] = placedAt;
    }
    if (counters)
        counters->completed = completed;
    return true;
}

namespace {

void printOptions(const CommandBase &command, std::ostream &os) { os << command.options(); }

class CommandDownload : public CommandBase
{
public:
    CommandDownload()
        : CommandBase(USER, "download",
                      "Download (stream) and decrypt one or more backed up files from the Kivo "
                      "cloud.",
                      "This command supports downloading previous versions of files and deleted "
                      "files. ")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // The path is not marked as required because --kvr can take its place; run() checks that
        // exactly one of the two was given.
        o.add_options()(
            "path", po::value<std::string>(),
            "Path of the file to download from the Kivo cloud. Use the path on the local "
            "computer to the original file. You can use a path relative to the current Kivo "
            "cloud directory. Use the kivoutil cd command to change the current Kivo cloud "
            "directory.")("kvr", po::value<std::string>(),
                          "Path to the restore package (kvr) file.")(
            "output", po::value<std::string>(),
            "Path to the destination for the downloaded files. For a restore package file, this "
            "must be a directory. With a single file, you can include the file name in the "
            "path. Files and directories are restored with their full paths. Relative paths are "
            "supported.")("overwrite", "Overwrite the existing files.");
        po::options_description key = emptyOptions(
            "Decryption key (Optional) - when not specified the current key for the account is "
            "used");
        key.add_options()("key-file", po::value<std::string>(),
                          "Path to file containing the key for decrypting the downloaded files.")(
            "key", po::value<std::string>(), "The key to decrypt the download files.");
        po::options_description advanced =
            emptyOptions("Advanced options (Applicable for single file downloads)");
        // version and base default to empty strings, so downloadFile can read them without testing
        // for their presence. Empty means the newest live version and no base file.
        advanced.add_options()(
            "version", po::value<std::string>()->default_value(""),
            "Version ID of the file to download. Each version of a file is assigned an ID that "
            "differentiates it from other versions of the same file. If no ID is specified, the "
            "most recent version is downloaded. You can use the info command to see the IDs.The "
            "ID is in the \"File on server\" section.")(
            "base,b", po::value<std::string>()->default_value(""),
            "Use an earlier version of the file available on your drive as the baseline to "
            "potentially reduce the download time.")(
            "rehydrate,r",
            "Download all incremental versions of the specified file and then decrypt and "
            "decompress them locally, as opposed to doing this before downloading. Used only for "
            "advanced troubleshooting.")(
            "keepintermediate,k",
            "Keep the intermediate files used in decompressing and decrypting the file. Keeping "
            "the files reduces the time needed to resolve issues if a problem occurs during "
            "decompression or decrypting. Used only for advanced troubleshooting.")(
            "nocontentcheck", "Skip content hash check. Used only for advanced troubleshooting.");
        o.add(key);
        o.add(advanced);
        return o;
    }
    po::positional_options_description positional() const override { return pathPositional(); }

    void describe(const std::string &, const po::variables_map &vm, std::ostream &os) override
    {
        os << "download";
        for (const char *name : {"path", "kvr", "output"})
            if (vm.count(name))
                os << " --" << name << " " << vm[name].as<std::string>();
        if (vm.count("overwrite"))
            os << " --overwrite";
        // The key and the key file's path are replaced by a fixed text, so the description can be
        // shown or stored without revealing them. A new option holding a secret needs the same
        // treatment.
        if (vm.count("key"))
            os << " --key <not shown>";
        if (vm.count("key-file"))
            os << " --key-file <not shown>";
        for (const char *name : {"version", "base"})
            if (vm.count(name))
                os << " --" << name << " " << vm[name].as<std::string>();
        for (const char *name : {"rehydrate", "keepintermediate", "nocontentcheck"})
            if (vm.count(name))
                os << " --" << name;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        OSTREL_LOG_DEBUG(g_log) << "CommandDownload::execute()";
        // run() reports expected problems itself and returns. Of the exceptions, a
        // std::runtime_error is passed on to the framework, and the rest are logged and shown as a
        // failed download.
        try {
            run(vm, context, os);
        } catch (const std::runtime_error &) {
            // The framework's report of an unusable command (no engine, say).
            throw;
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Exception in CommandDownload::execute() "
                                    << boost::current_exception_diagnostic_information();
            // A failure must never look like success, even when only the log says why.
            os << kFailed << "see the log for details" << std::endl;
        }
    }

private:
    void run(const po::variables_map &vm, CommandContext &context, std::ostream &os) const
    {
        const std::string cwd = context.cwd();
        std::string target;
        if (vm.count("path")) {
            const std::string given = vm["path"].as<std::string>();
            try {
                // A relative path can mean two things. If it exists on disk under the process's
                // directory, that file is meant; otherwise it is read against the directory chosen
                // with cd. A path starting with a slash stays as escaped here, and one starting
                // with ~ is passed on as typed.
                target = Sync::escapePath(given, cwd);
                const bool rooted = !given.empty() && given[0] == '/';
                // A path from the home folder ("~/...") is read where every typed path is.
                if (!given.empty() && given[0] == '~')
                    target = given;
                else if (!rooted && !(target.empty() ? false : Sync::exists(target)))
                    target = resolveAgainstWorkingDirectory(context, given);
            } catch (const Ostrel::InvalidUnicodeException &) {
                // No path at all: mapping it below says so.
                target = given;
            }
        }
        std::string package;
        if (vm.count("kvr")) {
            try {
                package = Sync::makeAbsolutePath(vm["kvr"].as<std::string>(), cwd);
            } catch (const std::exception &e) {
                os << "failed to read kvr file: " << vm["kvr"].as<std::string>() << ": "
                   << e.what();
                return;
            }
        }
        if (vm.count("path") && vm.count("kvr")) {
            os << "--path and --kvr cannot be used together" << std::endl;
            printOptions(*this, os);
            return;
        }
        if (!vm.count("path") && !vm.count("kvr")) {
            os << "Missing --path or --kvr" << std::endl;
            printOptions(*this, os);
            return;
        }
        std::string output;
        if (vm.count("output"))
            output = Sync::makeAbsolutePath(vm["output"].as<std::string>(), cwd);
        const bool overwrite = vm.count("overwrite") != 0;
        Sync::SyncEngine &engine = context.syncEngine();
        std::string key;
        // A false result ends the command, so a key that was given but could not be read is not
        // silently replaced by the account's key.
        if (!readDownloadKey(vm, os, cwd, key))
            return;
        // The account's key is used when none was given and the engine has got at least as far as
        // AUTHENTICATED. If there are no credentials either, the key stays empty and the download
        // goes on without one.
        if (key.empty() && engine.getState() >= Sync::AUTHENTICATED) {
            boost::shared_ptr<Sync::VandrilClientEx> client = engine.getVandrilClient();
            if (client->credentials())
                key = client->credentials()->encryptionKey;
        }
        if (!package.empty()) {
            // The lambda holds references to locals of run(), so the call has to finish its work
            // before it returns. Restores leave before the --output check below, so an empty
            // output reaches downloadRestore.
            runOnEngineIOManager(engine, [&] {
                downloadRestore(package, output, key, overwrite, engine, os, context);
            });
            return;
        }
        if (output.empty()) {
            os << "Missing --output" << std::endl;
            printOptions(*this, os);
            os << std::endl << std::endl;
            return;
        }
        runOnEngineIOManager(engine, [&] { downloadFile(target, output, key, vm, engine, os, context); });
    }

    // Handles a single stored file: it works out the local destination, then sends a map with one
    // request through queryFiles and downloadItems. output is taken by value because a file name
    // may be appended to it.
    static void downloadFile(const std::string &target, std::string output, const std::string &key,
                             const po::variables_map &vm, Sync::SyncEngine &engine,
                             std::ostream &os, CommandContext &context)
    {
        std::string local, remote;
        // Collects the reason separately so that the failure prefix can be printed before it.
        std::ostringstream why;
        if (!resolveTypedPath(engine, context.workingDirectory(), target, local, remote, why)) {
            os << kFailed << why.str();
            return;
        }
        // The option as typed: making it absolute drops a trailing separator.
        const std::string typed = vm["output"].as<std::string>();
        // For a.txt, "out/" becomes out/a.txt even if out does not exist yet. Plain "out" does so
        // when it is an existing directory, and otherwise is taken as the name of the new file.
        // "." and ".." also count as folders.
        const std::string last = Sync::PathHelp::fileName(typed);
        const bool endsAsFolder =
            !typed.empty() && (typed.back() == '/' || last == "." || last == "..");
        if ((!Sync::exists(output) && endsAsFolder) || Sync::isDirectory(output))
            output = Sync::PathHelp::join(output, Sync::PathHelp::fileName(local).c_str(),
                                          static_cast<const char *>(nullptr));
        os << "Starting download of " << remote << " to " << output << std::endl;
        DownloadRequestMap requests;
        DownloadRequest request;
        request.serverPath = remote;
        request.version = vm["version"].as<std::string>();
        request.output = output;
        requests[remote] = request;
        const bool keepIntermediate = vm.count("keepintermediate") != 0;
        const bool rehydrate = vm.count("rehydrate") != 0;
        const bool contentCheck = vm.count("nocontentcheck") == 0;
        const std::string base = vm["base"].as<std::string>();
        boost::shared_ptr<Sync::VandrilClientEx> client = consoleStorageClient(engine);
        std::vector<DownloadItem> items;
        // The progress counter is switched off, as there is one request. When the base file has
        // already settled the matter the list stays empty, and downloadItems returns at once.
        queryFiles(requests, items, key, client, os, base, rehydrate, keepIntermediate, false);
        downloadItems(items, key, engine, client, os, overwrite(vm), context.consoleWidth(),
                      keepIntermediate, contentCheck, nullptr);
    }

    static bool overwrite(const po::variables_map &vm) { return vm.count("overwrite") != 0; }
};

}  // namespace

void registerDownloadCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandDownload>());
}

}  // namespace SyncCommands
