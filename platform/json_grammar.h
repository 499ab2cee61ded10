#pragma once
// Strict reading of JSON text: exactly the grammar of RFC 8259, nothing
// more. jsoncpp, even configured strictly, lets raw control characters in
// strings, loose numbers ("00", "+1", "1.") and comments through; a reply
// that is not JSON must never be judged as if it were.

#include <json/value.h>

#include <cstddef>
#include <string>

namespace VORN {

// Deepest nesting of arrays and objects that is read; deeper text is
// refused like any other text that is not JSON.
constexpr int kJsonMaxDepth = 512;

// Reads text[0, length) as one JSON value, with nothing but whitespace
// (space, tab, LF, CR) before and after it.
//
// On success stores the value in *value, empties *error and returns true.
// The value is what jsoncpp would build from the same text: strings hold
// their bytes as they stand (bytes of 0x80 and above are kept as they are,
// so UTF-8 and Latin-1 both pass) with escapes decoded to UTF-8; a \u
// escape of a lone surrogate, which names no character, becomes U+FFFD;
// integers that fit 64 bits are integers (Int64, or UInt64 above its
// range), every other number a double. A number beyond the double's range
// is still JSON and reads as infinite (jsoncpp refuses it). Every value
// carries the offsets of its text, as jsoncpp's reader sets them
// (getOffsetStart and getOffsetLimit, bytes from text): a number's own
// token, for a caller that must judge it on its digits.
//
// On failure returns false, leaves *value null and puts into *error what is
// wrong and the offset of the offending byte. Never throws; the nesting
// limit keeps the stack bounded for any input.
bool ParseStrictJson(const char* text, std::size_t length, Json::Value* value, std::string* error);

}  // namespace VORN
