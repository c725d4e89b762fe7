/*
 * Compares two strings byte by byte, folding only A to Z, so the locale plays no part and bytes
 * outside ASCII must match exactly.
 */
#include "platform/ascii.h"

#include <cstring>

namespace platform {

bool equalsNoCase(const std::string &a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace platform
