#pragma once
// A file stream on a new, uniquely named file (mode 0600) in the temporary folder ("ostrel.tempdir",
// else the user's own temporary folder), used with blocking I/O.
#include "ostrel/streams/file.h"

namespace Ostrel {

class TempStream : public FileStream
{
public:
    typedef boost::shared_ptr<TempStream> ptr;

    // prefix: the file name starts with its first three characters. A prefix starting with "/"
    // names its own folder; a "/" inside it puts the part before the last "/" under the folder.
    // With deleteOnClose false the file stays after the stream is closed (see path()).
    TempStream(const std::string &prefix = "", bool deleteOnClose = true,
               IOManager *ioManager = nullptr, Scheduler *scheduler = nullptr);
};

}  // namespace Ostrel
