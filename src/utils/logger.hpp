// The process-wide log: one line per event, prefixed with the local date and time,
// written with a single write(2) so that lines from concurrent tasks never interleave.
#pragma once

#include <string>
#include <string_view>

namespace pellux::utils {

// Chooses the log output: the file at `path` (appended to, created 0644) when it can be
// opened, standard output otherwise. Called once at start-up before the first line.
void InitLogger(const std::string& path);

// Writes one line: "YYYY/MM/DD HH:MM:SS " + msg, plus a newline unless msg ends with one.
void Log(std::string_view msg);

// Formats like printf, then logs the result as one line.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The line prefix for a given time (local time), exposed for tests.
std::string LogPrefix(long long epochSeconds);

}  // namespace pellux::utils
