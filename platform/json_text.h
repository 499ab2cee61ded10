#pragma once
// Compact JSON text of the daemon's values. Strings are Latin-1 and go out
// byte for byte (bytes >= 0x80 are not re-encoded); control characters are
// escaped; object members come in ascending byte order of their keys.

#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <string>

namespace VORN {

// A writer with those settings, for writing several values into one stream.
std::unique_ptr<Json::StreamWriter> NewCompactJsonWriter();

// The compact text of value.
std::string JsonText(const Json::Value& value);

}  // namespace VORN
