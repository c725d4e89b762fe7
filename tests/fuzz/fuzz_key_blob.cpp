// Key texts and wrapped key blobs: no crash for any bytes; a blob's plaintext matches its digest.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvane/key_manager.h"
#include "ostrel/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Kelvane::KeyBlob blob(data, size);
    if (blob.valid() && Ostrel::sha1(blob.plaintext()) != blob.digest())
        abort();
    if (!blob.valid() && !blob.plaintext().empty())
        abort();
    std::string text(reinterpret_cast<const char *>(data), size);
    try {
        Kelvane::KeyManager::KeyCandidates list = Kelvane::KeyManager::userKeysFromText(text);
        Kelvane::KeyManager::sortKeyCandidates(list);
        if (list.empty())
            abort();
    } catch (const Kelvane::KeyEmptyException &) {
    }
    return 0;
}
