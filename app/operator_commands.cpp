/*
 * Handles the operator commands --check and --queue, which run instead of the daemon.
 * IsOperatorCommand scans argv so that main can hand over before any daemon start-up.
 * RunOperatorCommand parses the options, silences spdlog, and optionally loads an environment
 * file. It then inspects a fresh sConfig and dispatches to RunCheck or RunQueueStatus. Every
 * argument error prints one line and returns exit status 2.
 */
#include "app/operator_commands.h"

#include <spdlog/spdlog.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/env_file.h"
#include "utils/conninfo.h"

namespace {

// Returns the exit status, so a caller can return its result directly.
int BadArguments(const std::string& text) {
    VORN::Console.StderrLine(VORN::StderrPriority::Error, "trelvano: " + text);
    return 2;
}

// Accepts only 1 to 7 plain digits, so the largest value is 9999999 and cannot overflow. A sign, a
// blank or "0" is rejected; "90" gives 90.
bool ParseMinutes(const std::string& text, long* out) {
    if (text.empty() || text.size() > 7) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1) return false;
    *out = v;
    return true;
}

// Names match exactly and case-sensitively; out is left untouched when nothing matches.
bool ParseFormat(const std::string& text, QueueFormat* out) {
    static const struct {
        const char* name;
        QueueFormat format;
    } kFormats[] = {
        {"text", QueueFormat::Text}, {"json", QueueFormat::Json}, {"prometheus", QueueFormat::Prometheus}};
    for (const auto& f : kFormats) {
        if (text == f.name) {
            *out = f.format;
            return true;
        }
    }
    return false;
}

}  // namespace

bool IsOperatorCommand(int argc, char** argv) {
    bool command = false;
    for (int i = 1; i < argc; ++i) {
        // A help flag anywhere wins: "--check --help" returns false and leaves the arguments to
        // the normal start-up path.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return false;
        if (std::strcmp(argv[i], "--check") == 0 || std::strcmp(argv[i], "--queue") == 0) command = true;
    }
    return command;
}

int RunOperatorCommand(int argc, char** argv) {
    std::string command;
    std::string envFile;
    bool haveEnvFile = false;
    QueueOptions queue;
    std::string format;  // the first of --json and --format, as given
    bool sawOlderThan = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--check" || a == "--queue") {
            // Exactly one command is allowed; repeating the same one, as in "--check --check", is
            // rejected too.
            if (!command.empty()) return BadArguments(command + " and " + a + " cannot be combined");
            command = a;
        } else if (a == "--env-file" || a == "--older-than" || a == "--format") {
            // Each of these options consumes the next argument. Giving --env-file or --older-than
            // twice keeps the later value.
            if (i + 1 >= argc) return BadArguments(a + " needs a value (see --help)");
            const std::string value = argv[++i];
            if (a == "--env-file") {
                envFile = value;
                haveEnvFile = true;
            } else if (a == "--format") {
                // Between them, --format and --json may appear once; format keeps the spelling for
                // the message, e.g. "--json and --format text cannot be combined".
                if (!format.empty())
                    return BadArguments(format + " and --format " + value + " cannot be combined");
                if (!ParseFormat(value, &queue.format))
                    return BadArguments("--format needs text, json or prometheus, got '" + value + "'");
                format = "--format " + value;
            } else {
                if (!ParseMinutes(value, &queue.olderThanMinutes))
                    return BadArguments("--older-than needs a whole number of minutes from 1, got '" + value +
                                        "'");
                sawOlderThan = true;
            }
        } else if (a == "--json") {
            if (!format.empty()) return BadArguments(format + " and --json cannot be combined");
            queue.format = QueueFormat::Json;
            format = a;
        } else {
            return BadArguments("unknown argument '" + a + "' (see --help)");
        }
    }
    // Output options belong only to --queue, so --check refuses them instead of ignoring them.
    if (command == "--check" && (!format.empty() || sawOlderThan))
        return BadArguments((!format.empty() ? format : "--older-than") + " belongs to --queue");

    // Whatever the libraries below would log must not mix with the answer
    // on standard output: these commands report everything themselves.
    spdlog::set_level(spdlog::level::off);

    // What systemd would make of the file: lines it ignores are warnings, a
    // file it refuses to load fails the check, as the service would.
    std::vector<std::string> fileNotes;
    std::string fileRefused;
    if (haveEnvFile) {
        // As under the unit: what the file leaves unset takes its default,
        // whatever the caller's shell holds.
        std::vector<std::string> names;
        // Every known setting name is passed to the loader.
        for (const auto& s : VORN::Settings()) names.push_back(s.name);
        std::string error;
        // Only a false return stops the command; notes and a refused file are reported later by
        // each command in its own way.
        if (!VORN::LoadEnvironmentFile(envFile, names, &fileNotes, &fileRefused, &error))
            return BadArguments(error);
    }

    VORN::SetConnectionCheck(VORN::CheckConnectionString);
    VORN::sConfig config;
    // Inspected only after the environment file is loaded, so the states reflect the file's
    // values.
    const std::vector<VORN::sConfig::SettingState> states = config.Inspect();

    if (command == "--check") return RunCheck(config, states, fileNotes, fileRefused);

    // Unlike --check, --queue only warns about the file, even when it would be refused.
    for (const auto& note : fileNotes)
        VORN::Console.StderrLine(VORN::StderrPriority::Warning, "trelvano: " + note);
    if (!fileRefused.empty()) VORN::Console.StderrLine(VORN::StderrPriority::Warning, "trelvano: " + fileRefused);

    // The queue needs only its own connection string; its metrics also the
    // client number they are labelled with.
    for (const auto& state : states) {
        // Only these errors stop --queue: the poll connection string always, and the client number
        // only for Prometheus output. Errors in other settings are ignored.
        const bool needed =
            state.spec->text == &VORN::sConfig::dbPoll ||
            (state.spec->number == &VORN::sConfig::clientId && queue.format == QueueFormat::Prometheus);
        if (needed && !state.error.empty()) return BadArguments(state.error);
    }
    return RunQueueStatus(config, queue);
}
