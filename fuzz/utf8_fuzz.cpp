// UTF-8 detection and decoding of u_string against the reference reading:
// every byte string is judged alike, and valid text decodes to exactly one
// Latin-1 byte per character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/u_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzzsupport::Escaped;
    using fuzzsupport::Require;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned> codePoints;
    const bool valid = fuzzsupport::ReferenceUtf8(bytes, &codePoints);

    u_string text(bytes);
    Require(text.is_utf8() == valid, "is_utf8 agrees with the well-formed UTF-8 table", Escaped(bytes));
    text.Utf8Decode();
    Require(text.str() == fuzzsupport::ReferenceLatin1(bytes),
            "Utf8Decode gives one Latin-1 byte per character, '?' beyond Latin-1, and leaves other text alone",
            Escaped(bytes) + " -> " + Escaped(text.str()));
    return 0;
}
