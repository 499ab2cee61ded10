#pragma once
// Directory and file helpers of the context's caches.

#include <cstddef>
#include <string>

namespace VORN {

// Creates dir and its missing parents (like mkdir -p) with the given mode
// for new directories. true when dir exists afterwards; false with the
// reason in *error.
bool MakeDirs(const std::string& dir, unsigned mode, std::string* error);

// Writes data to path through a temporary file in the same directory and a
// rename, so readers never see half a file; the file gets mode 0600 and a
// symbolic link at path is replaced, never followed. true on success; false
// with the reason in *error, leaving no temporary file behind.
bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error);
// The same for the size bytes at data, written from where they are.
bool WriteFileAtomic(const std::string& path, const void* data, std::size_t size, std::string* error);

}  // namespace VORN
