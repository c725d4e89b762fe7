#include "platform/winsock.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <netdb.h>

namespace platform {

namespace {
// One result with its address and canonical name in a single allocation.
ADDRINFOW *copyEntry(const addrinfo *ai, int &error)
{
    std::u16string canon;
    if (ai->ai_canonname && !utf8ToUtf16(ai->ai_canonname, std::strlen(ai->ai_canonname), canon)) {
        error = static_cast<int>(WSANO_RECOVERY);
        return nullptr;
    }
    const std::size_t addrOffset = (sizeof(ADDRINFOW) + alignof(sockaddr_storage) - 1) /
                                   alignof(sockaddr_storage) * alignof(sockaddr_storage);
    const std::size_t nameOffset = addrOffset + ai->ai_addrlen;
    const std::size_t nameBytes = ai->ai_canonname ? (canon.size() + 1) * sizeof(char16_t) : 0;
    char *block = static_cast<char *>(std::calloc(1, nameOffset + nameBytes + alignof(char16_t)));
    if (!block) {
        error = static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ADDRINFOW *entry = reinterpret_cast<ADDRINFOW *>(block);
    entry->ai_flags = ai->ai_flags;
    entry->ai_family = ai->ai_family;
    entry->ai_socktype = ai->ai_socktype;
    entry->ai_protocol = ai->ai_protocol;
    entry->ai_addrlen = ai->ai_addrlen;
    if (ai->ai_addr && ai->ai_addrlen) {
        entry->ai_addr = reinterpret_cast<sockaddr *>(block + addrOffset);
        std::memcpy(entry->ai_addr, ai->ai_addr, ai->ai_addrlen);
    }
    if (ai->ai_canonname) {
        std::size_t aligned =
            (nameOffset + alignof(char16_t) - 1) / alignof(char16_t) * alignof(char16_t);
        entry->ai_canonname = reinterpret_cast<char16_t *>(block + aligned);
        std::memcpy(entry->ai_canonname, canon.c_str(), nameBytes);
    }
    return entry;
}
}  // namespace

int GetAddrInfoW(const char16_t *node, const char16_t *service, const ADDRINFOW *hints,
                 ADDRINFOW **result)
{
    if (!result) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    std::string node8, service8;
    if ((node && !utf16ToUtf8(node, std::char_traits<char16_t>::length(node), node8)) ||
        (service && !utf16ToUtf8(service, std::char_traits<char16_t>::length(service), service8))) {
        SetLastError(WSANO_RECOVERY);
        return static_cast<int>(WSANO_RECOVERY);
    }
    addrinfo native = {};
    if (hints) {
        native.ai_flags = hints->ai_flags;
        native.ai_family = hints->ai_family;
        native.ai_socktype = hints->ai_socktype;
        native.ai_protocol = hints->ai_protocol;
    }
    addrinfo *list = nullptr;
    int rc = ::getaddrinfo(node ? node8.c_str() : nullptr, service ? service8.c_str() : nullptr,
                           hints ? &native : nullptr, &list);
    if (rc != 0) {
        int code = static_cast<int>(eaiToWin(rc));
        SetLastError(static_cast<DWORD>(code));
        return code;
    }
    int error = 0;
    ADDRINFOW *head = nullptr;
    ADDRINFOW **tail = &head;
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        ADDRINFOW *entry = copyEntry(ai, error);
        if (!entry)
            break;
        *tail = entry;
        tail = &entry->ai_next;
    }
    ::freeaddrinfo(list);
    if (error) {
        FreeAddrInfoW(head);
        SetLastError(static_cast<DWORD>(error));
        return error;
    }
    *result = head;
    SetLastError(ERROR_SUCCESS);
    return 0;
}

void FreeAddrInfoW(ADDRINFOW *list)
{
    while (list) {
        ADDRINFOW *next = list->ai_next;
        std::free(list);
        list = next;
    }
}

}  // namespace platform
