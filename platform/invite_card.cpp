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
#include <fcntl.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr int kCaptionGap = 10;      // between the quiet zone and the title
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
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using QrCodePtr = std::unique_ptr<QRcode, QrCodeFree>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDestroy>;
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Removes the temporary file on every path that does not end in the rename.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string name) : name_(std::move(name)) {}
    ~TempFileGuard() {
        if (!committed_) ::unlink(name_.c_str());
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void Commit() { committed_ = true; }

private:
    std::string name_;
    bool committed_ = false;
};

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

int LineBox(double fontSize) { return static_cast<int>(std::ceil(fontSize * kLineBoxFactor)); }

// Draws one caption line centred in the box [top, top + box).
void DrawLine(cairo_t* cr, const std::string& latin1, cairo_font_weight_t weight, double size,
              int cardWidth, int top, int box) {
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
        return Fail(error, std::string("cannot draw the card image: ") +
                               cairo_status_to_string(cairo_status(cr.get())));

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
                cairo_rectangle(cr.get(), left + origin + x * kModulePx, origin + y * kModulePx,
                                kModulePx, kModulePx);
        }
    }
    cairo_fill(cr.get());
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);

    int top = qrSide + kCaptionGap;
    DrawLine(cr.get(), card.title, CAIRO_FONT_WEIGHT_BOLD, kTitleFontSize, cardWidth, top,
             titleBox);
    top += titleBox + kLineGap;
    DrawLine(cr.get(), card.name, CAIRO_FONT_WEIGHT_NORMAL, kNameFontSize, cardWidth, top, nameBox);

    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
        return Fail(error, std::string("cannot draw the card image: ") +
                               cairo_status_to_string(cairo_status(cr.get())));
    cairo_surface_flush(surface.get());
    out = std::move(surface);
    return true;
}

struct PngSink {
    std::FILE* file;
    int err;
};

cairo_status_t WritePngChunk(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<PngSink*>(closure);
    if (std::fwrite(data, 1, length, sink->file) != length) {
        sink->err = errno ? errno : EIO;
        return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
}

// Writes the image to a fresh temporary file beside path and renames it
// over path once it is complete and on disk.
bool StorePng(cairo_surface_t* surface, const std::string& path, std::string* error) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        return Fail(error, "invitation image path names a directory: " + path);

    std::vector<char> tmpl(dir.begin(), dir.end());
    std::string suffix = "." + base + ".XXXXXX";
    tmpl.insert(tmpl.end(), suffix.begin(), suffix.end());
    tmpl.push_back('\0');
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return Fail(error, "cannot create a temporary file for " + path + ": " + ErrnoText(errno));
    const std::string tmpName(tmpl.data());
    TempFileGuard guard(tmpName);

    // mkostemp's mode is subject to the umask; the image must end up
    // exactly owner read/write, for the daemon's user only.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        int err = errno;
        ::close(fd);
        return Fail(error, "cannot set the mode of " + tmpName + ": " + ErrnoText(err));
    }
    FilePtr file(::fdopen(fd, "wb"));
    if (!file) {
        int err = errno;
        ::close(fd);
        return Fail(error, "cannot open " + tmpName + ": " + ErrnoText(err));
    }

    PngSink sink{file.get(), 0};
    errno = 0;
    cairo_status_t st = cairo_surface_write_to_png_stream(surface, WritePngChunk, &sink);
    if (st != CAIRO_STATUS_SUCCESS) {
        std::string why = cairo_status_to_string(st);
        if (sink.err) why += " (" + ErrnoText(sink.err) + ")";
        return Fail(error, "cannot write the invitation image " + tmpName + ": " + why);
    }
    if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0)
        return Fail(error, "cannot write the invitation image " + tmpName + ": " + ErrnoText(errno));
    if (std::fclose(file.release()) != 0)
        return Fail(error, "cannot close the invitation image " + tmpName + ": " + ErrnoText(errno));

    if (std::rename(tmpName.c_str(), path.c_str()) != 0)
        return Fail(error, "cannot move the invitation image to " + path + ": " + ErrnoText(errno));
    guard.Commit();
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
        return Fail(error, "cannot encode the credential as a QR code: " +
                               ErrnoText(err ? err : EINVAL));
    }

    SurfacePtr surface;
    if (!RenderCard(*qr, card, surface, error)) return false;
    return StorePng(surface.get(), path, error);
}

}  // namespace VORN
