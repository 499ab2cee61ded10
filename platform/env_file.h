#pragma once
// Environment files as systemd 252's EnvironmentFile= reads them (the
// systemd of Debian 12), so that an operator can try the very file a
// service unit will use and hear what systemd would silently skip.

#include <string>
#include <utility>
#include <vector>

namespace VORN {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// What a file gives: the assignments systemd keeps, in file order (a later
// one for the same name wins), and "line N: ..." for every line systemd
// ignores or reads otherwise than it looks (N counts physical lines).
struct EnvFileText {
    EnvAssignments assignments;
    std::vector<std::string> ignored;
};

// Parses text as systemd 252 does: comments only where a line starts ('#'
// or ';'; one ending in a backslash comments out the next line too); quotes
// only where a value starts, any number of them, with white space between
// them skipped; backslash escapes outside quotes and within double quotes;
// quoted values may span lines; CR ends a line like LF; a quote left open
// takes the rest of the file. Lines without '=' and names that are not
// variable names are ignored, as systemd ignores them. On success returns
// true with *out filled. When systemd would refuse the whole file (a name
// or value that is not valid UTF-8, a NUL byte) returns false with
// "line N: reason" in *error; *out is filled all the same, so that a check
// can go on with what the file says.
bool ParseEnvironmentText(const std::string& text, EnvFileText* out, std::string* error);

// Reads path and puts its assignments into the process environment, later
// ones winning; variables named in replaced are removed first, so that what
// the file leaves unset takes its default as under the unit. On success
// returns true: *ignored holds the lines systemd ignores and *refused why
// systemd would not load the file (empty when it would), each naming the
// file. On failure (a directory, an unreadable file) returns false with one
// line naming the file in *error, and the environment is unchanged.
bool LoadEnvironmentFile(const std::string& path, const std::vector<std::string>& replaced,
                         std::vector<std::string>* ignored, std::string* refused, std::string* error);

}  // namespace VORN
