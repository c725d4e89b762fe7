// The command server's request, read as the server reads it from a connection: one line through a
// buffered stream, trimmed, then taken as a command line (quotes and escapes) or as a JSON object.
// No crash, no undefined behaviour, and no exception out of the reader but the ones the server
// answers: a bad escape of the command line, an over-long or unfinished line. A JSON request that
// is taken has "uid" "0" when it gave none, and its words are never longer together than the line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/algorithm/string/trim.hpp>
#include <boost/make_shared.hpp>
#include <boost/token_functions.hpp>

#include "commands/command_server.h"
#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/memory.h"

namespace {

void checkServerRequest(const std::string &line)
{
    CommandServer::Request request;
    try {
        CommandServer::parseRequest(line, request);
    } catch (const boost::escaped_list_error &) {
        // Answered as a bad escape; only the command-line form can raise it.
        if (!line.empty() && line[0] == '{')
            abort();
        return;
    }
    if (line.empty() || line[0] != '{')
        return;
    // No word: the server answers that the request is invalid, whatever else it held.
    if (request.words.empty())
        return;
    // Taken: "uid" was given (maybe empty, maybe spelt with escapes) or defaults to "0", and the
    // words came out of the line.
    if (request.uid.empty() && line.find("\"uid\"") == std::string::npos &&
        line.find('\\') == std::string::npos)
        abort();
    size_t total = 0;
    for (const std::string &w : request.words)
        total += w.size();
    // JSON escapes only ever shorten the text (six bytes of a \u escape give at most three).
    if (total > line.size())
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    // The server's read: one line of the connection, as long as the buffered stream allows.
    Ostrel::Buffer bytes;
    bytes.appendBytes(input);
    Ostrel::Stream::ptr stream =
        boost::make_shared<Ostrel::BufferedStream>(boost::make_shared<Ostrel::MemoryStream>(bytes));
    std::string line;
    try {
        line = stream->readLine();
    } catch (const Ostrel::BufferOverflowException &) {
        // "Argument list too long"
        return 0;
    } catch (const Ostrel::UnexpectedEofException &) {
        // The peer left before its line ended.
        return 0;
    }
    if (line.size() > input.size())
        abort();
    boost::algorithm::trim(line);
    checkServerRequest(line);
    return 0;
}
