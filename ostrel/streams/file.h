#pragma once
// A handle stream on a file opened by path.
#include <string>

#include "ostrel/streams/handle.h"

namespace Ostrel {

class FileStream : public HandleStream
{
public:
    typedef boost::shared_ptr<FileStream> ptr;

    enum AccessFlags { READ = 1, WRITE = 2, READWRITE = 3, APPEND = 6 };
    // The low bits are the creation disposition; DELETE_ON_CLOSE may be or'ed in.
    enum CreateFlags : unsigned int {
        CREATE_NEW = 1,
        CREATE_ALWAYS = 2,
        OPEN_EXISTING = 3,
        OPEN_ALWAYS = 4,
        TRUNCATE_EXISTING = 5,
        DELETE_ON_CLOSE = 0x80000000u,
    };

    FileStream(const std::string &path, AccessFlags access = READ,
               CreateFlags create = OPEN_EXISTING, IOManager *ioManager = nullptr,
               Scheduler *scheduler = nullptr);
    ~FileStream() override;

    bool canRead() override { return m_canRead; }
    bool canWrite() override { return m_canWrite; }
    // An appending stream cannot seek, even on a disk file.
    bool canSeek() override { return m_seekAllowed && HandleStream::canSeek(); }
    bool canTell() override { return canSeek(); }
    bool hasSize() override { return canSeek(); }
    bool canTruncate() override { return canSeek(); }

    std::string path() const { return m_path; }

protected:
    FileStream();
    void init(const std::string &path, AccessFlags access, CreateFlags create, IOManager *ioManager,
              Scheduler *scheduler);
    void init(const std::u16string &path, AccessFlags access, CreateFlags create,
              IOManager *ioManager, Scheduler *scheduler);
    // Takes a handle already opened on path with access (blocking I/O).
    void initOpened(platform::HANDLE handle, const std::string &path, AccessFlags access);

private:
    void init(const std::string &utf8, const std::u16string &wide, AccessFlags access,
              CreateFlags create, IOManager *ioManager, Scheduler *scheduler);
    void setAccess(const std::string &utf8, AccessFlags access);

    bool m_canRead;
    bool m_canWrite;
    bool m_seekAllowed;
    std::string m_path;
};

inline FileStream::CreateFlags operator|(FileStream::CreateFlags a, FileStream::CreateFlags b)
{
    return FileStream::CreateFlags((unsigned int)a | (unsigned int)b);
}

}  // namespace Ostrel
