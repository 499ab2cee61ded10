#pragma once
// Reading of date-time values as the database sends them as text.

#include <string>

#include "platform/datetime.h"

namespace VORN {

// Parses a date-time text by position after trimming it: with 19 or more
// characters "YYYY-MM-DD HH:MM:SS" (anything from character 19 on, such as
// fractions of a second or a time zone, is ignored); with exactly 10
// characters "YYYY-MM-DD" at midnight. Separators are not checked; each
// piece is read as a decimal number of its own (a piece that is not a
// number reads as 0). The empty text and every other length give the
// all-zero value, which stands for "no value".
sDateTime ParseDbDateTime(std::string text);

}  // namespace VORN
