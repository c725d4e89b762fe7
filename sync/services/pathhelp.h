#pragma once
// Pure text functions on paths. Local paths are POSIX paths whose separator is "/"; the service
// form is relative to a synchronised root and begins with "/". The "Backslash" names act on the
// local separator, the "Slash" names on the service separator; here both are "/".
#include <set>
#include <string>

namespace Sync {
namespace PathHelp {

const char kLocalSeparator = '/';

std::string relativePath(const std::string &path, const std::string &base);
std::string localPath(const std::string &relative, const std::string &base);

std::string withTrailingBackslash(const std::string &path);
std::string withTrailingSlash(const std::string &path);
std::string withoutTrailingBackslash(const std::string &path);
std::string withoutTrailingSlash(const std::string &path);
std::string parentPath(const std::string &path);
std::string parentPathSlash(const std::string &path);
std::string fileName(const std::string &path);
std::string fileNameSlash(const std::string &path);

// first, then every further zero-terminated text up to a null pointer, joined by the local
// separator.
std::string join(const std::string &first, ...);

bool isUnderAny(const std::string &path, const std::set<std::string> &paths);

}  // namespace PathHelp

// Equal texts, a "\" and a "/" counting as the same character; each is read to its first NUL.
bool pathsEqual(const std::u16string &a, const std::u16string &b);
bool pathsEqual(const std::u16string &a, const char16_t *b);

}  // namespace Sync
