// The parts of the client that need no peer: the body rule and how a connection takes its stream.
#include "ostrel/http/client.h"

#include <gtest/gtest.h>

#include "ostrel/streams/buffered.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/singleplex.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

// Each row goes through hasMessageBody twice, with the last argument false and then true, and each
// result has its own expected column. The columns differ only in the "identity only" and "length
// 0" rows, so that argument matters just where the length is a known 0.
TEST(HasMessageBodyTest, TheBodyRule)
{
    struct Case
    {
        const char *name;
        std::string method;
        // 0 marks a request and any other value the status of an answer to the method: CONNECT has
        // no body with 0 or 200, but has one with 407.
        int status;
        std::vector<std::string> codings;
        unsigned long long length;
        std::string type;
        bool body;
        bool bodyWithEmpty;
    };
    // Stands for a message that gives no length, unlike 0, which is a length. With it a plain GET
    // answer has a body that runs until close, while a plain request has none.
    const unsigned long long none = ~0ull;
    const std::vector<Case> cases = {
        {"CONNECT request", CONNECT, 0, {"chunked"}, 5, "", false, false},
        {"CONNECT answer 200", CONNECT, 200, {}, 5, "", false, false},
        {"CONNECT answer 407", CONNECT, 407, {}, 5, "", true, true},
        {"TRACE request", TRACE, 0, {}, 5, "", false, false},
        {"HEAD answer", HEAD, 200, {}, 1000, "", false, false},
        {"HEAD request with length", HEAD, 0, {}, 3, "", true, true},
        {"1xx", GET, 101, {}, 5, "", false, false},
        {"204", GET, 204, {"chunked"}, none, "", false, false},
        {"304", GET, 304, {}, 5, "", false, false},
        {"identity only", GET, 200, {"identity"}, 0, "", false, true},
        {"chunked", GET, 200, {"Chunked"}, 0, "", true, true},
        {"length 0", POST, 0, {}, 0, "", false, true},
        {"length", POST, 0, {}, 9, "", true, true},
        {"multipart", GET, 200, {}, none, "multipart", true, true},
        {"multipart request", POST, 0, {}, none, "multipart", true, true},
        {"Multipart is not multipart", POST, 0, {}, none, "Multipart", false, false},
        {"answer until close", GET, 200, {}, none, "", true, true},
        {"request without anything", GET, 0, {}, none, "", false, false},
    };
    for (const Case &c : cases) {
        GeneralHeaders general;
        // Case does not matter for codings: "Chunked" gives a body despite length 0. "identity"
        // alone leaves the decision to the length.
        for (const std::string &coding : c.codings)
            general.transferEncoding.push_back(ValueWithParameters(coding));
        EntityHeaders entity;
        entity.contentLength = c.length;
        entity.contentType.type = c.type;
        // The same in every row, so only the type can decide the multipart rows, and there case
        // does matter.
        entity.contentType.subtype = "x";
        EXPECT_EQ(c.body,
                  ConnectionBase::hasMessageBody(general, entity, c.method, c.status, false))
            << c.name;
        EXPECT_EQ(c.bodyWithEmpty,
                  ConnectionBase::hasMessageBody(general, entity, c.method, c.status, true))
            << c.name;
    }
}

TEST(ClientConnectionTest, StreamIsBufferedOnlyWhenItCannotSearchOrPutBack)
{
    Stream::ptr memory(new MemoryStream());
    // Memory can search but not take bytes back.
    ClientConnection::ptr wrapped(new ClientConnection(memory));
    EXPECT_NE(memory, wrapped->stream());
    EXPECT_TRUE(dynamic_cast<BufferedStream *>(wrapped->stream().get()));
    // A read-only buffered stream can do both.
    Stream::ptr buffered(new BufferedStream(Stream::ptr(
        new SingleplexStream(Stream::ptr(new MemoryStream()), SingleplexStream::READ))));
    ClientConnection::ptr direct(new ClientConnection(buffered));
    // The very same pointer must come back, which shows that no second buffer was put around it.
    EXPECT_EQ(buffered, direct->stream());
    // This holds only because wrapped is constructed before direct; gaps between the ids are
    // allowed.
    EXPECT_LT(wrapped->connectionId(), direct->connectionId()) << "ids count up";
    EXPECT_TRUE(direct->newRequestsAllowed());
}

}  // namespace
