#pragma once

#include <string>

// Sets up the process-wide logger: a rotating file "<log dir>/<client>-trelvano.log"
// (10 MiB per file, 5 files) and, in debug mode, a copy on standard output;
// when standard error is the journal's stream, a copy there with each
// record's syslog priority. The level is TRELVANO_LOG_LEVEL's (error by
// default); debug mode logs every severity. Every record is one line, in
// UTF-8 (texts of other libraries flattened, Latin-1 bytes converted).
// Registers the reopening of the file on SIGHUP. Returns false (after
// printing one line on standard error) when the log file cannot be opened.
bool InitLogging(int clientNumber);

// Closes the log file and opens it again under the same name (after an
// outside rotation moved it away), then logs that it did. When the new file
// cannot be opened, the old one stays in use and the failure is logged.
void ReopenLog();

// Flushes and closes the log file, before a re-execution: the new image
// opens it again. Records logged meanwhile reach only the other outputs
// (standard output in debug mode, the journal's stream).
void CloseLog();

// Opens the log file again after CloseLog (the re-execution failed). When
// it cannot be opened, one line on standard error says why.
void RestoreLog();

// Logs (warning) that the daemon started and with which settings: version,
// client number, where the databases are (never a password), the messaging
// hosts, the directories and the log level.
void LogStart(const char* version);

// Logs (warning) that the daemon stops and why ("stop request (SIGTERM)").
void LogStop(const std::string& reason);
