#pragma once
// A stream over a file-like handle (disk file, pipe, socket, terminal). Given an I/O manager its
// reads and writes are overlapped: the calling fiber waits for the completion and the stream keeps
// its own file position. Without one every call blocks the calling thread; a scheduler, when
// given, is where those blocking calls run.
#include <atomic>

#include "ostrel/iomanager_iocp.h"
#include "ostrel/streams/stream.h"
#include "platform/handle.h"

namespace Ostrel {

class HandleStream : public Stream
{
public:
    typedef boost::shared_ptr<HandleStream> ptr;

    // Takes over the handle (closed with the stream when ownsHandle).
    HandleStream(platform::HANDLE handle, IOManager *ioManager = nullptr,
                 Scheduler *scheduler = nullptr, bool ownsHandle = true);
    ~HandleStream() override;

    bool canRead() override { return true; }
    bool canWrite() override { return true; }
    bool canSeek() override;
    bool canTell() override { return canSeek(); }
    bool hasSize() override { return canSeek(); }
    bool canTruncate() override { return canSeek(); }

    void close(CloseType type = BOTH) override;
    using Stream::read;
    size_t read(void *buffer, size_t length) override;
    void cancelRead() override;
    using Stream::write;
    size_t write(const void *buffer, size_t length) override;
    void cancelWrite() override;
    std::int64_t seek(std::int64_t offset, Anchor anchor = BEGIN) override;
    std::int64_t size() override;
    void truncate(std::int64_t size) override;
    void flush(bool flushParent = true) override;

    platform::HANDLE handle() const { return m_hFile; }

    // Copies up to length bytes from this stream's position to dst's position inside the kernel
    // and moves both positions on. Returns the bytes copied (0 at the end of this file), or -1,
    // having done nothing, when the two cannot be copied that way: not both files that can seek,
    // a cancelled direction, blocking calls that hop to a scheduler, or a copy the kernel refuses
    // (the caller then copies through memory, which reports any real error).
    long long copyFileRange(HandleStream &dst, size_t length);

protected:
    HandleStream();
    void init(platform::HANDLE handle, IOManager *ioManager = nullptr,
              Scheduler *scheduler = nullptr, bool ownsHandle = true);
    // Closes an owned handle; failures are raised only when `raise`.
    void closeHandle(bool raise);

    // The pointer forms of read and write.
    size_t transfer(bool reading, void *buffer, size_t length);
    // Marks one direction cancelled for good and cancels its pending call.
    void cancelDirection(std::atomic<bool> &cancelled, AsyncEvent &event);
    // After an overlapped call on the record was issued and did not fail at once: waits for its
    // completion unless it finished at once without a packet. Afterwards the record holds the
    // outcome.
    void awaitCompletion(AsyncEvent &event, const std::atomic<bool> &cancelled, bool succeeded);

    IOManager *m_ioManager;
    bool m_skipCompletionPortOnSuccess;
    Scheduler *m_scheduler;
    AsyncEvent m_readEvent;
    AsyncEvent m_writeEvent;
    std::int64_t m_pos;
    platform::HANDLE m_hFile;
    bool m_own;
    // Set by another fiber or thread; never cleared.
    std::atomic<bool> m_cancelRead;
    std::atomic<bool> m_cancelWrite;
    unsigned long long m_maxOpSize;
};

}  // namespace Ostrel
