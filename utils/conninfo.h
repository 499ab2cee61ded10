#pragma once
// Connection strings as the operator may see them in the log.

#include <string>

namespace VORN {

// Where a libpq connection string leads, for log lines: its host, port,
// dbname and user settings ("host=db port=5432 dbname=x user=y"), never its
// password or other options. "(unreadable connection string)" when libpq
// cannot parse it; "(libpq defaults)" when it names none of these.
std::string DescribeConnection(const std::string& conninfo);

// The connection string as keyword=value pairs of every setting it makes,
// with the password's value replaced by "********", for showing the
// effective settings to the operator. "(unreadable connection string)" when
// libpq cannot parse it.
std::string RedactConnection(const std::string& conninfo);

// true when libpq can parse conninfo (a keyword/value string or a URI); false
// with the reason, on one line, in *error, as DescribeUnreadable gives it.
bool CheckConnectionString(const std::string& conninfo, std::string* error);

// Why libpq could not parse conninfo, told without a secret: libpq's reason
// (message) with every quoted token but "=", "]" and libpq's keywords replaced by
// "...", since libpq quotes the stretch it stumbled on, which may be part
// of a password; then the string as MaskConnectionText shows it.
std::string DescribeUnreadable(const std::string& conninfo, const std::string& message);

// The connection string's text with everything after "password=" (also
// "sslpassword=", in either form) and a URI's user information replaced by
// "********": safe to show even when libpq cannot parse it.
std::string MaskConnectionText(const std::string& conninfo);

}  // namespace VORN
