// The run-time bound name resolver and its emulation through the narrow resolver, for systems
// whose socket library lacks the UTF-16 one.
#include <cstdlib>
#include <cstring>
#include <string>

#include <netdb.h>

#include "ostrel/dynamiclibrary.h"
#include "platform/winsock.h"

namespace Ostrel {

namespace {
// A UTF-16 name as a malloc'd narrow string in the narrow resolver's encoding (UTF-8 here).
// Returns 0, ERROR_NOT_ENOUGH_MEMORY or WSANO_RECOVERY (not convertible).
int narrowCopy(const char16_t *wide, char **out)
{
    *out = nullptr;
    // A null name is a success that leaves *out null, since the narrow resolver takes a null host
    // or service to mean "not given". An empty string is a different request and gets a one-byte
    // copy.
    if (!wide)
        return 0;
    std::string narrow;
    if (!platform::utf16ToUtf8(wide, std::char_traits<char16_t>::length(wide), narrow))
        return static_cast<int>(platform::WSANO_RECOVERY);
    // The size counts the terminator, so "http" takes 5 bytes. Plain malloc lets a failure here
    // come back as an error code, and the caller releases the copy with free.
    char *copy = static_cast<char *>(std::malloc(narrow.size() + 1));
    if (!copy)
        return static_cast<int>(platform::ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(copy, narrow.c_str(), narrow.size() + 1);
    *out = copy;
    return 0;
}

// Undoes exactly the layout that emulatedGetAddrInfoW builds: a name and an address block per
// node, but one block for all the nodes. So list must be the head it returned; a pointer to a
// later node is not the start of an allocation. Nodes without a name or address hold null, which
// free ignores.
void emulatedFreeAddrInfoW(platform::ADDRINFOW *list)
{
    if (!list)
        return;
    for (platform::ADDRINFOW *entry = list; entry; entry = entry->ai_next) {
        std::free(entry->ai_canonname);
        std::free(entry->ai_addr);
    }
    std::free(list);
}

// Narrows both names, runs the system resolver, then copies its list into the wide form. The
// return value is 0 or a Windows error code. Once the arguments pass the check, *result is null
// unless the whole list was built.
int emulatedGetAddrInfoW(const char16_t *node, const char16_t *service,
                         const platform::ADDRINFOW *hints, platform::ADDRINFOW **result)
{
    // Hints may set only flags, family, socket type and protocol; the remaining fields must be
    // zero or null. The test comes before the first write to *result, so a null result is never
    // dereferenced.
    if (!result ||
        (hints && (hints->ai_addrlen || hints->ai_canonname || hints->ai_addr || hints->ai_next)))
        return static_cast<int>(platform::ERROR_INVALID_PARAMETER);
    *result = nullptr;

    char *narrowNode = nullptr;
    char *narrowService = nullptr;
    addrinfo *narrowResults = nullptr;
    int code = narrowCopy(node, &narrowNode);
    if (!code)
        code = narrowCopy(service, &narrowService);
    // A code left by either conversion skips both the lookup and the copy, and falls through to
    // the shared clean-up below.
    if (!code) {
        addrinfo narrowHints = {};
        if (hints) {
            narrowHints.ai_flags = hints->ai_flags;
            narrowHints.ai_family = hints->ai_family;
            narrowHints.ai_socktype = hints->ai_socktype;
            narrowHints.ai_protocol = hints->ai_protocol;
        }
        int rc = ::getaddrinfo(narrowNode, narrowService, hints ? &narrowHints : nullptr,
                               &narrowResults);
        code = static_cast<int>(platform::eaiToWin(rc));
        platform::SetLastError(static_cast<platform::DWORD>(code));
        // The output pointer is not to be relied on after a failed lookup, so it is cleared to
        // keep freeaddrinfo from being called on it.
        if (rc != 0)
            narrowResults = nullptr;
    }
    if (!code && narrowResults) {
        std::size_t count = 0;
        for (addrinfo *a = narrowResults; a; a = a->ai_next)
            ++count;
        // All nodes in one block, chained in order; addresses and names in blocks of their own.
        platform::ADDRINFOW *nodes =
            static_cast<platform::ADDRINFOW *>(std::calloc(count, sizeof(platform::ADDRINFOW)));
        if (!nodes) {
            code = static_cast<int>(platform::ERROR_NOT_ENOUGH_MEMORY);
        } else {
            std::size_t i = 0;
            for (addrinfo *a = narrowResults; a && !code; a = a->ai_next, ++i) {
                platform::ADDRINFOW &w = nodes[i];
                // The link is set before anything in this node can fail. With three results and a
                // failure in the second, the chain still runs 0, 1, 2 and ends at the zeroed third
                // node, so the clean-up walk reaches every node.
                w.ai_next = i + 1 < count ? &nodes[i + 1] : nullptr;
                w.ai_flags = a->ai_flags;
                w.ai_family = a->ai_family;
                w.ai_socktype = a->ai_socktype;
                w.ai_protocol = a->ai_protocol;
                w.ai_addrlen = a->ai_addrlen;
                // The address needs its own copy because the narrow list is released before
                // returning.
                if (a->ai_addr && a->ai_addrlen) {
                    w.ai_addr = static_cast<sockaddr *>(std::malloc(a->ai_addrlen));
                    if (!w.ai_addr) {
                        code = static_cast<int>(platform::ERROR_NOT_ENOUGH_MEMORY);
                        break;
                    }
                    std::memcpy(w.ai_addr, a->ai_addr, a->ai_addrlen);
                }
                // One canonical name that cannot be converted fails the whole call; no partial
                // list is handed out.
                if (a->ai_canonname) {
                    std::u16string wide;
                    if (!platform::utf8ToUtf16(a->ai_canonname, std::strlen(a->ai_canonname),
                                               wide)) {
                        code = static_cast<int>(platform::WSANO_RECOVERY);
                        break;
                    }
                    // The size is in bytes: a name of 11 units takes (11 + 1) * 2 = 24.
                    w.ai_canonname =
                        static_cast<char16_t *>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
                    if (!w.ai_canonname) {
                        code = static_cast<int>(platform::ERROR_NOT_ENOUGH_MEMORY);
                        break;
                    }
                    std::memcpy(w.ai_canonname, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
                }
            }
            if (code) {
                // The nodes filled so far are chained and the rest are zero, so this frees all.
                emulatedFreeAddrInfoW(nodes);
            } else {
                *result = nodes;
            }
        }
    }
    // Success and failure both end here. The narrow copies may be null, which free accepts;
    // freeaddrinfo gets no such promise, hence its guard.
    std::free(narrowNode);
    std::free(narrowService);
    if (narrowResults)
        ::freeaddrinfo(narrowResults);
    return code;
}
}  // namespace

DynamicFunction<int(const char16_t *, const char16_t *, const platform::ADDRINFOW *,
                    platform::ADDRINFOW **)>
    pGetAddrInfoW(u"ws2_32.dll", "GetAddrInfoW", &emulatedGetAddrInfoW);
DynamicFunction<void(platform::ADDRINFOW *)> pFreeAddrInfoW(u"ws2_32.dll", "FreeAddrInfoW",
                                                            &emulatedFreeAddrInfoW);

}  // namespace Ostrel
