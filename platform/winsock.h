#pragma once
// The socket services of the platform layer in the form the framework's socket code calls them:
// results and errors are Windows codes (winerror.h), names are UTF-16.
#include <cstddef>
#include <string>

#include <sys/socket.h>

#include "platform/winerror.h"

namespace platform {

// One resolver result. The address structures inside are the native ones (native family numbers).
struct ADDRINFOW
{
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    char16_t *ai_canonname;
    sockaddr *ai_addr;
    ADDRINFOW *ai_next;
};

// Resolves node and/or service (either may be null, not both) with the system resolver. Only the
// flags, family, socket type and protocol of hints are used. Returns 0 and a list in *result that
// FreeAddrInfoW releases, or a Windows code (11001 host not found, 11002 try again, 11003 no
// recovery or a name that is not valid UTF-16, 10047 family not supported, 10109 unknown service,
// 87 null result pointer) with *result null. The code is also left as the last error.
int GetAddrInfoW(const char16_t *node, const char16_t *service, const ADDRINFOW *hints,
                 ADDRINFOW **result);
// Releases a list made by GetAddrInfoW; null does nothing.
void FreeAddrInfoW(ADDRINFOW *list);

// UTF-16 to UTF-8 and back for the platform layer's own use. False on an unpaired surrogate (or,
// the other way, on bytes that are not UTF-8); out is then unspecified.
bool utf16ToUtf8(const char16_t *in, std::size_t length, std::string &out);
bool utf8ToUtf16(const char *in, std::size_t length, std::u16string &out);

}  // namespace platform
