// HTTP heads, trailers, lists and dates: no crash, and a head fed in two blocks split anywhere
// gives the same record, length and verdict as one block. The request writer, fed the same bytes
// as method, URI parts and header texts, either refuses the request or writes one request line
// and one head that no caller text can end early.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/http/http_parser.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

std::string print(const Ostrel::HTTP::Response &r)
{
    std::ostringstream os;
    try {
        os << r;
    } catch (const std::invalid_argument &) {
        // A parsed value may hold bytes a writer refuses (a NUL from a quoted pair).
        os << "<refused>";
    }
    return os.str();
}

// The input cut at each 0xFF byte, as many pieces as asked for (missing ones empty).
std::vector<std::string> pieces(const char *text, size_t length, size_t count)
{
    std::vector<std::string> out(count);
    size_t i = 0;
    for (size_t k = 0; k < length; ++k) {
        if (static_cast<unsigned char>(text[k]) == 0xFF && i + 1 < count)
            ++i;
        else
            out[i] += text[k];
    }
    return out;
}

bool isToken(const std::string &s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c))
            return false;
    return true;
}

void writeRequest(const char *text, size_t length)
{
    std::vector<std::string> p = pieces(text, length, 8);
    Ostrel::HTTP::Request r;
    r.requestLine.method = p[0].empty() ? std::string("GET") : p[0];
    r.requestLine.ver = Ostrel::HTTP::Version(1, 1);
    r.requestLine.uri.scheme = "http";
    r.requestLine.uri.schemeDefined = true;
    r.requestLine.uri.authority.host = p[1];
    r.requestLine.uri.authority.hostDefined = true;
    r.requestLine.uri.path.segments.push_back(std::string());
    r.requestLine.uri.path.segments.push_back(p[2]);
    r.requestLine.uri.query = p[3];
    r.requestLine.uri.queryDefined = true;
    r.request.host = p[4].empty() ? std::string("h") : p[4];
    if (!p[5].empty())
        r.entity.extension[p[5]] = p[6];
    if (!p[7].empty())
        r.request.userAgent.push_back(p[7]);

    std::string out;
    try {
        std::ostringstream os;
        os << r;
        out = os.str();
    } catch (const std::invalid_argument &) {
        return;
    }
    // One head, ended once, at the end; every line ended by CRLF and no stray CR, LF or NUL.
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 != out.size())
        abort();
    if (out.find('\0') != std::string::npos)
        abort();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t k = 0; k < end + 2; ++k) {
        if (out[k] == '\n' && (k == 0 || out[k - 1] != '\r'))
            abort();
        if (out[k] == '\r') {
            if (out[k + 1] != '\n')
                abort();
            lines.push_back(out.substr(start, k - start));
            start = k + 2;
            ++k;
        }
    }
    // The request line: a token method, one target without spaces, the version.
    const std::string &line = lines.at(0);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp1 == sp2 || line.substr(sp2 + 1) != "HTTP/1.1")
        abort();
    if (!isToken(line.substr(0, sp1)))
        abort();
    for (size_t k = sp1 + 1; k < sp2; ++k)
        if (static_cast<unsigned char>(line[k]) <= ' ' ||
            static_cast<unsigned char>(line[k]) >= 0x7F)
            abort();
    // Every header line a token name and ": ".
    for (size_t k = 1; k < lines.size(); ++k) {
        size_t colon = lines[k].find(": ");
        if (colon == std::string::npos || !isToken(lines[k].substr(0, colon)))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzztest::SplitInput in;
    if (!fuzztest::splitInput(data, size, in))
        return 0;
    const char *text = in.text;
    size_t length = in.length;
    size_t split = in.split;

    Ostrel::HTTP::Response whole;
    Ostrel::HTTP::ResponseParser oneShot(whole);
    oneShot.init();
    size_t wholeConsumed = oneShot.run(text, length, false);

    Ostrel::HTTP::Response pieces;
    Ostrel::HTTP::ResponseParser blocks(pieces);
    blocks.init();
    size_t consumed = blocks.run(text, split, false);
    if (consumed == split && !blocks.error() && !blocks.complete())
        consumed += blocks.run(text + split, length - split, false);
    fuzztest::requireSameVerdict(oneShot, blocks);
    if (oneShot.complete() && wholeConsumed != consumed)
        abort();
    if (!oneShot.error() && print(whole) != print(pieces))
        abort();

    Ostrel::HTTP::EntityHeaders entity;
    Ostrel::HTTP::TrailerParser trailer(entity);
    trailer.init();
    trailer.run(text, length, true);

    std::vector<std::string> list;
    Ostrel::HTTP::ListParser listParser(list);
    listParser.parse(text, length);

    Ostrel::HTTP::parseHttpDate(text, length);

    writeRequest(text, length);
    return 0;
}
