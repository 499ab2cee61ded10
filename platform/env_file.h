#pragma once
// Environment files as systemd's EnvironmentFile= reads them, so that an
// operator can try the very file a service unit will use.

#include <string>
#include <utility>
#include <vector>

namespace VORN {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// Parses text in EnvironmentFile= syntax: KEY=VALUE lines; blank lines and
// lines starting with '#' or ';' ignored; white space around the key and
// before the value ignored, trailing white space of an unquoted value cut;
// '...' taken literally, "..." with \" \\ \` \$ escapes, both may span
// lines; a backslash outside quotes takes the next character literally and
// at the end of a line joins the next one. On success returns true with the
// assignments in file order in *out. On failure (a line that is not
// KEY=VALUE, a key that is not a variable name, a quote left open) returns
// false with "line N: reason" in *error; *out is then unspecified.
bool ParseEnvironmentText(const std::string& text, EnvAssignments* out, std::string* error);

// Reads path and puts its assignments into the process environment, later
// ones winning; variables named in replaced are removed first, so that what
// the file leaves unset takes its default as under the unit. On failure
// (unreadable file, or a parse error as above) returns false with one line
// naming the file in *error, and the environment is unchanged.
bool LoadEnvironmentFile(const std::string& path, const std::vector<std::string>& replaced, std::string* error);

}  // namespace VORN
