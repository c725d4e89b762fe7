// Metadata header values: any bytes parse without a crash into a map, and a map whose texts hold
// no control bytes (tab aside) writes back into a header value that parses to the same map.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "kelvane/metadata.h"
#include "kelvane/properties.h"
#include "ostrel/http/http.h"

namespace {

bool printable(const std::string &text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::map<std::string, std::string> pairs = Kelvane::parseProperties(text);

    Ostrel::HTTP::Response response;
    response.entity.extension["X-Meta"] = text;
    if (Kelvane::readMetadataHeader(response) != pairs)
        abort();

    Kelvane::MetadataMap typed;
    std::map<std::string, std::string> expected;
    for (const auto &kv : pairs) {
        if (!printable(kv.first) || !printable(kv.second) || kv.first == "filehash")
            continue;
        typed[kv.first] = kv.second;
        expected[kv.first] = kv.second;
    }
    std::ostringstream os;
    Kelvane::writeMetadata(os, typed);
    if (Kelvane::parseProperties(os.str()) != expected)
        abort();
    return 0;
}
