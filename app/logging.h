#pragma once

// Sets up the process-wide logger: a rotating file "<log dir>/<client>-trelvano.log"
// (10 MiB per file, 5 files) and, in debug mode, a copy on standard output.
// Debug mode logs every severity, otherwise only error and critical records.
// Returns false (after printing one line on standard error) when the log file
// cannot be opened.
bool InitLogging(int clientNumber);

// Logs (info) that the daemon started and with which settings: where the
// databases are (never a password), the messaging hosts, the directories.
void LogStart(const char* version);
