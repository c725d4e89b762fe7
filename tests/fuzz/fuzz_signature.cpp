// Stored signatures: no crash, no allocation beyond the data, and a form that parses writes
// itself back byte for byte (up to the bytes after its last block).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvane/vbi/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    Kelvane::VBI::Signature::ptr s = Kelvane::VBI::Signature::fromString(text);
    if (!s)
        return 0;
    std::string again = s->toString();
    if (again.size() > text.size() || text.compare(0, again.size(), again) != 0)
        abort();
    Kelvane::VBI::SignatureMap map(s->blocks);
    return 0;
}
