#pragma once
// Shared by the fuzz targets: property checks that stop the run with the
// reason, and a plain reference reading of UTF-8 to check the daemon's own
// against.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzsupport {

// Stops the run (libFuzzer keeps the input as a crash) when a property
// does not hold.
inline void Require(bool holds, const char* property, const std::string& detail = std::string()) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n%s\n", property, detail.c_str());
    std::abort();
}

// The bytes as C escapes, for the reports above.
inline std::string Escaped(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The code points of text when it is well-formed UTF-8 (the table of
// well-formed byte sequences of the Unicode standard: shortest forms only,
// no surrogates, nothing above U+10FFFF); false otherwise.
inline bool ReferenceUtf8(const std::string& text, std::vector<unsigned>* codePoints) {
    struct Form {
        unsigned char lead_lo, lead_hi;
        unsigned char second_lo, second_hi;
        int length;
    };
    static const Form forms[] = {
        {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    codePoints->clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const Form* form = nullptr;
        for (const Form& f : forms) {
            if (p[i] >= f.lead_lo && p[i] <= f.lead_hi) form = &f;
        }
        if (form == nullptr || i + form->length > n) return false;
        if (form->length == 1) {
            codePoints->push_back(p[i]);
            ++i;
            continue;
        }
        if (p[i + 1] < form->second_lo || p[i + 1] > form->second_hi) return false;
        for (int k = 2; k < form->length; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        const unsigned leadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
        unsigned cp = p[i] & leadBits[form->length];
        for (int k = 1; k < form->length; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        codePoints->push_back(cp);
        i += form->length;
    }
    return true;
}

// Latin-1 text of well-formed UTF-8 ('?' for a character Latin-1 cannot
// hold); any other text unchanged.
inline std::string ReferenceLatin1(const std::string& text) {
    std::vector<unsigned> cps;
    if (!ReferenceUtf8(text, &cps)) return text;
    std::string out;
    for (unsigned cp : cps) out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    return out;
}

}  // namespace fuzzsupport
