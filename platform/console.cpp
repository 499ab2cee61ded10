/*
 * Three console helpers over process state: finding an exact argument in the kernel's copy of the
 * command line, printing debug text on standard output, and writing lines on standard error with
 * priority prefixes when the journal collects that stream.
 */
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/notify.h"

namespace VORN {

sConsole Console;

bool sConsole::CommandLineContainArgument(const char* arg) const {
    if (arg == nullptr) return false;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return false;
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    bool first = true;
    // /proc/self/cmdline holds NUL-terminated arguments; for "prog\0--check\0" the first token is
    // skipped and "--check" matches, while "--checks" would not.
    while (pos < all.size()) {
        std::size_t end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        // The program name itself is not an argument.
        if (!first && all.compare(pos, end - pos, arg) == 0 && std::strlen(arg) == end - pos) {
            return true;
        }
        first = false;
        pos = end + 1;
    }
    return false;
}

void sConsole::DebugPrint3(bool enabled, const char* format, ...) const {
    if (!enabled || format == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void sConsole::StderrLine(StderrPriority priority, const std::string& text) const {
    const bool journal = Notify::StderrIsJournal();
    std::string out;
    std::size_t pos = 0;
    // A do-while, so empty text still writes one empty line; "a\nb" gives two lines, but "a\n"
    // gives only one, since pos then equals the size and the loop stops.
    do {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (journal) out += "<" + std::to_string(static_cast<int>(priority)) + ">";
        out.append(text, pos, end - pos);
        out += '\n';
        pos = end + 1;
    } while (pos < text.size());
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace VORN
