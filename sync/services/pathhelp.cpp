/*
 * Works on the characters of paths alone, without touching the file system or resolving . and ..
 * parts. Each exported Backslash or Slash function passes its separator to a shared helper.
 * relativePath and localPath undo each other for the same base, while pathsEqual compares UTF-16
 * text independently of the rest.
 */
#include "sync/services/pathhelp.h"

#include <cstdarg>
#include <stdexcept>

#include "ostrel/exception.h"

namespace Sync {
namespace PathHelp {

namespace {

// A base has no trailing separator, so what follows it in a path begins with one; the root / alone
// is refused.
void checkBase(const std::string &base)
{
    if (base.empty() || base[base.size() - 1] == kLocalSeparator)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Invalid base path"));
}

std::string withTrailing(const std::string &path, char sep)
{
    if (path.empty() || path[path.size() - 1] == sep)
        return path;
    return path + sep;
}

// Removes one separator at most: a// gives a/, and / gives an empty text.
std::string withoutTrailing(const std::string &path, char sep)
{
    if (!path.empty() && path[path.size() - 1] == sep)
        return path.substr(0, path.size() - 1);
    return path;
}

// /a/b gives /a, /a gives /, and a text without a separator gives an empty one.
std::string parent(const std::string &path, char sep)
{
    std::string::size_type pos = path.rfind(sep);
    if (pos == std::string::npos)
        return std::string();
    if (pos == 0)
        return std::string(1, sep);
    return path.substr(0, pos);
}

// A text without a separator gives an empty name, not the text itself.
std::string name(const std::string &path, char sep)
{
    std::string::size_type pos = path.rfind(sep);
    if (pos == std::string::npos)
        return std::string();
    return path.substr(pos + 1);
}

}  // namespace

std::string relativePath(const std::string &path, const std::string &base)
{
    checkBase(base);
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Cannot calculate relative path"));
    // The local separator is already the service one: nothing to replace.
    std::string rest = path.substr(base.size());
    // Stops a mere text prefix: base /sync against /sync2/x leaves 2/x, which is refused. A path
    // equal to the base gives an empty text.
    if (!rest.empty() && rest[0] != '/')
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Unexpected relative path"));
    return rest;
}

std::string localPath(const std::string &relative, const std::string &base)
{
    checkBase(base);
    if (!relative.empty() && relative[0] != '/')
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Invalid relative path"));
    return base + relative;
}

std::string withTrailingBackslash(const std::string &path)
{
    return withTrailing(path, kLocalSeparator);
}
std::string withTrailingSlash(const std::string &path)
{
    return withTrailing(path, '/');
}
std::string withoutTrailingBackslash(const std::string &path)
{
    return withoutTrailing(path, kLocalSeparator);
}
std::string withoutTrailingSlash(const std::string &path)
{
    return withoutTrailing(path, '/');
}
std::string parentPath(const std::string &path)
{
    return parent(path, kLocalSeparator);
}
std::string parentPathSlash(const std::string &path)
{
    return parent(path, '/');
}
std::string fileName(const std::string &path)
{
    return name(path, kLocalSeparator);
}
std::string fileNameSlash(const std::string &path)
{
    return name(path, '/');
}

std::string join(const std::string &first, ...)
{
    std::string result = first;
    va_list args;
    va_start(args, first);
    for (const char *part = va_arg(args, const char *); part; part = va_arg(args, const char *)) {
        // An empty result gets no separator, and a part that begins with one is not trimmed: /a
        // and /b give /a//b.
        result = withTrailingBackslash(result);
        result += part;
    }
    va_end(args);
    return result;
}

bool isUnderAny(const std::string &path, const std::set<std::string> &paths)
{
    if (path.empty())
        return false;
    for (const std::string &entry : paths) {
        if (path.compare(0, entry.size(), entry) != 0 || path.size() < entry.size())
            continue;
        // The match must end at a separator or at the end of the path: /a covers /a and /a/b but
        // not /ab. Entries therefore have to come without a trailing separator.
        if (path.size() == entry.size() || path[entry.size()] == kLocalSeparator)
            return true;
    }
    return false;
}

}  // namespace PathHelp

namespace {
bool sameChar(char16_t a, char16_t b)
{
    if (a == b)
        return true;
    return (a == u'\\' && b == u'/') || (a == u'/' && b == u'\\');
}

// Both texts must end together, and letter case counts.
bool equalTexts(const char16_t *a, const char16_t *b)
{
    for (;; ++a, ++b) {
        if (*a == 0 || *b == 0)
            return *a == 0 && *b == 0;
        if (!sameChar(*a, *b))
            return false;
    }
}
}  // namespace

bool pathsEqual(const std::u16string &a, const std::u16string &b)
{
    return equalTexts(a.c_str(), b.c_str());
}

bool pathsEqual(const std::u16string &a, const char16_t *b)
{
    // A null pointer compares as an empty text.
    return equalTexts(a.c_str(), b ? b : u"");
}

}  // namespace Sync
