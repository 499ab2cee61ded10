#pragma once
// File helpers: reading files for attachments, creating directories and
// replacing files whole. Every function that takes an error pointer accepts
// a null one.

#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/u_string.h"

namespace VORN {

// Creates dir and its missing parents (like mkdir -p) with the given mode
// for new directories. true when dir exists afterwards; false with the
// reason in *error.
bool MakeDirs(const std::string& dir, unsigned mode, std::string* error);

// Whether WriteFileAtomic waits until the data has reached the disk.
enum class Durability {
    // The file may be lost or empty after a crash of the machine; right for
    // files written again whenever they are needed (cards, the photo cache),
    // where syncing would cost seconds per message on an SD card.
    Cache,
    // Data and file are synced before the rename, and the directory after
    // it: the new file survives a crash of the machine.
    Synced,
};

// Writes data to path through a temporary file in the same directory and a
// rename, so readers never see half a file and an earlier file is replaced
// whole; the file gets mode 0600 whatever the umask, and a symbolic link at
// path is replaced, never followed. true on success; false with the reason
// in *error, leaving no temporary file behind and an earlier file as it was.
bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error,
                     Durability durability = Durability::Cache);
// The same for the size bytes at data, written from where they are (a photo
// still in its database result).
bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size, std::string* error,
                     Durability durability = Durability::Cache);

// Marks the descriptor under stream close-on-exec, for a file a library
// opened without it (spdlog's log file): a re-executed daemon must not
// inherit it. true on success; false when stream is null or fcntl fails.
bool SetCloseOnExec(std::FILE* stream);
// Reads the whole regular file at path into *out. true with its bytes, or
// with *missing set (and *out empty) when there is no such file; false with
// the reason in *error when it exists but cannot be read (no permission, not
// a regular file, too large for memory).
bool ReadWholeFile(const std::string& path, std::string* out, bool* missing, std::string* error);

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
