#pragma once
// File helpers used by the message senders to attach images and photos.

#include "platform/u_string.h"

namespace VORN {

class sFile {
public:
    // Reads the whole regular file at path and returns it as standard Base64
    // (RFC 4648 alphabet, '=' padding, no line breaks). Returns the empty
    // text when the file is missing, unreadable, not a regular file (a
    // directory, a FIFO, a device), empty, or too large to hold in memory;
    // callers treat the empty text as "no file".
    static u_string ReadBinaryToBase64String(const u_string& path);

    // Returns the last component of path, extension included ("a/b.png" ->
    // "b.png", "b.png" -> "b.png"). A path that ends in '/' or is empty gives
    // the empty text.
    static u_string GetFileName(const u_string& path);
};

}  // namespace VORN
