// The storage client's object calls: reads as streams, uploads (whole or resumable, with progress),
// deletion, directories and the resume points of interrupted uploads.
#include <boost/exception/get_error_info.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/variant/get.hpp>

#include "kelvane/metadata.h"
#include "kelvane/vandrilclient.h"
#include "kelvane/vandrilclient_settings.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/streams/http.h"
#include "ostrel/streams/progress.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/string.h"

namespace Kelvane {

namespace {

// Stands for "no usable resume point" in place of an offset. It cannot be mistaken for a real one,
// because findBaselineResumePoint otherwise returns offsets below the stream's size.
const std::uint64_t kNone = ~0ull;
// Bytes of the content hash that name an object.
const size_t kHashLength = 20;

bool isServerTrouble(int status)
{
    return status == 500 || status == 503;
}

// Leaves path and query alone, because they tell which upload the URI stands for; a move to
// another host changes where to ask, not what to ask for.
void copyHost(Ostrel::URI &to, const Ostrel::URI &from)
{
    to.scheme = from.scheme;
    to.schemeDefined = true;
    to.authority = from.authority;
}

void setQuery(Ostrel::URI &uri, const std::string &query)
{
    uri.query = query;
    uri.queryDefined = true;
}

// The id headers and the metadata that every upload's first request carries. The content hash
// names the object only when it is a whole hash; a shorter value is no id and is not sent.
void setUploadHeaders(Ostrel::HTTP::Request &head, const MetadataMap &metadata,
                      const std::string &previousObjectId, bool sendObjectId)
{
    Ostrel::HTTP::StringMap &extension = head.entity.extension;
    // An empty previous id leaves the header out instead of sending it without a value. The id is
    // raw bytes, which a header line cannot carry, hence the hexadecimal.
    if (!previousObjectId.empty())
        extension["X-Previous-Objectid"] = Ostrel::hexstringFromData(previousObjectId);
    auto hash = metadata.find("filehash");
    if (sendObjectId && hash != metadata.end()) {
        // The pointer form of boost::get gives null instead of throwing when the variant holds
        // another type, so a "filehash" that is no string ends in the log line below and the
        // upload goes on without an id.
        const std::string *text = boost::get<std::string>(&hash->second);
        if (text && text->size() >= kHashLength) {
            // Two digits a byte make 40 characters. A longer value is cut: of 32 bytes the first
            // 20 are sent, while 19 bytes send nothing.
            extension["X-Objectid"] = Ostrel::hexstringFromData(text->data(), kHashLength);
        } else {
            OSTREL_LOG_DEBUG(ClientSettings::clientLog())
                << "the content hash is no " << kHashLength << "-byte text; no object id sent";
        }
    }
    setMetadataHeader(head, metadata);
}

void setEncoding(Ostrel::HTTP::Request &head, const char *coding)
{
    // Replaces the list instead of adding to it, so put can call this again on the same request
    // without naming the coding twice.
    head.entity.contentEncoding.assign(1, coding);
}

// Sends a request without a body for a named object and reads the version the service gave it;
// any answer but 200 raises `failure`.
void sendBodiless(Ostrel::HTTP::RequestBroker &broker, Ostrel::HTTP::Request &head,
                  const char *failure, std::int64_t *versionId)
{
    head.entity.contentLength = 0;
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = broker.request(head);
    if (request->response().status.status != 200)
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(failure, request));
    // Even a 200 can end in an exception here, when its version header is missing or malformed; a
    // caller must not take that as proof that nothing was changed.
    ClientSettings::readVersionId(request, versionId);
    request->finish();
}

}  // namespace

// --- Reads -----------------------------------------------------------------------------------

boost::shared_ptr<Ostrel::HTTPStream> VandrilClient::openNamedObject(const std::string &path,
                                                                     std::int64_t versionId)
{
    return namedObjectStream(path, std::string(), versionId);
}

boost::shared_ptr<Ostrel::HTTPStream> VandrilClient::openNamedObjectPatch(const std::string &path,
                                                                          std::int64_t versionId)
{
    return namedObjectStream(path, "x-pallox", versionId);
}

boost::shared_ptr<Ostrel::HTTPStream> VandrilClient::namedObjectStream(const std::string &path,
                                                                       const std::string &coding,
                                                                       std::int64_t versionId)
{
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::GET;
    head.requestLine.uri = uriWithSegments({"namedObjects", std::to_string(containerId), path});
    // -1 stands for no particular version and leaves the query out. Other values go out as given:
    // 7 becomes "versionId=7", and 0 is sent too.
    if (versionId != -1)
        setQuery(head.requestLine.uri, "versionId=" + std::to_string(versionId));
    if (!coding.empty())
        head.request.acceptEncoding.push_back(Ostrel::HTTP::AcceptValue(coding));
    boost::shared_ptr<Ostrel::HTTPStream> stream(
        new Ostrel::HTTPStream(head, requestBroker, delay));
    // The stream gets the address of the client's own counter, so its retries and those of uploads
    // count together, and the client must outlive the stream's use of it.
    stream->retryCounter = &retryCounter;
    return stream;
}

boost::shared_ptr<Ostrel::HTTPStream> VandrilClient::openObject(const std::string &objectId,
                                                                const std::string &credential,
                                                                const std::string &coding)
{
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::GET;
    head.requestLine.uri = uriWithSegments({"objects", std::to_string(containerId), objectId});
    if (!coding.empty())
        head.request.acceptEncoding.push_back(Ostrel::HTTP::AcceptValue(coding));
    head.entity.extension["X-Vandril-Object-Credential"] = credential;
    boost::shared_ptr<Ostrel::HTTPStream> stream(
        new Ostrel::HTTPStream(head, requestBroker, delay));
    stream->retryCounter = &retryCounter;
    return stream;
}

// --- Uploads ---------------------------------------------------------------------------------

void VandrilClient::putPatchFormat(const std::string &path, Ostrel::Stream::ptr stream,
                                   std::uint64_t finalFileSize, bool baseline,
                                   const MetadataMap &metadata, const std::string &previousObjectId,
                                   Ostrel::URI resumeUri, std::int64_t *versionId,
                                   std::string *objectId, ProgressNotify *progress)
{
    // Up to the threshold the content goes in one PUT through putPatchDirect. Above it the loop
    // works in rounds: get an upload URI or ask the known one how much it holds, send the rest,
    // and after a failure that shouldRetry accepts go round again from the offset then found.
    const std::uint64_t length = static_cast<std::uint64_t>(stream->size());
    if (progress)
        progress->begin(length);

    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::PUT;
    head.requestLine.uri = uriWithSegments({"namedObjects", std::to_string(containerId), path});
    setUploadHeaders(head, metadata, previousObjectId, baseline);

    if (length <= ClientSettings::maxNonResumableSize()->value()) {
        putPatchDirect(head, stream, finalFileSize, baseline, versionId, objectId, progress);
        return;
    }

    std::uint64_t previous = 0;
    for (;;) {
        try {
            std::uint64_t offset;
            if (resumeUri.isDefined()) {
                // The count is saved before the check and written back if the offset has not
                // moved, which undoes whatever the check's own requests did to the shared counter.
                // If three failures were counted and the offset is still 4096, the next failure is
                // the fourth.
                const unsigned long long remembered = retryCount();
                offset = findBaselineResumePoint(resumeUri, length);
                // A resume check that gained nothing does not start the back-off again.
                if (offset == previous)
                    __atomic_store_n(&retryCounter, remembered, __ATOMIC_SEQ_CST);
                previous = offset;
                if (offset == kNone) {
                    // The undefined URI sends the next round into the branch that asks for a new
                    // one. The count restarts too, since a fresh upload has no failures behind it.
                    resumeUri = Ostrel::URI();
                    resetRetryCounter();
                    continue;
                }
            } else {
                // A local receives the id, so on this path the caller's value changes only after
                // the undefined URI has shown that no upload follows.
                std::string heldObjectId;
                resumeUri = requestUploadUri(head, baseline, finalFileSize, length, progress,
                                             versionId, &heldObjectId);
                if (!resumeUri.isDefined()) {
                    // The service holds this content already and took the upload without it.
                    if (objectId)
                        *objectId = heldObjectId;
                    if (progress) {
                        progress->start(0);
                        progress->finished();
                    }
                    resetRetryCounter();
                    return;
                }
                offset = 0;
            }
            // False means a 404; other failures come as exceptions and take the handler below. As
            // resumeUri is already set by then, the next round asks that URI for its offset
            // instead of requesting another.
            if (uploadToUri(stream, progress, resumeUri, offset, versionId, objectId)) {
                resetRetryCounter();
                return;
            }
            // The upload URI is gone: start again with a new one.
            resumeUri = Ostrel::URI();
            resetRetryCounter();
        } catch (...) {
            // shouldRetry rethrows the active exception to examine it, so it must be called from
            // inside a handler. The bare throw then passes the same exception on unchanged.
            if (!shouldRetry())
                throw;
        }
    }
}

void VandrilClient::putPatchDirect(Ostrel::HTTP::Request &head, Ostrel::Stream::ptr stream,
                                   std::uint64_t finalFileSize, bool baseline,
                                   std::int64_t *versionId, std::string *objectId,
                                   ProgressNotify *progress)
{
    const std::uint64_t length = static_cast<std::uint64_t>(stream->size());
    setQuery(head.requestLine.uri, baseline ? "type=baseline" : "type=patch");
    setEncoding(head, "x-pallox");
    head.entity.contentLength = length;
    head.entity.extension["X-Final-File-Size"] = std::to_string(finalFileSize);
    // The callback shares ownership of the stream but holds progress as a bare pointer, so the
    // listener must live until the request is done.
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = requestBroker->request(
        head, false, [stream, length, progress](boost::shared_ptr<Ostrel::HTTP::ClientRequest> r) {
            sendStreamRange(r, stream, 0, length, progress);
        });
    checkResponse(request, versionId, objectId);
    if (progress)
        progress->responseReceived(request->response());
}

Ostrel::URI VandrilClient::requestUploadUri(Ostrel::HTTP::Request &head, bool baseline,
                                            std::uint64_t finalFileSize, std::uint64_t length,
                                            ProgressNotify *progress, std::int64_t *versionId,
                                            std::string *objectId)
{
    Ostrel::HTTP::StringMap &extension = head.entity.extension;
    extension["X-Eventual-Content-Encoding"] = "x-pallox";
    // A baseline and a patch of the same length differ in the header that announces it: 5000 bytes
    // of patch give X-Eventual-Patch-Length 5000, while the request's own length stays 0.
    extension[baseline ? "X-Eventual-Content-Length" : "X-Eventual-Patch-Length"] =
        std::to_string(length);
    extension["X-Final-File-Size"] = std::to_string(finalFileSize);
    head.entity.contentLength = 0;

    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = requestBroker->request(head);
    if (request->response().status.status == 307) {
        request->finish();
        // A 307 is the answer when bytes are needed, and its Location is where they go. Resolving
        // it against the service URI allows a relative Location.
        Ostrel::URI uploadUri = Ostrel::URI::resolveReference(
            currentServiceUri(), request->response().response.location);
        // The listener learns the URI before the first byte goes out, so that after an
        // interruption it can be given back as resumeUri.
        if (progress)
            progress->setResumeUri(uploadUri);
        return uploadUri;
    }
    checkResponse(request, versionId, objectId);
    if (progress)
        progress->responseReceived(request->response());
    // checkResponse has let the answer pass, so the service wants no body; the undefined URI tells
    // putPatchFormat so.
    return Ostrel::URI();
}

bool VandrilClient::uploadToUri(Ostrel::Stream::ptr stream, ProgressNotify *progress,
                                const Ostrel::URI &uploadUri, std::uint64_t offset,
                                std::int64_t *versionId, std::string *objectId)
{
    const std::uint64_t length = static_cast<std::uint64_t>(stream->size());
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::PUT;
    head.requestLine.uri = uploadUri;
    setEncoding(head, "x-pallox");
    // Range ends are inclusive: resuming 10000 bytes at 4096 names 4096 to 9999 of 10000 and
    // leaves a content length of 5904. An offset beyond length would make the subtraction wrap;
    // findBaselineResumePoint keeps it below.
    if (offset > 0)
        head.entity.contentRange = Ostrel::HTTP::ContentRange(offset, length - 1, length);
    head.entity.contentLength = length - offset;

    // Sent by the host-fallback broker alone: a failed upload is repeated by the caller, which
    // first asks the upload URI how much it holds.
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = hostBroker->request(
        head, false,
        [stream, offset, length, progress](boost::shared_ptr<Ostrel::HTTP::ClientRequest> r) {
            sendStreamRange(r, stream, offset, length, progress);
        });
    const int status = request->response().status.status;
    // An upload URI the service no longer knows is no failure of the transfer: false tells the
    // caller to start over, without counting a retry.
    if (status == 404) {
        request->finish();
        return false;
    }
    // A 500 or 503 leaves the exchange with the exception, so that its catcher can read the
    // status; it is finished before a retry waits, or aborted when the exception is released.
    checkResponse(request, versionId, objectId);
    if (progress)
        progress->responseReceived(request->response());
    return true;
}

void VandrilClient::put(const std::string &path, Ostrel::Stream::ptr stream,
                        const MetadataMap &metadata, const std::string &previousObjectId,
                        Ostrel::URI resumeUri, std::string legacyPatchHeaders)
{
    // Works like putPatchFormat but without progress reports, and reuses a single request object
    // for asking for a URI and for sending the body. URI, coding, range and length left by one
    // step must therefore be set anew for the next.
    const std::uint64_t length = static_cast<std::uint64_t>(stream->size());
    const Ostrel::URI objectUri =
        uriWithSegments({"namedObjects", std::to_string(containerId), path});
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::PUT;
    head.requestLine.uri = objectUri;
    setUploadHeaders(head, metadata, previousObjectId, true);
    setEncoding(head, "x-ciphertext");
    head.entity.contentLength = length;
    OSTREL_LOG_TRACE(ClientSettings::clientLog())
        << "stream->size()=" << length << " objectSize=" << length;

    if (length <= ClientSettings::maxNonResumableSize()->value()) {
        boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = requestBroker->request(
            head, false, [stream, length](boost::shared_ptr<Ostrel::HTTP::ClientRequest> r) {
                sendStreamRange(r, stream, 0, length, nullptr);
            });
        checkResponse(request);
        return;
    }

    if (!legacyPatchHeaders.empty()) {
        OSTREL_LOG_DEBUG(ClientSettings::legacyPatchHeadersLog()) << legacyPatchHeaders;
    }

    Ostrel::HTTP::StringMap &extension = head.entity.extension;
    std::uint64_t previous = 0;
    for (;;) {
        std::uint64_t offset;
        if (resumeUri.isDefined()) {
            head.requestLine.uri = resumeUri;
            const unsigned long long remembered = retryCount();
            offset = findBaselineResumePoint(resumeUri, length);
            if (offset == previous)
                __atomic_store_n(&retryCounter, remembered, __ATOMIC_SEQ_CST);
            previous = offset;
            OSTREL_LOG_DEBUG(ClientSettings::clientLog()) << "Found resume point: " << offset;
        } else {
            // A new upload URI is asked for at the object itself, also after an earlier upload
            // URI of this call was lost.
            head.requestLine.uri = objectUri;
            extension["X-Eventual-Content-Length"] = std::to_string(length);
            extension["X-Eventual-Content-Encoding"] = "x-ciphertext";
            // In this method the text itself goes to the log alone; the flag tells the service
            // that there is some.
            if (!legacyPatchHeaders.empty())
                extension["X-Vandril-Legacy-Patch-Headers"] = "true";
            // This request has no body, so the coding is announced in the eventual header instead,
            // and a range left by an earlier resumed round must not go along.
            head.entity.contentEncoding.clear();
            head.entity.contentRange = Ostrel::HTTP::ContentRange();
            head.entity.contentLength = 0;
            boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = requestBroker->request(head);
            // Without a redirect there is no place to send a body to. If checkResponse returns
            // instead of raising, the upload counts as done.
            if (request->response().status.status != 307) {
                checkResponse(request);
                return;
            }
            request->finish();
            // The announcements belong to the request for a URI. Left in place, they would go out
            // again with the body, whose PUT uses the same header map.
            extension.erase("X-Eventual-Content-Length");
            extension.erase("X-Eventual-Content-Encoding");
            extension.erase("X-Vandril-Legacy-Patch-Headers");
            resumeUri = Ostrel::URI::resolveReference(currentServiceUri(),
                                                      request->response().response.location);
            head.requestLine.uri = resumeUri;
            setEncoding(head, "x-ciphertext");
            offset = 0;
        }
        try {
            if (offset == kNone) {
                resumeUri = Ostrel::URI();
                resetRetryCounter();
                continue;
            }
            setEncoding(head, "x-ciphertext");
            if (offset > 0) {
                head.entity.contentRange = Ostrel::HTTP::ContentRange(offset, length - 1, length);
                OSTREL_LOG_TRACE(ClientSettings::clientLog())
                    << "firstDirtyBlock = " << -1 << " resumeBlock = " << offset;
            } else {
                // The request object outlives the round: a range from an earlier attempt would
                // otherwise accompany a body that starts at 0.
                head.entity.contentRange = Ostrel::HTTP::ContentRange();
            }
            head.entity.contentLength = length - offset;
            boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = hostBroker->request(
                head, false,
                [stream, offset, length](boost::shared_ptr<Ostrel::HTTP::ClientRequest> r) {
                    sendStreamRange(r, stream, offset, length, nullptr);
                });
            const int status = request->response().status.status;
            if (status == 404) {
                request->finish();
                resumeUri = Ostrel::URI();
                resetRetryCounter();
                continue;
            }
            checkResponse(request);
            resetRetryCounter();
            return;
        } catch (...) {
            if (!shouldRetry())
                throw;
        }
    }
}

void VandrilClient::sendStreamRange(boost::shared_ptr<Ostrel::HTTP::ClientRequest> request,
                                    Ostrel::Stream::ptr stream, std::uint64_t from,
                                    std::uint64_t to, ProgressNotify *progress)
{
    Ostrel::Stream::ptr body = request->requestStream();
    try {
        Ostrel::Stream::ptr out = body;
        if (progress) {
            progress->start(from);
            // The wrapper passes the bytes on to body and reports through its second callback; the
            // first stays empty. The threshold sets how many bytes lie between reports.
            out.reset(new Ostrel::ProgressStream(
                body, Ostrel::ProgressStream::ProgressCallback(),
                [progress](unsigned long long bytes) { progress->sendProgress(bytes); },
                ClientSettings::progressThreshold()->value()));
        }
        // An earlier attempt may have left the stream at another position, so it is set anew for
        // this run; the stream has to support seeking.
        stream->seek(static_cast<std::int64_t>(from), Ostrel::Stream::BEGIN);
        Ostrel::transferStream(*stream, *out, to - from);
        // Closing belongs inside the try, since an error there also means an incomplete body;
        // finished is reported after it has succeeded.
        out->close(Ostrel::Stream::BOTH);
    } catch (...) {
        // The flush has a handler of its own so that its failure cannot replace the original one.
        // Once that inner handler is left, the bare throw below means the outer exception again.
        try {
            body->flush();
        } catch (...) {
        }
        if (progress)
            progress->failed();
        throw;
    }
    if (progress)
        progress->finished();
}

bool VandrilClient::shouldRetry()
{
    // Judges the active exception, with three outcomes: true after the delay callback has agreed
    // to another try, false to let the caller rethrow, or the exception itself leaving from here
    // when it is of no known kind. Called outside a handler, the bare throw would end the program.
    unsigned long long counter;
    bool counted;
    try {
        throw;
    } catch (const Ostrel::HTTP::InvalidResponseException &e) {
        if (!e.request() || !isServerTrouble(e.request()->response().status.status) || !delay)
            return false;
        // Read the (short) error answer to its end so that the connection does not hold up other
        // requests while the back-off waits; its head stays readable for the catcher.
        try {
            e.request()->finish();
        } catch (...) {
        }
        counted = true;
    } catch (const boost::exception &e) {
        const bool transport = dynamic_cast<const Ostrel::SocketException *>(&e) ||
                               dynamic_cast<const Ostrel::UnexpectedEofException *>(&e) ||
                               dynamic_cast<const Ostrel::BrokenPipeException *>(&e);
        const bool prior = dynamic_cast<const Ostrel::HTTP::PriorRequestFailedException *>(&e) ||
                           dynamic_cast<const Ostrel::HTTP::PriorConnectionFailedException *>(&e);
        if (!transport && !prior)
            throw;
        const Ostrel::HTTP::ExceptionSource *source =
            boost::get_error_info<Ostrel::HTTP::tag_source>(e);
        // Failures without a source tag, or with a source other than the request, are not retried.
        if (!source || *source != Ostrel::HTTP::REQUEST)
            return false;
        // A failure passed on from an earlier request is retried without being counted. With the
        // counter at 2, a broken connection stores 3; a prior failure asks for retry 3 as well but
        // leaves 2 stored, so requests that fall together do not drive the back-off up together.
        counted = transport;
    }
    if (!delay)
        return false;
    if (counted)
        counter = __atomic_add_fetch(&retryCounter, 1ull, __ATOMIC_SEQ_CST);
    else
        counter = retryCount() + 1;
    OSTREL_LOG_DEBUG(ClientSettings::clientLog()) << "upload failed; asking for retry " << counter;
    // The callback gets the number of the try and has the last word.
    return delay(static_cast<size_t>(counter));
}

// --- Deletion, directories, resume points ----------------------------------------------------

void VandrilClient::_delete(const std::string &path, std::int64_t *versionId, bool directory,
                            const MetadataMap *metadata)
{
    // One request form serves files and directories, told apart by the query. sendBodiless raises
    // answers other than 200, a 404 for a path already gone included.
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::DELETE;
    head.requestLine.uri = uriWithSegments({"namedObjects", std::to_string(containerId), path});
    if (directory)
        setQuery(head.requestLine.uri, "type=directory");
    if (metadata)
        setMetadataHeader(head, *metadata);
    sendBodiless(*requestBroker, head, "Unable to delete file", versionId);
}

void VandrilClient::makeDir(const std::string &path, const MetadataMap &metadata,
                            std::int64_t *versionId)
{
    // Uses the method and address of a file upload; the query is what sets it apart from a PUT of
    // zero bytes to that path.
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::PUT;
    head.requestLine.uri = uriWithSegments({"namedObjects", std::to_string(containerId), path});
    setQuery(head.requestLine.uri, "type=directory");
    setMetadataHeader(head, metadata);
    sendBodiless(*requestBroker, head, "Failed to create directory", versionId);
}

std::uint64_t VandrilClient::status(Ostrel::URI &uri)
{
    // Asks by HEAD how much of an upload has arrived: the Content-Length of a 200 answer is taken
    // as the number of bytes held. The caller's uri is changed in place if the request was led to
    // another host.
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::HEAD;
    head.requestLine.uri = uri;
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request;
    try {
        request = requestBroker->request(head);
    } catch (...) {
        copyHost(uri, head.requestLine.uri);
        throw;
    }
    // After a followed permanent move the upload URI lives on the new host.
    copyHost(uri, head.requestLine.uri);
    const int status = request->response().status.status;
    if (status == 200) {
        const std::uint64_t held = request->response().entity.contentLength;
        request->finish();
        return held;
    }
    // A 500 is taken as a lost upload here and not as a reason to wait, unlike in shouldRetry. A
    // 503 is raised with its exchange, like the remaining statuses.
    if (status == 404 || status == 500) {
        request->finish();
        return kNone;
    }
    OSTREL_THROW_EXCEPTION(
        Ostrel::HTTP::InvalidResponseException("Unable to resume transfer", request));
}

std::uint64_t VandrilClient::findBaselineResumePoint(Ostrel::URI &uri, std::uint64_t size)
{
    // For a size of 10000, a stored 4096 gives 4096 and a stored 0 gives 0, while 10000 or 12000
    // give kNone. Callers rely on an offset below size when they compute the rest.
    const std::uint64_t stored = status(uri);
    OSTREL_LOG_TRACE(ClientSettings::clientLog())
        << "findBaselineResumePoint(" << stored << "," << size << ")";
    if (stored == kNone)
        return kNone;
    if (stored < size)
        return stored;
    // The upload URI holds as much as the local content or more: it belongs to other content (the
    // file changed since) or to an upload that never finished. No range of the local content can
    // continue it, so the upload starts over at a new upload URI.
    OSTREL_LOG_DEBUG(ClientSettings::clientLog())
        << "upload URI holds " << stored << " bytes of " << size << "; starting over";
    return kNone;
}

}  // namespace Kelvane
