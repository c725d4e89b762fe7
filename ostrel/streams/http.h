#pragma once
// One HTTP resource as a seekable, sized, readable and writable stream. Reading becomes a GET
// (ranged from the current position), the size a HEAD, writing one PUT fed by the successive
// writes, truncation a PUT with an empty body. Bytes of two versions of the entity are never
// spliced into one read sequence: the entity tag is recorded and checked on every GET.
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ostrel/future.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/http.h"
#include "ostrel/streams/filter.h"

namespace Ostrel {

namespace HTTP {
class ClientRequest;
}

class HTTPStream : public FilterStream
{
public:
    typedef boost::shared_ptr<HTTPStream> ptr;

    // Copies the template; sends nothing. delay(retryNumber) says whether a failed body read is
    // tried again (empty: never).
    HTTPStream(const HTTP::Request &requestTemplate, HTTP::RequestBroker::ptr broker,
               boost::function<bool(size_t)> delay = boost::function<bool(size_t)>());
    ~HTTPStream() override;

    bool canHalfClose() override;
    bool canRead() override { return true; }
    bool canWrite() override { return true; }
    bool canSeek() override { return true; }
    bool canTell() override { return true; }
    bool hasSize() override;
    bool canTruncate() override { return true; }
    bool canFind() override;
    bool canUnread() override;

    void close(CloseType type = BOTH) override;
    using FilterStream::read;
    size_t read(Buffer &buffer, size_t length) override;
    void cancelRead() override;
    using FilterStream::write;
    size_t write(const Buffer &buffer, size_t length) override;
    void cancelWrite() override;
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    void flush(bool flushParent = true) override;
    std::int64_t find(const std::string &delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;
    std::int64_t find(char delimiter, size_t sanitySize = ~(size_t)0,
                      bool throwIfNotFound = true) override;
    void putBack(const Buffer &buffer, size_t length) override;
    boost::signals2::connection
    connectRemoteClose(const boost::signals2::slot<void()> &slot) override;

    // Makes sure a GET for the current position is under way; n is the length about to be read
    // (all ones: to the end).
    void start(unsigned long long n);
    // The last response head accepted; a HEAD is sent when there is none yet.
    const HTTP::Response &response();
    // Sends a HEAD unless the size is known.
    void stat();
    // The body callback of the PUT.
    void doWrite(boost::shared_ptr<HTTP::ClientRequest> request);

    // Total size announced for writing (all ones: none).
    unsigned long long expectedSize;
    // Least length of a ranged GET, and of a ranged PUT (all ones: none).
    unsigned long long readHint;
    unsigned long long writeHint;
    // Retry counter shared with the owner; null: every read counts on its own.
    unsigned long long *retryCounter;

private:
    void prepare(const std::string &method);
    void runWriteRequest();
    void dropBody(bool abort);
    void record(const HTTP::Response &response);
    [[noreturn]] void invalidResponse(boost::shared_ptr<HTTP::ClientRequest> request);
    void checkPart(boost::shared_ptr<HTTP::ClientRequest> request, long long knownSize,
                   unsigned long long askedLast);

    HTTP::Request requestTemplate;
    HTTP::Response m_response;
    bool responseKnown;
    HTTP::RequestBroker::ptr m_broker;
    HTTP::ETag m_etag;
    unsigned long long m_pos;
    long long m_size;
    unsigned long long readRemaining;
    unsigned long long writeRemaining;
    boost::function<bool(size_t)> m_delay;
    bool writeInProgress;
    bool abortWrite;
    Future<Void> bodyReady;
    Future<Void> bodyFinished;
    boost::shared_ptr<HTTP::ClientRequest> writeRequest;
    boost::shared_ptr<HTTP::ClientRequest> readRequest;
    boost::exception_ptr writeException;
};

}  // namespace Ostrel
