// The JSON text of a recorded message, written straight from the message.
//
// The text is the one the receiver has always recorded: the message's
// protobuf JSON form (wire field names, an optional field exactly when it is
// set, 64-bit integers as strings, times as RFC 3339 text) read into
// nlohmann::json and written again, so with the keys of every object in
// byte order, numbers as nlohmann writes them and strings escaped as it
// escapes them. Going through both libraries takes some twenty times the
// message's size in memory and seconds for a large batch; MessageJson
// writes the same text in one pass over the message.
//
// What the single pass does not cover (bytes and enum fields, well-known
// types other than Timestamp, maps with keys other than strings, a time out
// of protobuf's range, a -0 in a field without presence) goes the long way
// through both libraries, with the same result.
//
// Thread safety: pure functions.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace vestro::receiver {

// Appends the JSON text of `m` to `out`.
void AppendMessageJson(const google::protobuf::Message& m, std::string& out);

// The single pass alone: appends the text and returns true, or returns
// false (with `out` as it was) when the message needs the long way.
[[nodiscard]] bool AppendMessageJsonDirect(const google::protobuf::Message& m, std::string& out);

// Appends `text` as a JSON string, escaped as nlohmann::json escapes it
// (the text being valid UTF-8).
void AppendJsonString(std::string_view text, std::string& out);

}  // namespace vestro::receiver
