#pragma once
// The operator's commands beside the daemon: the preflight check
// (--check) and the queue status (--queue). Both read the settings as
// start-up does, send no message and write nothing.

#include <string>
#include <vector>

#include "platform/config.h"

// True when the command line asks for --check or --queue (and not for
// --help, which the daemon's own argument reading answers).
bool IsOperatorCommand(int argc, char** argv);

// Runs the command the line asks for and returns the process's exit code:
// 2 with one line on standard error for bad arguments or an unusable
// environment file; otherwise the command's own code (see below).
int RunOperatorCommand(int argc, char** argv);

// Prints one line per checked item (OK, WARN, or FAIL with the reason) and
// returns 0 when nothing failed (warnings pass), 1 otherwise. states and
// config come from sConfig::Inspect; fileNotes (each a WARN) and
// fileRefused (a FAIL unless empty) say what systemd would make of the
// environment file the settings came from.
int RunCheck(const VORN::sConfig& config, const std::vector<VORN::sConfig::SettingState>& states,
             const std::vector<std::string>& fileNotes, const std::string& fileRefused);

// --format text (the default), json (also --json) or prometheus.
enum class QueueFormat { Text, Json, Prometheus };

struct QueueOptions {
    QueueFormat format = QueueFormat::Text;
    long olderThanMinutes = 30;
};

// Prints the queue's status as text, as one JSON object, or as metrics in
// the Prometheus text format labelled with config.clientId. Returns 0 when
// the queue moves; 1 when a never-attempted pending row is older than the
// threshold or the batch is starved; 2 with one line on standard error, and
// nothing on standard output, when the queue cannot be read.
int RunQueueStatus(const VORN::sConfig& config, const QueueOptions& options);
