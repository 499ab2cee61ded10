#pragma once
// Certificate bundles (PEM) as the TLS library will load them.

#include <string>

namespace VORN {

// Reads the PEM bundle at path the way the TLS library loads a CA file.
// Returns the number of certificates (1 or more) on success. Returns 0 with
// the reason in *error when path is a directory, cannot be read, holds a
// malformed PEM block or holds no certificate at all.
int CountPemCertificates(const std::string& path, std::string* error);

}  // namespace VORN
