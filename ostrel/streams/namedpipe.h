#pragma once
// The server end of a named pipe: one client at a time is accepted, served and disconnected. Only
// clients that run as the same user are accepted (the pipe is the user's own).
#include <string>

#include "ostrel/streams/handle.h"

namespace Ostrel {

class NamedPipeStream : public HandleStream
{
public:
    typedef boost::shared_ptr<NamedPipeStream> ptr;

    // The pipe's direction; pipes are always made two-way.
    enum Flags { READ = 1, WRITE = 2, READWRITE = 3 };

    NamedPipeStream();
    // name: "\\.\pipe\" and a plain name. pipeMode 6 is message type with message reads.
    void init(const std::u16string &name, Flags flags = READWRITE, unsigned long pipeMode = 6,
              IOManager *ioManager = nullptr, Scheduler *scheduler = nullptr);

    bool canRead() override { return m_canRead; }
    bool canWrite() override { return m_canWrite; }
    bool canSeek() override { return false; }
    bool canTell() override { return false; }
    bool hasSize() override { return false; }
    bool canTruncate() override { return false; }

    // Disconnects the client, then closes the pipe.
    void close(CloseType type = BOTH) override;
    using HandleStream::read;
    // One message per call; a message longer than length raises ERROR_MORE_DATA (234) and is
    // dropped.
    size_t read(void *buffer, size_t length) override;

    // Waits for a client (of this user). After cancelAccept every call raises
    // OperationAbortedException.
    void accept();
    void cancelAccept() { cancelRead(); }

private:
    bool m_canRead;
    bool m_canWrite;
    bool m_messages;
};

}  // namespace Ostrel
