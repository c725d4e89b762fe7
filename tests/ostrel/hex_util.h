#pragma once
// Lower-case hex of bytes: how tests hand bytes to their python3 peers and compare what the peers
// record. Header only, shared by the framework's test folders.
#include <string>

namespace ostreltest {

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace ostreltest
