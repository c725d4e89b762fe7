#include "sync/db/fs_less.h"

#include <algorithm>
#include <cwctype>

#include "ostrel/string.h"

namespace Sync {

namespace {

bool isAscii(const std::string &text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

unsigned char lowerAscii(char c)
{
    return (unsigned char)(char)std::towlower((unsigned char)c);
}

}  // namespace

std::string lowerPath(const std::string &path)
{
    if (isAscii(path)) {
        std::string result(path);
        for (char &c : result)
            c = (char)lowerAscii(c);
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
    // The maps and sets of paths compare on every look-up, many times over: two ASCII paths (the
    // usual case) are compared character by character as lowerPath would lower them, without
    // making the lowered copies.
    if (isAscii(a) && isAscii(b)) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            // Equal bytes lower alike: the locale's look-up only where they differ, which in a
            // map of one folder's paths is after a long shared beginning.
            if (a[i] == b[i])
                continue;
            const unsigned char la = lowerAscii(a[i]), lb = lowerAscii(b[i]);
            if (la != lb)
                return la < lb;
        }
        if (a.size() != b.size())
            return a.size() < b.size();
        return a < b;
    }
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
