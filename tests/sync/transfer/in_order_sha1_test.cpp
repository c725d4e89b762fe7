// The digest a download's decoding takes of the plaintext while writing it: given exactly when the
// file was written once, in order from its start, and ends where the digest ends.
#include "sync/transfer/in_order_sha1.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/buffer.h"
#include "ostrel/streams/memory.h"
#include "ostrel/string.h"

namespace {

// Each case replays its writes on a fresh stream, then compares the digest with one taken
// separately over the bytes the file ended up holding.
TEST(InOrderSha1, DigestOnlyOfAFileWrittenOnceInOrder)
{
    const std::string content = "0123456789abcdef";
    struct Case
    {
        const char *name;
        std::function<void(Sync::InOrderSha1Stream &)> writes;
        bool digested;
    } cases[] = {
        // A small file decoded from one area: one write, and no size set after it.
        {"one write, no size set", [&](Sync::InOrderSha1Stream &s) { s.write(content.data(), 16); },
         true},
        {"in pieces, size set to the end",
         [&](Sync::InOrderSha1Stream &s) {
             // A seek to the current position breaks no order, and 5 + 11 = 16 makes the truncate
             // match the end already written.
             s.seek(0);
             s.write(content.data(), 5);
             s.write(content.data() + 5, 11);
             s.truncate(16);
         },
         true},
        {"through a buffer",
         [&](Sync::InOrderSha1Stream &s) {
             Ostrel::Buffer b;
             b.appendBytes(content);
             s.write(b, b.readableSize());
         },
         true},
        {"an empty file", [](Sync::InOrderSha1Stream &) {}, true},
        {"size set past the end (a zero tail)",
         [&](Sync::InOrderSha1Stream &s) {
             // Only bytes 0 to 9 were written, so a digest of them would not cover the six bytes
             // the new size adds.
             s.write(content.data(), 10);
             s.truncate(16);
         },
         false},
        {"size set short of the end",
         [&](Sync::InOrderSha1Stream &s) {
             // All 16 bytes have been hashed by now, but the file keeps only 10.
             s.write(content.data(), 16);
             s.truncate(10);
         },
         false},
        {"a gap (a zero area skipped)",
         [&](Sync::InOrderSha1Stream &s) {
             // Bytes 6 to 9 are skipped: the file is 16 long with only 12 written.
             s.write(content.data(), 6);
             s.seek(10);
             s.write(content.data() + 10, 6);
         },
         false},
        {"written again from the start",
         [&](Sync::InOrderSha1Stream &s) {
             // The final content is the same as after one pass, yet the second pass alone must
             // cost the digest.
             s.write(content.data(), 16);
             s.seek(0);
             s.write(content.data(), 16);
         },
         false},
        {"the tail before the head",
         [&](Sync::InOrderSha1Stream &s) {
             // The file ends up complete, but SHA-1 depends on order and the tail came first.
             s.seek(8);
             s.write(content.data() + 8, 8);
             s.seek(0);
             s.write(content.data(), 8);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<Ostrel::MemoryStream> file(new Ostrel::MemoryStream());
        Sync::InOrderSha1Stream digesting(file);
        c.writes(digesting);
        const std::string bytes = file->buffer().asString();
        if (c.digested) {
            EXPECT_EQ(Ostrel::sha1(bytes), digesting.digest());
        } else {
            // An empty result means no digest, unlike the empty file above, which still gets the
            // SHA-1 of zero bytes.
            EXPECT_EQ("", digesting.digest());
        }
    }
}

}  // namespace
