// Protocol-buffer adapters against python3's protobuf on the same bytes.
#include <string>

#include <gtest/gtest.h>

#include "ostrel/buffer.h"
#include "ostrel/protobuf.h"
#include "ostrel/streams/codec_protobuf_messages.h"
#include "ostrel/streams/codec_streams.h"

using namespace Ostrel;
using google::protobuf::FileDescriptorProto;
using kivotest::sampleMessage;
using kivotest::segmented;

TEST(CodecProtobufPeer, PythonParsesOursAndWeParseItsBytes)
{
    FileDescriptorProto m = sampleMessage(20000);
    Buffer buffer;
    serializeToBuffer(m, buffer);
    kivotest::TempDir dir;
    // The script adds one message type named after the package and the number of types. Python
    // evaluates the right-hand side before add() runs, so that number does not include the new
    // entry.
    kivotest::writeFile(
        dir.file("script.py"),
        "import sys\n"
        "from google.protobuf import descriptor_pb2\n"
        "m = descriptor_pb2.FileDescriptorProto()\n"
        "m.ParseFromString(sys.stdin.buffer.read())\n"
        "m.message_type.add().name = 'FromPython:%s:%d' % (m.package, len(m.message_type))\n"
        "sys.stdout.buffer.write(m.SerializeToString())\n");
    auto r = kivotest::runCommand(kivotest::python3() + " '" + dir.file("script.py") + "'",
                                  buffer.asString());
    ASSERT_EQ(r.status, 0);
    FileDescriptorProto back;
    // Segments of 333 bytes make the parser cross many boundaries within fields.
    parseFromBuffer(back, segmented(r.out, 333));
    // One extra entry is required before the next check indexes it.
    ASSERT_EQ(back.message_type_size(), m.message_type_size() + 1);
    EXPECT_EQ(back.message_type(m.message_type_size()).name(),
              "FromPython:kivo.patch:" + std::to_string(m.message_type_size()));
    // With the added entry removed, the message must serialise to the same bytes as the original,
    // so nothing was lost on the way through python.
    back.mutable_message_type()->RemoveLast();
    EXPECT_EQ(back.SerializeAsString(), m.SerializeAsString());
}
