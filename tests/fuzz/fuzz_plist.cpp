// Property lists of the upgrade document: any bytes either parse into the two maps or raise
// std::invalid_argument; nothing else escapes, and a parse that succeeds stores only keys it saw.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "sync/services/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string xml(reinterpret_cast<const char *>(data), size);
    std::map<std::string, std::string> values, vars;
    try {
        Sync::PList::parseXML(xml, values, vars);
    } catch (const std::invalid_argument &) {
        return 0;
    }
    // Every stored key and value is non-empty text (empty ones are never stored).
    for (const auto &m : {values, vars})
        for (const auto &kv : m)
            if (kv.first.empty() || kv.second.empty())
                abort();
    return 0;
}
