#include "sync/db/fs_less.h"

#include <cwctype>

#include "ostrel/string.h"

namespace Sync {

std::string lowerPath(const std::string &path)
{
    bool ascii = true;
    for (unsigned char c : path) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string result(path);
        for (char &c : result)
            c = (char)std::towlower((unsigned char)c);
        return result;
    }
    std::u16string wide = Ostrel::toUtf16(path);
    for (char16_t &c : wide) {
        if (c < 0xD800 || c > 0xDFFF)
            c = (char16_t)std::towlower(c);
    }
    return Ostrel::toUtf8(wide);
}

bool fs_less::operator()(const std::string &a, const std::string &b) const
{
    std::string la = lowerPath(a), lb = lowerPath(b);
    if (la != lb)
        return la < lb;
    return a < b;
}

bool fs_less::operator()(const std::pair<std::string, std::uint64_t> &a,
                         const std::pair<std::string, std::uint64_t> &b) const
{
    if ((*this)(a.first, b.first))
        return true;
    if ((*this)(b.first, a.first))
        return false;
    return a.second < b.second;
}

}  // namespace Sync
