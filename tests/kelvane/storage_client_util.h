#pragma once
// What the storage client's stand-in tests share: the stand-in, a client on a real broker chain
// over loopback, test bodies run on fibers, a retry-delay callback that counts and is bounded,
// patch containers written by the disk writer, and a capture of every log line.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvane/vandrilclient.h"
#include "ostrel/http/broker.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/streams/stream.h"
#include "peers/standin.h"
#include "vandril_util.h"

namespace kelvanetest {

// Runs f on a fiber of ioManager and waits for it (at most timeoutMs); what f raised is raised
// here. Not ending in time is a failure too.
void onFiber(Ostrel::IOManager &ioManager, std::function<void()> f, int timeoutMs = 240000);

// Says yes to the first `allowed` retries (each after a short pause) and counts every question.
struct Retries
{
    explicit Retries(size_t allowed = 20) : allowed(allowed) {}
    Kelvane::VandrilClient::DelayCallback callback();
    size_t allowed;
    std::shared_ptr<std::atomic<size_t>> asked = std::make_shared<std::atomic<size_t>>(0);
    std::shared_ptr<std::atomic<size_t>> lastNumber = std::make_shared<std::atomic<size_t>>(0);
};

// The stand-in and a client setup over it (vandril_util.h): a connection-cached broker chain that
// follows no redirects itself (the client does).
class ClientFixture
{
public:
    explicit ClientFixture(const kivotest::StandIn::Options &options = kivotest::StandIn::Options())
        : standIn(options), ioManager(setup.ioManager), chain(setup.broker)
    {}

    // A new client of the container on the stand-in's main listener (or the given URI).
    Kelvane::VandrilClient::ptr
    newClient(Kelvane::VandrilClient::DelayCallback delay = Kelvane::VandrilClient::DelayCallback(),
              const std::string &uri = std::string(), std::uint64_t container = 1)
    {
        return setup.client(uri.empty() ? standIn.uri() : uri, container, delay);
    }

    void run(std::function<void()> f, int timeoutMs = 240000) { onFiber(ioManager, f, timeoutMs); }

    // The stored versions of an object as the stand-in describes them (JSON text).
    std::string describe(const std::string &path, std::uint64_t container = 1) const;
    // Every protocol request the stand-in received, as JSON text; clears the record.
    std::string takeRequests() const;

    kivotest::StandIn standIn;
    vandriltest::ClientSetup setup;
    Ostrel::IOManager &ioManager;
    Ostrel::HTTP::RequestBroker::ptr &chain;
};

// The first string (or number, as text) value of "name" in a JSON text from position from on;
// empty when there is none.
std::string jsonValue(const std::string &json, const std::string &name, size_t from = 0);
// How many times needle occurs in text.
size_t countOf(const std::string &text, const std::string &needle);

// The disk-form container of content as one baseline (no compression, the shared-key cipher).
std::string baselineContainer(const std::string &content);
// The disk-form container that turns base into content: the common prefix by reference, the rest
// as literal bytes.
std::string patchContainer(const std::string &base, const std::string &content);

// Hex SHA-1 of bytes.
std::string sha1Hex(const std::string &bytes);

// A seekable stream over a copy of bytes.
Ostrel::Stream::ptr streamOf(const std::string &bytes);
// Reads a stream to its end.
std::string readAll(Ostrel::Stream &stream);

// Every line any logger writes while it lives, with all loggers turned up to TRACE.
class AllLogs
{
public:
    AllLogs();
    ~AllLogs();
    std::vector<std::string> lines() const;

private:
    struct Sink;
    std::shared_ptr<Sink> m_sinkState;
    Ostrel::LogSink::ptr m_sink;
    std::vector<std::pair<Ostrel::Logger::ptr, Ostrel::LogLevel>> m_saved;
};

// Records every call of an upload's progress object.
class ProgressLog : public Kelvane::VandrilClient::ProgressNotify
{
public:
    void begin(std::uint64_t length) override { add("begin " + std::to_string(length)); }
    void setResumeUri(const Ostrel::URI &uri) override;
    void start(std::uint64_t offset) override { add("start " + std::to_string(offset)); }
    void sendProgress(std::uint64_t bytes) override
    {
        sent += bytes;
        ++reports;
    }
    void failed() override { add("failed"); }
    void finished() override { add("finished"); }
    void responseReceived(const Ostrel::HTTP::Response &response) override;

    std::vector<std::string> calls;
    std::uint64_t sent = 0;
    size_t reports = 0;
    Ostrel::URI lastUri;

private:
    void add(const std::string &call) { calls.push_back(call); }
};

}  // namespace kelvanetest
