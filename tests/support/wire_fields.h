// Which field numbers a message puts on the wire: reads the top level of its
// serialized bytes, so presence is checked on what a server receives.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <cstdint>
#include <set>
#include <string>

namespace vestro::testing {

inline std::set<int> FieldsOnWire(const google::protobuf::Message& msg) {
  std::string bytes = msg.SerializeAsString();
  std::set<int> fields;
  size_t i = 0;
  auto varint = [&]() {
    uint64_t v = 0;
    int shift = 0;
    while (i < bytes.size()) {
      auto b = static_cast<uint8_t>(bytes[i++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
      shift += 7;
    }
    return v;
  };
  while (i < bytes.size()) {
    uint64_t key = varint();
    fields.insert(static_cast<int>(key >> 3));
    switch (key & 7) {
      case 0: varint(); break;
      case 1: i += 8; break;
      case 2: i += varint(); break;
      case 5: i += 4; break;
      default: ADD_FAILURE() << "unexpected wire type"; return fields;
    }
  }
  return fields;
}

}  // namespace vestro::testing
