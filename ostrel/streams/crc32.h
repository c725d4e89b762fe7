#pragma once
// CRC-32 (ISO-HDLC: the checksum of zip, gzip and PNG) of every byte read or written, written
// most significant byte first.
#include "ostrel/streams/hash.h"

namespace Ostrel {

class CRC32Stream : public HashStream
{
public:
    typedef boost::shared_ptr<CRC32Stream> ptr;

    CRC32Stream(Stream::ptr parent, bool own = true);

    void writeDigest(void *output, size_t length) override;
    size_t digestSize() override { return 4; }
    Buffer digestState() override { return Buffer(); }
    void resetDigest() override { m_crc = 0xFFFFFFFFu; }
    void updateDigest(const void *data, size_t length) override;

private:
    unsigned int m_crc;
    const unsigned int *m_table;
};

}  // namespace Ostrel
