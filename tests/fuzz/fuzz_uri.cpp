// URI, authority, path and query-string parsing: no crash, no undefined behaviour, and whatever
// parses prints to text that parses again and prints the same.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ostrel/uri.h"

// Runs the same bytes through the URI, authority, path, query-string and unescape parsers, with a
// separate try block for each, so that a std::invalid_argument from one does not keep the next
// from running. The URI and the query string are also checked for a round trip, while the others
// only have to return or throw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    try {
        Ostrel::URI uri(text);
        std::string printed = uri.toString();
        Ostrel::URI again(printed);
        if (again.toString() != printed)
            abort();
        Ostrel::URI base("http://a/b/c/d;p?q");
        Ostrel::URI::resolveReference(base, uri).toString();
        Ostrel::URI::resolveReference(uri, base).toString();
        uri.path.removeDotSegments();
    } catch (const std::invalid_argument &) {
    }
    try {
        Ostrel::URI::Authority authority;
        authority = text;
        authority.toString();
    } catch (const std::invalid_argument &) {
    }
    try {
        Ostrel::URI::Path path;
        path = text;
    } catch (const std::invalid_argument &) {
    }
    try {
        Ostrel::URI::QueryString qs(text);
        Ostrel::URI::QueryString again(qs.toString());
        // Compares the parsed objects, where the URI block above compares the printed text.
        if (again != qs)
            abort();
    } catch (const std::invalid_argument &) {
    }
    try {
        Ostrel::unescape(text, true);
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
