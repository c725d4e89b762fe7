#include "storage_client_util.h"

#include <openssl/sha.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "container_util.h"
#include "ostrel/buffer.h"
#include "ostrel/http/client.h"
#include "ostrel/streams/memory.h"
#include "ostrel/string.h"

namespace kelvanetest {

void onFiber(Ostrel::IOManager &ioManager, std::function<void()> f, int timeoutMs)
{
    if (!vandriltest::runOn(ioManager, f, timeoutMs))
        throw std::runtime_error("test body did not end in time");
}

Kelvane::VandrilClient::DelayCallback Retries::callback()
{
    // The callback captures copies, not this. Callbacks from one Retries share the counters, but
    // each keeps the limit as it stood when it was made.
    auto asked = this->asked;
    auto lastNumber = this->lastNumber;
    size_t allowed = this->allowed;
    return [asked, lastNumber, allowed](size_t number) {
        // The limit goes by this count, not by the number passed in. With allowed = 2 the third
        // question gets n = 3 and is refused, yet asked still reads 3.
        size_t n = ++*asked;
        *lastNumber = number;
        if (n > allowed)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    };
}

std::string ClientFixture::describe(const std::string &path, std::uint64_t container) const
{
    return standIn
        .control("GET", "object?container=" + std::to_string(container) +
                            "&path=" + Ostrel::escapeComponent(path))
        .second;
}

std::string ClientFixture::takeRequests() const
{
    // Read before deleting, as the second call empties the record.
    std::string all = standIn.control("GET", "requests").second;
    standIn.control("DELETE", "requests");
    return all;
}

std::string jsonValue(const std::string &json, const std::string &name, size_t from)
{
    // A plain text search, so the name must be followed by a colon and exactly one space. In
    // {"size": 12, "id": 7} the value of size starts at 9 and the comma at 11 ends it, giving 12.
    std::string key = "\"" + name + "\": ";
    size_t at = json.find(key, from);
    if (at == std::string::npos)
        return std::string();
    at += key.size();
    if (at < json.size() && json[at] == '"') {
        size_t end = json.find('"', at + 1);
        return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
    }
    size_t end = json.find_first_of(",}]", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

namespace {

// common must not exceed the size of either text; those leading bytes are referenced at offset 0
// of the base.
std::string writeContainer(const std::string &base, const std::string &content, size_t common)
{
    Ostrel::Stream::ptr out(new Ostrel::MemoryStream());
    Kelvane::Pallox::DiskPatchWriter writer(out, Kelvane::Pallox::DiskPatchWriter::Options());
    if (common > 0)
        writer.reference(0, 0, common);
    const size_t piece = 1 << 20;
    for (size_t at = common; at < content.size(); at += piece)
        writer.literal(at, content.data() + at, std::min(piece, content.size() - at));
    // The size covers the referenced prefix too, and the output is complete only after this call.
    writer.finish(content.size());
    (void)base;
    return contents(out);
}

}  // namespace

std::string baselineContainer(const std::string &content)
{
    return writeContainer(std::string(), content, 0);
}

std::string patchContainer(const std::string &base, const std::string &content)
{
    size_t common = 0;
    // Only the leading match counts: "abcd" against "abXd" gives 2, and the final d is written as
    // a literal.
    while (common < base.size() && common < content.size() && base[common] == content[common])
        ++common;
    return writeContainer(base, content, common);
}

std::string sha1Hex(const std::string &bytes)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    return Ostrel::hexstringFromData(digest, sizeof digest);
}

Ostrel::Stream::ptr streamOf(const std::string &bytes)
{
    return memoryOf(bytes);
}

std::string readAll(Ostrel::Stream &stream)
{
    std::string out;
    Ostrel::Buffer buffer;
    // The bound ends the loop even on a stream that never reports its end.
    for (int i = 0; i < 1000000; ++i) {
        buffer.clear();
        size_t n = stream.read(buffer, 1 << 20);
        if (n == 0)
            break;
        out += buffer.asString();
    }
    return out;
}

struct AllLogs::Sink
{
    std::mutex mutex;
    std::vector<std::string> lines;
};

namespace {

struct CollectingSink : Ostrel::LogSink
{
    explicit CollectingSink(std::shared_ptr<void> state) : state(state) {}
    void log(const std::string &logger, boost::posix_time::ptime, unsigned long long, unsigned long,
             void *, Ostrel::LogLevel, const std::string &str, const char *, int) override
    {
        collect(logger + ": " + str);
    }
    // Must be set before the sink is registered, since calling an empty std::function throws.
    std::function<void(const std::string &)> collect;
    std::shared_ptr<void> state;
};

}  // namespace

AllLogs::AllLogs() : m_sinkState(new Sink)
{
    std::shared_ptr<Sink> state = m_sinkState;
    CollectingSink *sink = new CollectingSink(state);
    sink->collect = [state](const std::string &line) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->lines.push_back(line);
    };
    m_sink.reset(sink);
    // Make sure the loggers of the client's road exist before they are turned up.
    for (const char *name : {"kelvane:vandrilclient", "kelvane:vandrilclient:legacypatchheaders",
                             "ostrel:http:client", "ostrel:http:connectioncache"})
        Ostrel::Log::lookup(name);
    // Levels are saved before they are raised; loggers created after this visit are not covered.
    Ostrel::Log::visit([this](Ostrel::Logger::ptr logger) {
        m_saved.push_back(std::make_pair(logger, logger->level()));
        logger->setLevel(Ostrel::TRACE);
    });
    Ostrel::Log::root()->addSink(m_sink);
}

AllLogs::~AllLogs()
{
    // Overlapping captures must end in reverse order, or the older one's saved levels are
    // overwritten with TRACE.
    Ostrel::Log::root()->removeSink(m_sink);
    for (auto &saved : m_saved)
        saved.first->setLevel(saved.second);
}

std::vector<std::string> AllLogs::lines() const
{
    // Returns a copy made under the lock, as other threads may still be logging.
    std::lock_guard<std::mutex> lock(m_sinkState->mutex);
    return m_sinkState->lines;
}

void ProgressLog::setResumeUri(const Ostrel::URI &uri)
{
    lastUri = uri;
    add("setResumeUri");
}

void ProgressLog::responseReceived(const Ostrel::HTTP::Response &response)
{
    add("responseReceived " + std::to_string(response.status.status));
}

}  // namespace kelvanetest
