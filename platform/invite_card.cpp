#include "platform/invite_card.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <qrencode.h>

#include "platform/file.h"

#include "platform/u_string.h"

namespace VORN {
namespace {

// Readers want at least 4 modules of quiet zone; 10 px per module keeps the
// code sharp on a phone screen held in front of a reader.
constexpr int kModulePx = 10;
constexpr int kQuietModules = 4;
constexpr int kMinCardWidth = 480;
constexpr double kSideMargin = 20;

// Caption line boxes are sized for the largest font; lines that do not fit
// the card's width shrink down to kMinFontSize, and are cut after that.
constexpr double kTitleFontSize = 26;
constexpr double kNameFontSize = 22;
constexpr double kMinFontSize = 12;
constexpr double kLineBoxFactor = 1.3;
constexpr int kCaptionGap = 10;  // between the quiet zone and the title
constexpr int kLineGap = 6;
constexpr int kCaptionBottom = 16;
// No line longer than this can fit the card even at the smallest size;
// cutting first keeps the measuring cheap for absurd inputs.
constexpr std::size_t kMaxCaptionChars = 512;
constexpr const char* kFontFamily = "DejaVu Sans";
constexpr const char* kEllipsisUtf8 = "\xe2\x80\xa6";

struct QrCodeFree {
    void operator()(QRcode* q) const { QRcode_free(q); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDestroy {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using QrCodePtr = std::unique_ptr<QRcode, QrCodeFree>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDestroy>;

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

std::string ErrnoText(int err) {
    return std::generic_category().message(err);
}

// Caption text as cairo wants it: UTF-8. Control characters (C0, DEL, C1)
// would draw as boxes or upset the layout, so they become blanks; the
// result is trimmed and capped.
std::string CaptionUtf8(const std::string& latin1, std::size_t maxChars) {
    std::string clean;
    for (unsigned char c : latin1) {
        if (clean.size() >= maxChars) break;
        clean += (c < 0x20 || (c >= 0x7f && c < 0xa0)) ? ' ' : static_cast<char>(c);
    }
    std::size_t first = clean.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);

    return u_string(std::move(clean)).Utf8Encoded();
}

// Horizontal ink span of a text at the context's current font: the left
// offset of the ink from the origin and the total width.
struct Span {
    double left = 0;
    double width = 0;
};

Span MeasureText(cairo_t* cr, const std::string& utf8) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, utf8.c_str(), &ext);
    double left = std::min(0.0, ext.x_bearing);
    double right = std::max(ext.x_advance, ext.x_bearing + ext.width);
    return Span{left, right - left};
}

// One caption line, fitted to maxWidth: shrinks the font (not below
// kMinFontSize) and then cuts the text, marking the cut with an ellipsis.
// Leaves the fitted size selected on cr.
std::string FitLine(cairo_t* cr, const std::string& latin1, double maxWidth, double size) {
    std::string text = CaptionUtf8(latin1, kMaxCaptionChars);
    cairo_set_font_size(cr, size);
    double width = MeasureText(cr, text).width;
    if (width <= maxWidth) return text;

    size = std::max(kMinFontSize, std::floor(size * maxWidth / width));
    cairo_set_font_size(cr, size);
    while (size > kMinFontSize && MeasureText(cr, text).width > maxWidth) {
        size = std::max(kMinFontSize, size - 1);
        cairo_set_font_size(cr, size);
    }
    if (MeasureText(cr, text).width <= maxWidth) return text;

    // Longest prefix (in Latin-1 characters) that fits with the ellipsis.
    std::string source = latin1.substr(0, kMaxCaptionChars);
    auto candidate = [&](std::size_t n) {
        return CaptionUtf8(source.substr(0, n), kMaxCaptionChars) + kEllipsisUtf8;
    };
    std::size_t lo = 0, hi = source.size();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo + 1) / 2;
        if (MeasureText(cr, candidate(mid)).width <= maxWidth)
            lo = mid;
        else
            hi = mid - 1;
    }
    return candidate(lo);
}

int LineBox(double fontSize) {
    return static_cast<int>(std::ceil(fontSize * kLineBoxFactor));
}

// Draws one caption line centred in the box [top, top + box).
void DrawLine(cairo_t* cr, const std::string& latin1, cairo_font_weight_t weight, double size, int cardWidth,
              int top, int box) {
    cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL, weight);
    std::string text = FitLine(cr, latin1, cardWidth - 2 * kSideMargin, size);
    if (text.empty()) return;
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    Span span = MeasureText(cr, text);
    double baseline = top + (box - (fe.ascent + fe.descent)) / 2 + fe.ascent;
    cairo_move_to(cr, (cardWidth - span.width) / 2 - span.left, baseline);
    cairo_show_text(cr, text.c_str());
}

// The card in memory: white background, the QR code with its quiet zone
// at the top, centred, and the caption below the quiet zone.
bool RenderCard(const QRcode& qr, const InviteCard& card, SurfacePtr& out, std::string* error) {
    const int qrSide = (qr.width + 2 * kQuietModules) * kModulePx;
    const int cardWidth = std::max(qrSide, kMinCardWidth);
    const int titleBox = LineBox(kTitleFontSize);
    const int nameBox = LineBox(kNameFontSize);
    const int cardHeight = qrSide + kCaptionGap + titleBox + kLineGap + nameBox + kCaptionBottom;

    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, cardWidth, cardHeight));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return Fail(error, std::string("cannot create the card image: ") +
                               cairo_status_to_string(cairo_surface_status(surface.get())));
    ContextPtr cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
        return Fail(error,
                    std::string("cannot draw the card image: ") + cairo_status_to_string(cairo_status(cr.get())));

    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());

    // Modules on whole pixels, no antialiasing: grey edges only hurt readers.
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_NONE);
    const int origin = kQuietModules * kModulePx;
    const int left = (cardWidth - qrSide) / 2;
    for (int y = 0; y < qr.width; ++y) {
        for (int x = 0; x < qr.width; ++x) {
            if (qr.data[y * qr.width + x] & 1)
                cairo_rectangle(cr.get(), left + origin + x * kModulePx, origin + y * kModulePx, kModulePx,
                                kModulePx);
        }
    }
    cairo_fill(cr.get());
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);

    int top = qrSide + kCaptionGap;
    DrawLine(cr.get(), card.title, CAIRO_FONT_WEIGHT_BOLD, kTitleFontSize, cardWidth, top, titleBox);
    top += titleBox + kLineGap;
    DrawLine(cr.get(), card.name, CAIRO_FONT_WEIGHT_NORMAL, kNameFontSize, cardWidth, top, nameBox);

    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
        return Fail(error,
                    std::string("cannot draw the card image: ") + cairo_status_to_string(cairo_status(cr.get())));
    cairo_surface_flush(surface.get());
    out = std::move(surface);
    return true;
}

cairo_status_t AppendPngChunk(void* closure, const unsigned char* data, unsigned int length) {
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

// Encodes the image as PNG in memory and replaces path with it whole. Not
// synced to disk: a card lost in a crash is drawn again at the next send.
bool StorePng(cairo_surface_t* surface, const std::string& path, std::string* error) {
    if (!path.empty() && path.back() == '/')
        return Fail(error, "invitation image path names a directory: " + path);
    std::string png;
    cairo_status_t st = cairo_surface_write_to_png_stream(surface, AppendPngChunk, &png);
    if (st != CAIRO_STATUS_SUCCESS)
        return Fail(error, std::string("cannot encode the invitation image: ") + cairo_status_to_string(st));
    std::string why;
    if (!WriteFileAtomic(path, png, &why)) return Fail(error, "cannot store the invitation image: " + why);
    return true;
}

}  // namespace

bool DrawInviteCard(const InviteCard& card, const std::string& path, std::string* error) {
    if (card.credential.empty()) return Fail(error, "invitation card without a credential");
    if (card.credential.find('\0') != std::string::npos)
        return Fail(error, "invitation credential holds a NUL byte");
    if (path.empty()) return Fail(error, "invitation image path is empty");

    // Level Q survives a scratched or glare-struck screen better than M, and
    // a 32-character credential still fits a small symbol.
    errno = 0;
    QrCodePtr qr(QRcode_encodeString(card.credential.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1));
    if (!qr) {
        int err = errno;
        if (err == ERANGE) return Fail(error, "invitation credential too long for a QR code");
        return Fail(error, "cannot encode the credential as a QR code: " + ErrnoText(err ? err : EINVAL));
    }

    SurfacePtr surface;
    if (!RenderCard(*qr, card, surface, error)) return false;
    return StorePng(surface.get(), path, error);
}

namespace {
struct FcPatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using FcPatternPtr = std::unique_ptr<FcPattern, FcPatternFree>;
}  // namespace

bool FindCardFont(std::string* file, std::string* error) {
    // The same match cairo's toy API makes for a bold or regular face.
    FcPatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>(kFontFamily)));
    if (!pattern || FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern) == FcFalse)
        return Fail(error, "fontconfig could not be set up");
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    FcPatternPtr match(FcFontMatch(nullptr, pattern.get(), &result));
    FcChar8* family = nullptr;
    FcChar8* path = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch ||
        FcPatternGetString(match.get(), FC_FILE, 0, &path) != FcResultMatch)
        return Fail(error, std::string(kFontFamily) + " not found and no font to substitute");
    const std::string found(reinterpret_cast<const char*>(family));
    if (found != kFontFamily)
        return Fail(error, std::string(kFontFamily) + " not found; cards would be drawn in " + found);
    *file = reinterpret_cast<const char*>(path);
    return true;
}

}  // namespace VORN
