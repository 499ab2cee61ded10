#pragma once
// Small C-string helpers of the utility library, used by the database layer.

#include <cstddef>
#include <string>

// Removes white space (blank, tab, CR, LF, VT, FF) at both ends, in place.
void utils_trim(std::string& text);
void utils_trim(char* text);

// The leading integer of a text whose first character is a digit, '+' or
// '-'; 0 for anything else. Values beyond the int range saturate at
// INT_MIN / INT_MAX instead of overflowing.
int utils_atoi(const char* text);

// Writes the text of value in the given base (2 to 36) into out, which must
// hold at least 34 bytes; returns out. An unsupported base writes "".
char* utils_itoa(int value, char* out, int base);

// Lower-cases ASCII letters in place; other bytes are left alone.
void utils_strlower(char* text);

// Trims white space at both ends of a zero-terminated text, in place.
void u_trim2(char* text);

// Replaces every `from` among the first `count` characters by `to`
// (stopping early at the terminator); returns the number replaced.
std::size_t utils_replace(char* text, char from, char to, std::size_t count);
std::size_t utils_replace(std::string& text, char from, char to, std::size_t count);

// text on one line: every line break (CR or LF) a blank, blanks at the end
// removed. For a record or a status field that a break would split; database
// and library messages end with one.
std::string OneLine(std::string text);
