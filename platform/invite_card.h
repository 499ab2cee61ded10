#pragma once
// The visitor invitation card: a PNG image with the QR code of the access
// credential and a short caption, which the visitor shows at the site's
// reader.

#include <string>

namespace VORN {

struct InviteCard {
    std::string credential;  // the text the QR code carries, byte for byte
    std::string title;       // first caption line, Latin-1 (e.g. "Convite digital")
    std::string name;        // second caption line, the visitor's name, Latin-1
};

// Draws the card and stores it as a PNG file at path through WriteFileAtomic
// (platform/file.h): readers never see a half-written image and an existing
// file is replaced whole. The file gets mode 0600 whatever the umask. It is
// not synced to disk: a card lost in a crash is drawn again when needed.
// Returns true on success. Returns false, with the reason in *error when
// error is not null, for an empty credential, one that cannot be encoded
// (too long, holding a NUL byte), an empty path or one naming a directory,
// and any drawing or file-system failure; no file (temporary or final) is
// left behind then, and an earlier file at path is left as it was.
// Over-long caption lines are shrunk, then cut with an ellipsis.
bool DrawInviteCard(const InviteCard& card, const std::string& path, std::string* error);

// Looks up the card's font the way the drawing gets it (cairo's toy font
// face resolves family names through fontconfig). On success returns true
// with the font file in *file. Returns false with the reason in *error when
// fontconfig cannot be set up or would substitute another family, in which
// case cards are still drawn, in the wrong font.
bool FindCardFont(std::string* file, std::string* error);

}  // namespace VORN
