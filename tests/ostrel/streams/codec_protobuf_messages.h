#pragma once
// Messages for the protocol-buffer adapter tests: protobuf's own descriptor types, so that no
// generated code is needed.
#include <algorithm>
#include <string>

#include <google/protobuf/descriptor.pb.h>

#include "ostrel/buffer.h"

namespace kivotest {

// A message whose serialised form has about `bytes` bytes.
inline google::protobuf::FileDescriptorProto sampleMessage(size_t bytes)
{
    google::protobuf::FileDescriptorProto m;
    m.set_name("kivosync/patch.proto");
    m.set_package("kivo.patch");
    size_t i = 0;
    while (static_cast<size_t>(m.ByteSizeLong()) < bytes) {
        auto *type = m.add_message_type();
        type->set_name("Message" + std::to_string(i++));
        auto *field = type->add_field();
        field->set_name("field_with_a_long_name_" + std::to_string(i));
        field->set_number(static_cast<int>(i));
    }
    return m;
}

// The bytes of `text` spread over segments of the given size.
inline Ostrel::Buffer segmented(const std::string &text, size_t segment)
{
    Ostrel::Buffer buffer;
    for (size_t off = 0; off < text.size(); off += segment) {
        Ostrel::Buffer piece;
        piece.appendBytes(text.data() + off, std::min(segment, text.size() - off));
        buffer.appendBuffer(piece);
    }
    return buffer;
}

}  // namespace kivotest
