#include "platform/winsock.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <netdb.h>

namespace platform {

bool utf16ToUtf8(const char16_t *in, std::size_t length, std::string &out)
{
    out.clear();
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

bool utf8ToUtf16(const char *in, std::size_t length, std::u16string &out)
{
    out.clear();
    out.reserve(length);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    for (std::size_t i = 0; i < length;) {
        unsigned char b = p[i];
        char32_t c;
        std::size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            n = 4;
        } else {
            return false;
        }
        if (i + n > length)
            return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values beyond the last plane are not UTF-8.
        static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += n;
    }
    return true;
}

namespace {
std::size_t length16(const char16_t *s)
{
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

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
        std::size_t aligned = (nameOffset + alignof(char16_t) - 1) / alignof(char16_t) * alignof(char16_t);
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
    if ((node && !utf16ToUtf8(node, length16(node), node8)) ||
        (service && !utf16ToUtf8(service, length16(service), service8))) {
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
