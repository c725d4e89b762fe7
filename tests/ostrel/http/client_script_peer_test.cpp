// Exchanges with a scripted python peer on 127.0.0.1 that gives exactly the answers a case needs:
// the heads as they go out, malformed and hostile answers, cut-off bodies, closes in the middle of
// a pipeline, interim answers and answers that come before the request body is complete.
#include "ostrel/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <boost/exception/get_error_info.hpp>

#include "http_util.h"
#include "ostrel/buffer.h"
#include "ostrel/exception.h"
#include "ostrel/fiber.h"
#include "ostrel/future.h"
#include "ostrel/http/chunked.h"
#include "ostrel/parallel.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/singleplex.h"
#include "ostrel/streams/zlib.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;
using namespace httptest;

namespace {

// Combines a scripted peer with connections to it. A test calls start() with the peer's steps,
// then run() with the client's side, then received() to compare what went over the wire. As
// start() replaces the peer, a test can repeat this for a list of cases and gets a fresh process
// and port each time.
class ScriptTest : public ::testing::Test
{
protected:
    ScriptTest() : m_ioManager(2, false, true) {}
    ~ScriptTest() override { m_ioManager.stop(); }

    // The steps run in order. As used below, "head" reads a request head and "req" a request with
    // its body; "t:" sends text, "w:" sends bytes given in hex, and "rep:" sends one character
    // many times; "sleep:" pauses and "close" ends the connection. A port of 0 means the peer did
    // not start.
    bool start(const std::vector<std::string> &steps)
    {
        m_peer.reset(new PeerProcess(scriptedPeer(steps)));
        m_port = m_peer->port();
        return m_port != 0;
    }
    // Runs f with a new connection to the peer on a fiber.
    void run(std::function<void(ClientConnection::ptr)> f, bool withTimerManager = false)
    {
        // The connection is made on the fiber that runs f. The assertion leaves this function
        // alone and not the calling test, so the checks after run() are still carried out.
        ASSERT_TRUE(
            runOn(m_ioManager, [&] { f(connectTo(m_ioManager, m_port, withTimerManager)); }));
    }
    // Everything the peer read.
    std::string received() { return unhex(m_peer->waitFor("RECEIVED ")); }

    IOManager m_ioManager;
    std::unique_ptr<PeerProcess> m_peer;
    int m_port = 0;
};

// A complete answer with a known length, after which the connection can go on.
const std::string ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Compresses through a write-only view of a memory stream. The gzip data is complete only after
// close(), so the buffer is read after it.
std::string gzipped(const std::string &text)
{
    boost::shared_ptr<MemoryStream> memory(new MemoryStream());
    GzipStream gzip(Stream::ptr(new SingleplexStream(memory, SingleplexStream::WRITE, false)));
    writeAll(gzip, text);
    gzip.close();
    return memory->buffer().asString();
}

std::string hexOf(const std::string &bytes)
{
    return hex(bytes);
}

TEST_F(ScriptTest, HeadsGoOutWithTheirConnectionTokens)
{
    struct Case
    {
        const char *name;
        std::function<Request()> make;
        std::string wire;
        bool stillUsable;
    };
    // Without a Host the client falls back to HTTP/1.0 and has to ask for Keep-Alive itself; with
    // one it uses HTTP/1.1, where persistence is the default. TE applies to a single hop, so it is
    // also named in Connection, although the request sets just the TE field. The tokens go out
    // ahead of Host.
    const std::vector<Case> cases = {
        {"no Host, no version",
         [] {
             Request r = head("/x");
             r.request.host.clear();
             return r;
         },
         "GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"Host", [] { return head("/x"); }, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
        {"HTTP/1.0 with close",
         [] {
             Request r = head("/x");
             r.requestLine.ver = Version(1, 0);
             r.general.connection.insert("close");
             return r;
         },
         "GET /x HTTP/1.0\r\nConnection: close\r\nHost: 127.0.0.1\r\n\r\n", false},
        {"HTTP/1.1 with close",
         [] {
             Request r = head("/x");
             r.general.connection.insert("close");
             return r;
         },
         "GET /x HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1\r\n\r\n", false},
        {"TE",
         [] {
             Request r = head("/x");
             r.request.te.resize(1);
             r.request.te[0].value = "trailers";
             return r;
         },
         "GET /x HTTP/1.1\r\nConnection: TE\r\nHost: 127.0.0.1\r\nTE: trailers\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        // A 204 has no body, so the exchange ends with the head and the state of the connection
        // can be judged at once. A new peer per case keeps the recorded bytes to one request.
        ASSERT_TRUE(start({"head", "t:HTTP/1.1 204 No Content\r\n\r\n", "sleep:0.2"}));
        run([&](ClientConnection::ptr conn) {
            ClientRequest::ptr request = conn->request(c.make());
            request->doRequest();
            // The request has no body either, so it is complete once doRequest() has returned.
            EXPECT_EQ(ClientRequest::COMPLETE, request->requestState()) << c.name;
            EXPECT_EQ(204, request->response().status.status) << c.name;
            EXPECT_FALSE(request->hasResponseBody()) << c.name;
            // A request that said close uses up the connection even though the answer did not ask
            // for it.
            EXPECT_EQ(c.stillUsable, conn->newRequestsAllowed()) << c.name;
        });
        EXPECT_EQ(c.wire, received()) << c.name;
    }
}

TEST_F(ScriptTest, RefusedHeadWritesNothingAndFailsTheConnection)
{
    // Line ends are tried in a field value, a field name, the method and the host, along with a
    // zero byte in a value. That string gets an explicit length of 3, as a plain literal would
    // stop at the zero.
    const std::vector<std::function<void(Request &)>> spoil = {
        [](Request &r) { r.entity.extension["X-Note"] = "a\r\nX-Forged: 1"; },
        [](Request &r) { r.entity.extension["X-Note\r\nX-Forged"] = "1"; },
        [](Request &r) { r.entity.extension["X-Note"] = std::string("a\0b", 3); },
        [](Request &r) { r.requestLine.method = "GET /x HTTP/1.1\r\nX-Forged: 1\r\n\r\nGET"; },
        [](Request &r) { r.request.host = "h\r\nX-Forged: 1"; },
    };
    for (size_t i = 0; i < spoil.size(); ++i) {
        ASSERT_TRUE(start({"head"}));
        run([&](ClientConnection::ptr conn) {
            Request bad = head("/x");
            spoil[i](bad);
            ClientRequest::ptr request = conn->request(bad);
            EXPECT_THROW(request->doRequest(), std::invalid_argument) << i;
            EXPECT_EQ(ClientRequest::ERROR, request->requestState());
            // The connection refuses later requests as well, although the bad one sent nothing:
            // the failed exchange keeps its place in the order, and nothing may pass it.
            EXPECT_THROW(conn->request(head("/y")), PriorRequestFailedException) << i;
            EXPECT_FALSE(conn->newRequestsAllowed());
        });
        EXPECT_EQ("", received()) << "case " << i << ": not a byte went out";
    }
}

TEST_F(ScriptTest, ResponseTransferCodingsAreChecked)
{
    // Chunked has to come last and once, because it is what marks the end of the body. Of the
    // other codings, compress and its x- form are known but refused, and br is not recognised; the
    // messages tell these cases apart.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gzip", "The last transfer-coding is not chunked."},
        {"chunked, chunked", "chunked transfer-coding applied multiple times"},
        {"x-compress, chunked", "compress transfer-coding is unsupported"},
        {"compress, chunked", "compress transfer-coding is unsupported"},
        {"br, chunked", "Unrecognized transfer-coding: br"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(start(
            {"head", "t:HTTP/1.1 200 OK\r\nTransfer-Encoding: " + c.first + "\r\n\r\n0\r\n\r\n",
             "sleep:0.2"}));
        run([&](ClientConnection::ptr conn) {
            ClientRequest::ptr request = conn->request(head("/x"));
            // Sending succeeds, because the fault lies in the answer and shows when that is read.
            request->doRequest();
            // The second attempt must report the same error. The head has been consumed by then,
            // so asking again must not turn into waiting for another one.
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    request->ensureResponse();
                    ADD_FAILURE() << c.first << " accepted";
                } catch (const InvalidTransferEncodingException &e) {
                    const std::string *message = boost::get_error_info<errinfo_generaldesc>(e);
                    ASSERT_TRUE(message);
                    EXPECT_EQ(c.second, *message) << "attempt " << attempt;
                }
            }
            EXPECT_FALSE(conn->newRequestsAllowed());
        });
    }
}

TEST_F(ScriptTest, GzipOverChunkedIsDecodedAndTheTrailerRead)
{
    std::string text(100000, 'z');
    // Every seventh byte is replaced by a letter that depends on its position ('a' at 0, 'h' at 7,
    // 'o' at 14), so the text is not one uniform run.
    for (size_t i = 0; i < text.size(); i += 7)
        text[i] = char('a' + i % 26);
    std::string packed = gzipped(text);
    std::string chunked;
    for (size_t at = 0; at < packed.size(); at += 1000) {
        std::string piece = packed.substr(at, 1000);
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\nX-Check: 42\r\n\r\n";
    // Both heads are read before the first answer goes out, so the second request is really
    // pipelined. The body is passed in hex because compressed data can contain any byte value.
    ASSERT_TRUE(start({"head", "head",
                       "t:HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, identity, chunked\r\n\r\n",
                       "w:" + hexOf(chunked), "t:" + ok2, "sleep:0.2"}));
    run([&](ClientConnection::ptr conn) {
        ClientRequest::ptr first = conn->request(head("/a"));
        first->doRequest();
        ClientRequest::ptr second = conn->request(head("/b"));
        second->doRequest();
        // Of the three codings listed, gzip and chunked remain.
        ASSERT_EQ(2u, first->response().general.transferEncoding.size()) << "identity is dropped";
        EXPECT_EQ(text, readAll(first->responseStream()));
        // The trailer follows the last chunk, so it is asked for after the body has been read to
        // its end.
        EXPECT_EQ("42", first->responseTrailer().extension.at("X-Check"));
        EXPECT_EQ("ok", readAll(second->responseStream()))
            << "the next answer starts after the trailer";
        EXPECT_TRUE(conn->newRequestsAllowed());
    });
}

TEST_F(ScriptTest, CutOffBodiesAreErrorsAndEndTheConnection)
{
    // In order: 4 of 10 announced bytes, a whole chunk with no last chunk, 4 of 8 bytes of a
    // chunk, and a last chunk without the empty line that ends the trailer.
    const std::vector<std::string> answers = {
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabcd",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n",
    };
    for (size_t i = 0; i < answers.size(); ++i) {
        ASSERT_TRUE(start({"head", "t:" + answers[i], "close"}));
        run([&](ClientConnection::ptr conn) {
            ClientRequest::ptr request = conn->request(head("/x"));
            request->doRequest();
            Stream::ptr body = request->responseStream();
            // The first three lack part of the body, so the reader itself gets the error.
            if (i < 3) {
                EXPECT_THROW(readAll(body), UnexpectedEofException) << answers[i];
                EXPECT_EQ(ClientRequest::ERROR, request->responseState());
            } else {
                // The body itself is whole; the trailer never comes, so the exchange is aborted and
                // the connection carries nothing more.
                EXPECT_EQ("abcd", readAll(body));
            }
            EXPECT_FALSE(conn->newRequestsAllowed()) << answers[i];
            EXPECT_THROW(conn->request(head("/y")), PriorRequestFailedException);
        });
    }
}

TEST_F(ScriptTest, MalformedHeadsAreRefused)
{
    struct Case
    {
        std::vector<std::string> answer;
        std::function<void(ClientRequest::ptr)> expect;
    };
    // Shared by the cases where a head arrives that the parser refuses.
    auto bad = [](ClientRequest::ptr r) {
        EXPECT_THROW(r->ensureResponse(), BadMessageHeaderException);
    };
    // The kind of error tells how far the answer got: no byte at all is an unexpected end, a head
    // broken off in the middle is incomplete, and the rest is bad. Versions 2.0 and 1.2 are
    // refused although their lines are otherwise well formed. The oversized field has 2097152
    // bytes, which is 2 MiB.
    const std::vector<Case> cases = {
        {{},
         [](ClientRequest::ptr r) { EXPECT_THROW(r->ensureResponse(), UnexpectedEofException); }},
        {{"t:HTTP/1.1 200 OK\r\nContent-Le"},
         [](ClientRequest::ptr r) {
             EXPECT_THROW(r->ensureResponse(), IncompleteMessageHeaderException);
         }},
        {{"t:HTTP/1.1 2x0 OK\r\n\r\n"}, bad},
        {{"t:HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"}, bad},
        {{"t:HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n"}, bad},
        // A head beyond the parser's bound is refused, not buffered without end.
        {{"t:HTTP/1.1 200 OK\r\nX-Big: ", "rep:2097152:b", "t:\r\n\r\n"}, bad},
    };
    for (const Case &c : cases) {
        // The peer takes the request before it answers and closes afterwards. That close is what
        // ends the wait in the first two cases.
        std::vector<std::string> steps = {"head"};
        steps.insert(steps.end(), c.answer.begin(), c.answer.end());
        steps.push_back("close");
        ASSERT_TRUE(start(steps));
        run([&](ClientConnection::ptr conn) {
            ClientRequest::ptr request = conn->request(head("/x"));
            request->doRequest();
            c.expect(request);
            EXPECT_FALSE(conn->newRequestsAllowed());
        });
    }
}

TEST_F(ScriptTest, ConnectionCloseInTheMiddleOfAPipeline)
{
    // The first answer leaves the connection open and the second announces its close, so the third
    // request gets no answer. The pause before closing gives the client time to act on the
    // announcement and not on the end of the socket.
    ASSERT_TRUE(start({"head", "head", "head", "t:" + ok2,
                       "t:HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye",
                       "sleep:0.3", "close"}));
    run([&](ClientConnection::ptr conn) {
        std::vector<ClientRequest::ptr> requests;
        for (const char *path : {"/1", "/2", "/3"}) {
            requests.push_back(conn->request(head(path)));
            requests.back()->doRequest();
        }
        EXPECT_EQ("ok", readAll(requests[0]->responseStream()));
        EXPECT_EQ("bye", readAll(requests[1]->responseStream()));
        // The error differs from a failed prior request: the exchange before this one went well,
        // and the peer ended the connection by choice. A new request below gets the same error.
        EXPECT_THROW(requests[2]->ensureResponse(), ConnectionVoluntarilyClosedException);
        EXPECT_FALSE(conn->newRequestsAllowed());
        EXPECT_THROW(conn->request(head("/4")), ConnectionVoluntarilyClosedException);
    });
    std::string wire = received();
    // Counts how often a request line occurs in what the peer read, to show that the client did
    // not send a request again by itself. The blank after the path keeps it from matching a longer
    // one.
    for (const char *path : {"GET /1 ", "GET /2 ", "GET /3 "})
        EXPECT_EQ(1u, [&] {
            size_t n = 0;
            for (size_t at = wire.find(path); at != std::string::npos; at = wire.find(path, at + 1))
                ++n;
            return n;
        }()) << path;
}

TEST_F(ScriptTest, FailedAnswerFailsExactlyTheExchangesBehindIt)
{
    // With 6 requests and a bad third answer the outcomes must be ok, ok, bad, prior, prior,
    // prior.
    const int count = 6, failing = 3;
    std::vector<std::string> steps;
    for (int i = 0; i < count; ++i)
        steps.push_back("head");
    // Starts at 1, so failing - 1 = 2 good answers precede the broken one.
    for (int i = 1; i < failing; ++i)
        steps.push_back("t:" + ok2);
    steps.push_back("t:HTTP/1.1 abc\r\n\r\n");
    steps.push_back("sleep:0.5");
    ASSERT_TRUE(start(steps));
    std::vector<std::string> outcome(count);
    run([&](ClientConnection::ptr conn) {
        std::vector<ClientRequest::ptr> requests;
        for (int i = 1; i <= count; ++i) {
            requests.push_back(conn->request(head("/" + std::to_string(i))));
            requests.back()->doRequest();
        }
        // Every reader waits on a fiber of its own, later ones before earlier ones are served.
        std::vector<boost::function<void()>> readers;
        // Counts down so that the reader of the last answer starts first and has to wait for its
        // turn.
        for (int i = count - 1; i >= 0; --i) {
            readers.push_back([&, i] {
                try {
                    // A reader writes to its own slot of a vector that has its full size already,
                    // so no lock is needed.
                    outcome[i] = readAll(requests[i]->responseStream());
                } catch (const ConnectionVoluntarilyClosedException &) {
                    // Recorded under its own name: the peer did not announce a close, so this
                    // outcome would be wrong here and must not pass for "prior".
                    outcome[i] = "closed";
                } catch (const PriorRequestFailedException &) {
                    outcome[i] = "prior";
                } catch (const BadMessageHeaderException &) {
                    outcome[i] = "bad";
                }
            });
        }
        runParallel(readers);
    });
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(i + 1 < failing    ? "ok"
                  : i + 1 == failing ? "bad"
                                     : "prior",
                  outcome[i])
            << "request " << i + 1;
    // The failure must not make the client repeat anything, so the six request lines have to
    // appear once.
    std::string wire = received();
    for (int i = 1; i <= count; ++i) {
        std::string line = "GET /" + std::to_string(i) + " HTTP/1.1";
        size_t at = wire.find(line);
        EXPECT_NE(std::string::npos, at) << line;
        EXPECT_EQ(std::string::npos, wire.find(line, at + 1)) << line << " went out twice";
    }
}

TEST_F(ScriptTest, InterimAnswersAreSkipped)
{
    // Two interim answers and the final one arrive in a single step, so the client must find the
    // ends of the heads within the bytes it has already buffered.
    ASSERT_TRUE(
        start({"head", "head",
               "t:HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\n" + ok2,
               "t:HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext", "sleep:0.2"}));
    run([&](ClientConnection::ptr conn) {
        ClientRequest::ptr first = conn->request(head("/1"));
        first->doRequest();
        ClientRequest::ptr second = conn->request(head("/2"));
        second->doRequest();
        // response() passes over 100 and 102 and returns at the final status.
        EXPECT_EQ(200, first->response().status.status);
        EXPECT_EQ(0u, first->response().entity.extension.count("X-A"))
            << "nothing of the interim answer stays";
        EXPECT_EQ("ok", readAll(first->responseStream()));
        // The second request gets its own answer, so the interim heads were not counted as answers
        // to requests.
        EXPECT_EQ("next", readAll(second->responseStream()));
    });
}

TEST_F(ScriptTest, EndlessInterimAnswersAreRefused)
{
    std::string many;
    // A good answer follows the hundred interim ones. A client without a limit would reach it and
    // report success, so the exception shows that it gave up earlier.
    for (int i = 0; i < 100; ++i)
        many += "HTTP/1.1 100 Continue\r\n\r\n";
    ASSERT_TRUE(start({"head", "t:" + many + ok2, "sleep:0.2"}));
    run([&](ClientConnection::ptr conn) {
        ClientRequest::ptr request = conn->request(head("/1"));
        request->doRequest();
        EXPECT_THROW(request->ensureResponse(), BadMessageHeaderException);
    });
}

TEST_F(ScriptTest, AnswerBeforeTheRequestBodyEnds)
{
    ASSERT_TRUE(start(
        {"head", "t:HTTP/1.1 413 Too Large\r\nConnection: close\r\nContent-Length: 4\r\n\r\nnope",
         "sleep:1", "close"}));
    std::atomic<bool> bodyFailed(false);
    run([&](ClientConnection::ptr conn) {
        Request put = head("/up", PUT);
        // 64 MiB, while the peer reads just the head. That is more than the socket buffers are
        // meant to take, so the sender is still busy when the answer comes.
        put.entity.contentLength = 64 * 1024 * 1024;
        ClientRequest::ptr request = conn->request(put);
        // Signalled when the sending fiber is done, whether it succeeded or not.
        Future<Void> bodyDone;
        // The body goes on its own fiber, as the request brokers send it.
        Scheduler::current()->schedule(boost::function<void()>([&] {
            try {
                Stream::ptr body = request->requestStream();
                // Sixty-four blocks of 1 MiB are exactly the announced length, so a failure cannot
                // come from a wrong count.
                std::string block(1 << 20, 'u');
                for (int i = 0; i < 64; ++i)
                    writeAll(*body, block);
                body->close();
            } catch (...) {
                // Everything is caught here, so that the signal below is reached after an error
                // too; otherwise the wait would not end.
                bodyFailed = true;
            }
            bodyDone.signal();
        }));
        // The answer is read while the request body is still under way: waiting for the body first
        // would block both sides.
        EXPECT_EQ(413, request->response().status.status);
        EXPECT_EQ("nope", readAll(request->responseStream()));
        // The sending fiber refers to locals of this frame, so the frame must not be left before
        // it has finished.
        bodyDone.wait();
        EXPECT_FALSE(conn->newRequestsAllowed());
    });
    EXPECT_TRUE(bodyFailed) << "the server stopped reading; the body cannot have gone out whole";
}

TEST_F(ScriptTest, BodyWithoutLengthRunsToTheClose)
{
    // The pause between "abc" and "def" shows that a lull is not taken for the end; the close is.
    ASSERT_TRUE(start({"head", "t:HTTP/1.1 200 OK\r\n\r\nabc", "sleep:0.2", "t:def", "close"}));
    run([&](ClientConnection::ptr conn) {
        ClientRequest::ptr request = conn->request(head("/x"));
        request->doRequest();
        request->ensureResponse();
        // Known from the head alone, before any of the body is read: a body that ends with the
        // connection leaves nothing to reuse.
        EXPECT_FALSE(conn->newRequestsAllowed());
        EXPECT_EQ("abcdef", readAll(request->responseStream()));
    });
}

TEST_F(ScriptTest, WhetherAnHttp10AnswerKeepsTheConnection)
{
    // HTTP/1.0 closes unless keep-alive is given in Connection or Proxy-Connection, and a close in
    // either of them wins over a keep-alive in the other. HTTP/1.1 stays open unless close is
    // given. The tokens are matched without regard to case.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true},
        {"HTTP/1.0 200 OK\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", true},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nProxy-Connection: close\r\nContent-Length: "
         "2\r\n\r\nok",
         false},
        {"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(start({"head", "t:" + c.first, "sleep:0.2"}));
        run([&](ClientConnection::ptr conn) {
            ClientRequest::ptr request = conn->request(head("/x"));
            request->doRequest();
            // The body is read first, so that a refusal afterwards comes from the answer's head
            // and not from an exchange still in progress.
            EXPECT_EQ("ok", readAll(request->responseStream()));
            EXPECT_EQ(c.second, conn->newRequestsAllowed()) << c.first;
        });
    }
}

// An answer framed both by chunks and by a length is read by its chunks, and its connection takes
// no further request: the length may be what another reader of the same bytes goes by.
TEST_F(ScriptTest, AnswerWithBothLengthAndChunksEndsTheConnection)
{
    // Begins with the end of the last header line and the empty line after it, so it can be
    // appended to any of the heads below. The body it carries is "ok".
    const std::string chunks = "\r\n\r\n2\r\nok\r\n0\r\n\r\n";
    // The length is tried both equal to the decoded body and far larger (40), and on either side
    // of Transfer-Encoding. In the last case identity is no framing at all, so the length alone
    // applies and the connection stays usable.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked" + chunks, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 40" + chunks, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: identity, Chunked" + chunks,
         false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked" + chunks, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok", true},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(start({"head", "t:" + c.first, "sleep:0.2"}));
        run([&](ClientConnection::ptr conn) {
            ClientRequest::ptr request = conn->request(head("/x"));
            request->doRequest();
            EXPECT_EQ("ok", readAll(request->responseStream())) << c.first;
            EXPECT_EQ(c.second, conn->newRequestsAllowed()) << c.first;
        });
    }
}

TEST_F(ScriptTest, FinishDrainsAnUnreadBody)
{
    // The peer reads the third request only after it has sent both answers, so that request
    // depends on the first two being drained.
    ASSERT_TRUE(
        start({"head", "head", "t:HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
               "t:HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n",
               "head", "t:" + ok2, "sleep:0.2"}));
    run([&](ClientConnection::ptr conn) {
        ClientRequest::ptr first = conn->request(head("/1"));
        first->doRequest();
        ClientRequest::ptr second = conn->request(head("/2"));
        second->doRequest();
        // No body stream was asked for, so finish() has to read the 5 bytes itself; for the second
        // answer it reads up to the end of the chunks and the trailer.
        first->finish();
        second->finish();
        EXPECT_EQ(ClientRequest::COMPLETE, second->responseState());
        ClientRequest::ptr third = conn->request(head("/3"));
        third->doRequest();
        // The third answer starts where the second one ended, so a single byte left behind would
        // break it.
        EXPECT_EQ("ok", readAll(third->responseStream()));
        EXPECT_TRUE(conn->newRequestsAllowed());
    });
}

TEST_F(ScriptTest, DroppingAStreamHandedOutLeavesAnEmptyPointer)
{
    ASSERT_TRUE(
        start({"head", "t:HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", "sleep:0.2"}));
    run([&](ClientConnection::ptr conn) {
        ClientRequest::ptr request = conn->request(head("/1"));
        request->doRequest();
        Stream::ptr body = request->responseStream();
        // While the caller holds the stream, asking again gives the same object.
        EXPECT_EQ(body, request->responseStream());
        body.reset();
        // The request does not keep the stream alive once it has been handed out, so a caller who
        // still needs the body must hold on to the pointer. Asking again does not create a second
        // stream.
        EXPECT_FALSE(request->responseStream());
    });
}

TEST_F(ScriptTest, CancelWhileReadingFailsEveryLaterExchange)
{
    // The peer takes both requests and then stays silent, so both readers are still waiting when
    // the cancel comes.
    ASSERT_TRUE(start({"head", "head", "sleep:3"}));
    std::string firstOutcome, secondOutcome;
    run([&](ClientConnection::ptr conn) {
        ClientRequest::ptr first = conn->request(head("/1"));
        first->doRequest();
        ClientRequest::ptr second = conn->request(head("/2"));
        second->doRequest();
        Future<Void> done1, done2;
        // The reader runs on a fiber of its own, because this one has to go on to cancel it. The
        // outcome is stored before the signal, so it is final once the wait has returned.
        Scheduler::current()->schedule(boost::function<void()>([&] {
            try {
                first->ensureResponse();
                firstOutcome = "answer";
            } catch (const OperationAbortedException &) {
                firstOutcome = "aborted";
            }
            done1.signal();
        }));
        Scheduler::current()->schedule(boost::function<void()>([&] {
            try {
                second->ensureResponse();
                secondOutcome = "answer";
            } catch (const PriorRequestFailedException &) {
                secondOutcome = "prior";
            }
            done2.signal();
        }));
        // Both readers are parked: one on the socket, one in the queue. A busy machine may take
        // a while to run them there; whatever happens, the cancel below ends both, so the readers
        // never outlive this frame.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // HEADERS means the first reader is waiting for its answer's head, WAITING that the second
        // is queued behind it. The yield lets them get there, and the deadline bounds the loop.
        while ((first->responseState() != ClientRequest::HEADERS ||
                second->responseState() != ClientRequest::WAITING) &&
               std::chrono::steady_clock::now() < until)
            Scheduler::yield();
        EXPECT_EQ(ClientRequest::WAITING, second->responseState());
        // The cancel wakes the reader on the socket with an aborted operation. The one behind it
        // is told that a prior request failed, as its answer can no longer be found on the
        // connection.
        first->cancel(true);
        done1.wait();
        done2.wait();
        EXPECT_THROW(conn->request(head("/3")), PriorRequestFailedException);
    });
    EXPECT_EQ("aborted", firstOutcome);
    EXPECT_EQ("prior", secondOutcome);
}

TEST_F(ScriptTest, ChunkedRequestBodyWithTrailer)
{
    // The step reads the whole request with body and trailer before it answers, so the comparison
    // below covers everything that was sent.
    ASSERT_TRUE(start({"req", "t:" + ok2, "sleep:0.2"}));
    run([&](ClientConnection::ptr conn) {
        Request put = head("/up", PUT);
        put.general.transferEncoding.push_back(ValueWithParameters("chunked"));
        ClientRequest::ptr request = conn->request(put);
        Stream::ptr body = request->requestStream();
        // The two writes show up on the wire as two chunks, of 6 and 5 bytes.
        writeAll(*body, "hello ");
        writeAll(*body, "world");
        // Has to be set before the body is closed, because closing sends the last chunk and the
        // trailer right behind it.
        request->requestTrailer().extension["X-Check"] = "7";
        body->close();
        EXPECT_EQ(ClientRequest::COMPLETE, request->requestState());
        EXPECT_EQ("ok", readAll(request->responseStream()));
    });
    EXPECT_EQ("PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: 127.0.0.1\r\n\r\n"
              "6\r\nhello \r\n5\r\nworld\r\n0\r\nX-Check: 7\r\n\r\n",
              received());
}

TEST_F(ScriptTest, RequestBodiesOfKnownLength)
{
    // The second request is read by its head alone, since its body will not be completed.
    ASSERT_TRUE(start({"req", "t:" + ok2, "head", "t:" + ok2, "sleep:0.2"}));
    run([&](ClientConnection::ptr conn) {
        Request post = head("/p", POST);
        post.entity.contentLength = 0;
        ClientRequest::ptr empty = conn->request(post);
        // A stream is handed out even for a length of 0; it accepts no bytes, and a write to it
        // fails without harming the exchange.
        Stream::ptr body = empty->requestStream();
        EXPECT_EQ(ClientRequest::COMPLETE, empty->requestState())
            << "no body follows a length of 0";
        EXPECT_THROW(writeAll(*body, "x"), WriteBeyondEofException);
        EXPECT_EQ("ok", readAll(empty->responseStream()));

        // The same request object is used again with a length of 10, of which 4 bytes are written.
        post.entity.contentLength = 10;
        ClientRequest::ptr shortBody = conn->request(post);
        body = shortBody->requestStream();
        writeAll(*body, "four");
        // Six bytes missing: the peer would take the next request for them.
        EXPECT_THROW(body->close(), UnexpectedEofException);
        // The head with its length has already gone out and cannot be taken back, so the
        // connection is given up.
        EXPECT_FALSE(conn->newRequestsAllowed());
        EXPECT_THROW(conn->request(head("/after")), PriorRequestFailedException);
    });
}

TEST_F(ScriptTest, IdleCallbackRunsOnlyWhenNothingIsOutstanding)
{
    // The peer holds the answer back for a while, which gives an idle timer wrongly left running
    // during the wait time to fire.
    ASSERT_TRUE(start({"head", "sleep:0.3", "t:" + ok2, "sleep:1"}));
    std::atomic<int> idle(0);
    run(
        [&](ClientConnection::ptr conn) {
            conn->idleTimeout(100000, [&] { ++idle; });
            ClientRequest::ptr request = conn->request(head("/1"));
            request->doRequest();
            request->ensureResponse();
            EXPECT_EQ(0, idle.load()) << "not while the answer was awaited";
            EXPECT_EQ("ok", readAll(request->responseStream()));
            // Polls until the callback has run, at most 200 times, so a callback that does not
            // come fails the check below instead of hanging the test.
            for (int i = 0; i < 200 && idle.load() == 0; ++i)
                sleep(m_ioManager, 10000);
            // Exactly one: the callback is not repeated while the connection stays idle.
            EXPECT_EQ(1, idle.load());
            // One request has been made already, so a limit of 1 takes effect at once.
            conn->maxRequests(1);
            EXPECT_FALSE(conn->newRequestsAllowed()) << "the request limit is reached";
        },
        true);
}

TEST_F(ScriptTest, ReadTimeOutEndsAWaitForAnAnswer)
{
    // The peer reads the request and stays silent but connected, so the wait can end neither with
    // an answer nor with a close. The time-out is set before the request and needs the timer
    // manager asked for in the last argument of run().
    ASSERT_TRUE(start({"head", "sleep:3"}));
    run(
        [&](ClientConnection::ptr conn) {
            conn->readTimeout(200000);
            ClientRequest::ptr request = conn->request(head("/1"));
            request->doRequest();
            EXPECT_THROW(request->ensureResponse(), TimedOutException);
        },
        true);
}

}  // namespace
