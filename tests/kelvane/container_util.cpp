#include <zlib.h>

#include <random>
#include <string>

namespace kelvanetest {

// CRC-32 of zlib, most significant byte first, computed apart from the framework's stream.
std::string crcOf(const std::string &bytes)
{
    unsigned long crc =
        crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), (uInt)bytes.size());
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((crc >> shift) & 0xFF));
    return out;
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

}  // namespace kelvanetest
