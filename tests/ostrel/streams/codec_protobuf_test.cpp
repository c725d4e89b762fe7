// Protocol-buffer adapters over Buffer, checked with protobuf's own descriptor messages.
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include "ostrel/buffer.h"
#include "ostrel/protobuf.h"
#include "ostrel/streams/codec_streams.h"

using namespace Ostrel;
using google::protobuf::FileDescriptorProto;

#include "ostrel/streams/codec_protobuf_messages.h"

using kivotest::sampleMessage;
using kivotest::segmented;

// The buffer has to grow by just the message's own bytes, with no length prefix, and whatever it
// held before must stay in front.
TEST(CodecProtobuf, SerializedSizeIsExactlyTheMessage)
{
    FileDescriptorProto m = sampleMessage(3000);
    Buffer buffer;
    serializeToBuffer(m, buffer);
    EXPECT_EQ(buffer.readableSize(), m.ByteSizeLong());
    EXPECT_EQ(buffer.asString(), m.SerializeAsString());
    // appends after bytes already there
    Buffer withHead;
    withHead.appendBytes("head", 4);
    serializeToBuffer(m, withHead);
    EXPECT_EQ(withHead.asString(), "head" + m.SerializeAsString());
}

TEST(CodecProtobuf, ParsesAcrossSegmentsAsFromOneBlock)
{
    FileDescriptorProto m = sampleMessage(5000);
    std::string bytes = m.SerializeAsString();
    // The sizes run from one byte per segment, which splits every multi-byte value, up to 100000,
    // which keeps the message in one piece. Only the split cases must show more than one segment.
    for (size_t segment : {1, 7, 1024, 100000}) {
        Buffer buffer = segmented(bytes, segment);
        if (segment < bytes.size()) {
            EXPECT_GT(buffer.segmentCount(), 1u);
        }
        FileDescriptorProto parsed;
        parseFromBuffer(parsed, buffer);
        EXPECT_EQ(parsed.SerializeAsString(), bytes) << segment;
        EXPECT_EQ(buffer.readableSize(), bytes.size());  // not consumed
    }
}

TEST(CodecProtobuf, InvalidBytesRaiseAndStay)
{
    Buffer buffer;
    // Each of these bytes says that another follows, but a varint has at most ten, so not even the
    // first tag can be read.
    buffer.appendBytes("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11);
    FileDescriptorProto parsed;
    try {
        parseFromBuffer(parsed, buffer);
        ADD_FAILURE() << "parsed";
    } catch (const std::invalid_argument &e) {
        // The exception text names the argument at fault.
        EXPECT_STREQ(e.what(), "buffer");
    }
    EXPECT_EQ(buffer.readableSize(), 11u);
}

TEST(CodecProtobuf, EmptyBufferIsAnEmptyMessage)
{
    // The target starts with a name set, so the check below shows that parsing clears old content
    // even when there is nothing to read.
    FileDescriptorProto parsed = sampleMessage(10);
    Buffer empty;
    parseFromBuffer(parsed, empty);
    EXPECT_FALSE(parsed.has_name());
    EXPECT_EQ(parsed.message_type_size(), 0);
}

TEST(CodecProtobuf, MissingRequiredFieldRefusesToSerialize)
{
    // NamePart is one of the few descriptor messages with required fields, and just one of its two
    // is set here.
    google::protobuf::UninterpretedOption::NamePart part;
    part.set_name_part("only half");  // is_extension is required too
    Buffer buffer;
    try {
        serializeToBuffer(part, buffer);
        ADD_FAILURE() << "serialised";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "proto");
    }
}

TEST(CodecProtobuf, InputAdapterBacksUpAndSkipsAcrossViews)
{
    Buffer buffer = segmented("abcdefghij", 4);  // abcd efgh ij
    BufferZeroCopyInputStream in(buffer);
    const void *data;
    int size;
    ASSERT_TRUE(in.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char *>(data), size), "abcd");
    ASSERT_TRUE(in.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char *>(data), size), "efgh");
    // 8 bytes have been handed out, so backing up 6 leaves 2. That reaches past the last view of 4
    // bytes, further than protobuf's interface asks of a stream.
    in.BackUp(6);  // back into the first view
    EXPECT_EQ(in.ByteCount(), 2);
    // Only the rest of the first view comes back, not a whole segment.
    ASSERT_TRUE(in.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char *>(data), size), "cd");
    // Skips "efg" within the second view: 4 + 3 = 7.
    EXPECT_TRUE(in.Skip(3));
    EXPECT_EQ(in.ByteCount(), 7);
    ASSERT_TRUE(in.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char *>(data), size), "h");
    // Only "ij" is left, so skipping 5 fails, and it also uses up those two bytes: the Next that
    // follows finds nothing.
    EXPECT_FALSE(in.Skip(5));
    EXPECT_FALSE(in.Next(&data, &size));
}

TEST(CodecProtobuf, OutputAdapterCommitsOnlyWhatWasNotBackedUp)
{
    Buffer buffer;
    {
        BufferZeroCopyOutputStream out(buffer, 16);
        void *data;
        int size;
        ASSERT_TRUE(out.Next(&data, &size));
        EXPECT_GE(size, 1);
        std::memset(data, 'x', size);
        // Keeps three bytes of the piece, whatever size it had.
        out.BackUp(size - 3);
        // The count already includes the three bytes that the buffer does not show yet.
        EXPECT_EQ(out.ByteCount(), 3);
        EXPECT_EQ(buffer.readableSize(), 0u);  // pending until the next piece or the end
    }
    // The adapter commits its pending bytes when it is destroyed, so the buffer is complete only
    // after the inner block.
    EXPECT_EQ(buffer.asString(), "xxx");
}
