// Heads written by real servers (python3's http.server, openssl s_server -www), replayed through
// the response parser with the read boundary at every offset.
#include "ostrel/http/http_parser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ostrel/parsers/parsers_util.h"

using namespace Ostrel::HTTP;
using namespace ParsersTest;

namespace {

// Starts a python3 or openssl server as a child process on a port the system picks, fetches the
// raw reply, and checks what the parser makes of it. The port reaches the test through the child's
// output, which has to be read before a request can be sent. Parsed then runs the parser over a
// scripted stream that hands out the saved bytes in chosen read sizes, and the rest of that stream
// is compared with the body. Tests are skipped where the needed program is missing.
const char *pythonServer = "import http.server, os, sys\n"
                           "os.chdir(sys.argv[1])\n"
                           "class H(http.server.SimpleHTTPRequestHandler):\n"
                           "    def log_message(self, *a): pass\n"
                           "    def do_GET(self):\n"
                           "        if self.path == '/big-header':\n"
                           "            body = b'payload'\n"
                           "            self.send_response(200)\n"
                           "            self.send_header('X-Big', 'v' * 70000)\n"
                           "            self.send_header('Content-Length', str(len(body)))\n"
                           "            self.end_headers()\n"
                           "            self.wfile.write(body)\n"
                           "            return\n"
                           "        return super().do_GET()\n"
                           "srv = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                           "print(srv.server_address[1], flush=True)\n"
                           "srv.serve_forever()\n";

// A response parsed from bytes read in the given sizes (the last size repeats).
struct Parsed
{
    // Parsing happens in the initialiser list, which follows the order the members are declared
    // in, not the order written here. The parser is built on response and run() fills it, so
    // consumed has to be declared last; moved up, it would run a parser that does not exist yet.
    Parsed(const std::string &bytes, std::vector<size_t> readSizes)
        : stream(bytes, std::move(readSizes)), parser(response), consumed(parser.run(stream))
    {}

    ScriptedStream stream;
    Response response;
    ResponseParser parser;
    size_t consumed;
};

// Replays bytes through the parser with the first read ending at every offset; every replay must
// agree with the unsplit one on the head's length and leave the same body.
void replayEverywhere(const std::string &bytes, size_t headSize, const std::string &body)
{
    // Offsets 0 and bytes.size() are left out, as neither splits anything. A failed ASSERT returns
    // from this helper alone, and the calling test goes on. Each pass replays the whole reply, so
    // the cost grows with the square of its size.
    for (size_t split = 1; split < bytes.size(); ++split) {
        Parsed parsed(bytes, {split, 65536});
        ASSERT_EQ(headSize, parsed.consumed) << split;
        ASSERT_TRUE(parsed.parser.complete()) << split;
        ASSERT_EQ(body, parsed.stream.rest()) << split;
    }
}

class PythonServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!havePython())
            GTEST_SKIP() << "python3 is not installed";
        std::string script = dir.write("server.py", pythonServer);
        content.clear();
        for (int i = 0; i < 300; ++i)
            content += char('A' + i % 26);
        dir.write("small.txt", content);
        std::string big;
        // Stepping by 7 through 26 letters gives a pattern that repeats after 26 bytes. As 65536
        // leaves 16 when divided by 26, neighbouring 64 KiB blocks start at different letters, and
        // swapped blocks would show in the comparison.
        for (int i = 0; i < 200000; ++i)
            big += char('a' + (i * 7) % 26);
        bigContent = big;
        dir.write("big.bin", big);
        server.reset(new ChildProcess({"python3", "-u", script, dir.path()}));
        std::string line;
        // The script prints its port once the socket is bound and listening, so a line here means
        // that requests can be sent.
        ASSERT_TRUE(server->readLine(line, 20000)) << "python3 http.server did not start";
        port = std::stoi(line);
    }

    std::string get(const std::string &path)
    {
        return ParsersTest::exchange(port, "GET " + path +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Connection: close\r\n\r\n");
    }

    TempDir dir;
    std::string content;
    std::string bigContent;
    // Declared after dir and therefore destroyed before it, while the served directory still
    // exists.
    std::unique_ptr<ChildProcess> server;
    int port = 0;
};

}  // namespace

TEST_F(PythonServer, FileResponseParsesAtEveryOffset)
{
    std::string bytes = get("/small.txt");
    ASSERT_GT(bytes.size(), content.size());
    // The body is known beforehand, 300 bytes, so whatever precedes it is the head, and the
    // expected length does not depend on the parser.
    size_t headSize = bytes.size() - content.size();

    Parsed parsed(bytes, {65536});
    ASSERT_EQ(headSize, parsed.consumed);
    ASSERT_TRUE(parsed.parser.complete());
    EXPECT_EQ(200, parsed.response.status.status);
    EXPECT_EQ("OK", parsed.response.status.reason);
    EXPECT_EQ(1, parsed.response.status.ver.major);
    EXPECT_EQ(content.size(), parsed.response.entity.contentLength);
    EXPECT_EQ("text", parsed.response.entity.contentType.type);
    EXPECT_EQ("plain", parsed.response.entity.contentType.subtype);
    EXPECT_FALSE(parsed.response.general.date.is_not_a_date_time());
    struct stat st;
    ASSERT_EQ(0, stat((dir.path() + "/small.txt").c_str(), &st));
    // Both sides count whole seconds in UTC, so the file's time and the header can be compared
    // exactly.
    EXPECT_EQ(boost::posix_time::from_time_t(st.st_mtime), parsed.response.entity.lastModified);
    ASSERT_GE(parsed.response.response.server.size(), 2u);
    EXPECT_EQ("SimpleHTTP", boost::get<Product>(parsed.response.response.server[0]).product);
    EXPECT_EQ("Python", boost::get<Product>(parsed.response.response.server[1]).product);
    // Every header python wrote has a typed field here.
    EXPECT_TRUE(parsed.response.entity.extension.empty());
    EXPECT_EQ(content, parsed.stream.rest());

    replayEverywhere(bytes, headSize, content);
}

TEST_F(PythonServer, ErrorResponse)
{
    std::string bytes = get("/missing");
    Parsed parsed(bytes, {65536});
    ASSERT_TRUE(parsed.parser.complete());
    EXPECT_EQ(404, parsed.response.status.status);
    EXPECT_EQ(1u, parsed.response.general.connection.count("close"));
    // The text of the error page is the server's own, so its length is checked against the header
    // instead of a known string.
    EXPECT_EQ(parsed.stream.rest().size(), parsed.response.entity.contentLength);
    EXPECT_EQ("utf-8", parsed.response.entity.contentType.parameters["charset"]);
    replayEverywhere(bytes, bytes.size() - parsed.stream.rest().size(), parsed.stream.rest());
}

TEST_F(PythonServer, BodyAcross64KiBReads)
{
    std::string bytes = get("/big.bin");
    ASSERT_GT(bytes.size(), bigContent.size());
    size_t headSize = bytes.size() - bigContent.size();
    // The first read ends after one byte, one byte short of the head's end, right at it, one byte
    // into the body, and after a full 64 KiB. The body's 200000 bytes need several more reads in
    // each case.
    for (size_t first : {size_t(1), headSize - 1, headSize, headSize + 1, size_t(65536)}) {
        Parsed parsed(bytes, {first, 65536});
        EXPECT_EQ(headSize, parsed.consumed) << first;
        EXPECT_EQ(bigContent.size(), parsed.response.entity.contentLength);
        EXPECT_EQ(bigContent, parsed.stream.rest()) << first;
    }
}

TEST_F(PythonServer, HeaderLongerThanOneRead)
{
    std::string bytes = get("/big-header");
    ASSERT_GT(bytes.size(), 70000u);
    size_t headSize = bytes.size() - 7;
    // All four sizes end inside the 70000-byte value. After a first read of 1000 bytes the next
    // one reaches only 66536, so the value then spans three reads.
    for (size_t first : {size_t(65536), size_t(65535), size_t(1000), size_t(70010)}) {
        Parsed parsed(bytes, {first, 65536});
        EXPECT_EQ(headSize, parsed.consumed) << first;
        EXPECT_EQ(std::string(70000, 'v'), parsed.response.entity.extension["X-Big"]) << first;
        EXPECT_EQ(7u, parsed.response.entity.contentLength);
        EXPECT_EQ("payload", parsed.stream.rest());
    }
}

TEST(OpenSSLServer, WwwStatusPageParsesAtEveryOffset)
{
    if (system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl is not installed";
    TempDir dir;
    std::string key = dir.path() + "/key.pem";
    std::string cert = dir.path() + "/cert.pem";
    ChildProcess req({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                      "-out", cert, "-subj", "/CN=localhost", "-days", "1"});
    // The server below loads both files, so the certificate has to be finished first.
    ASSERT_EQ(0, req.wait(60000));

    ChildProcess server({"openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert", cert,
                         "-key", key, "-naccept", "1"});
    std::string line;
    int port = 0;
    for (int i = 0; i < 20 && server.readLine(line, 20000); ++i) {
        if (line.compare(0, 7, "ACCEPT ") == 0) {
            port = std::stoi(line.substr(line.rfind(':') + 1));
            break;
        }
    }
    ASSERT_GT(port, 0) << "openssl s_server did not start";

    ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                         "-quiet", "-ign_eof"},
                        "GET / HTTP/1.0\r\n\r\n", true);
    std::string bytes = client.readAll(20000);
    // The page's length is not known beforehand, so the head's end is found by searching for the
    // blank line; the 4 added below covers the "\r\n\r\n" itself.
    size_t end = bytes.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end) << bytes.substr(0, 200);
    size_t headSize = end + 4;

    Parsed parsed(bytes, {65536});
    EXPECT_EQ(headSize, parsed.consumed);
    ASSERT_TRUE(parsed.parser.complete());
    EXPECT_EQ(200, parsed.response.status.status);
    EXPECT_EQ("ok", parsed.response.status.reason);
    EXPECT_EQ(0, parsed.response.status.ver.minor);
    EXPECT_EQ("text", parsed.response.entity.contentType.type);
    EXPECT_EQ("html", parsed.response.entity.contentType.subtype);
    EXPECT_EQ(bytes.substr(headSize), parsed.stream.rest());
    replayEverywhere(bytes, headSize, bytes.substr(headSize));
}
