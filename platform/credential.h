#pragma once
// Access credentials: the secret text that an invitation's QR code carries
// and that the site's reader checks.

#include <string>

#include "platform/u_string.h"

namespace VORN {

// Returns 128 bits from the operating system's random source (getrandom(2),
// or /dev/urandom where that call is missing) as 32 lower-case hexadecimal
// characters. On failure of the source returns the empty text and, when
// error is not null, stores the reason in *error; it never falls back to a
// weaker generator.
u_string NewAccessCredential(std::string* error);

}  // namespace VORN
