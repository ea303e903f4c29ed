// The process-wide log: one line per event, prefixed with the local date and time,
// written with a single write(2) so that lines from concurrent tasks never interleave.
#pragma once

#include <string>
#include <string_view>

namespace pellux::utils {

// Chooses the log output: the file at `path` (appended to, created 0644) when it can be
// opened, standard output otherwise. Called once at start-up before the first line.
void InitLogger(const std::string& path);

// The file InitLogger chose; empty when the log goes to standard output.
const std::string& LogPath();

// Writes one line: "YYYY/MM/DD HH:MM:SS " + msg, plus a newline unless msg ends with one.
void Log(std::string_view msg);

// Formats like printf, then logs the result as one line.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The line prefix for a given time (local time), exposed for tests.
std::string LogPrefix(long long epochSeconds);

// Text from outside (a member's errmsg, a service's answer, a document's content) made safe
// for a log line, in the manner of Go's %q: enclosed in double quotes; the quote and the
// backslash escaped with a backslash; \a \b \f \n \r \t \v by name; other control bytes,
// DEL and every byte that is not part of well-formed UTF-8 as \xNN; C1 controls, the line
// and paragraph separators U+2028/U+2029, the direction marks and overrides (U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) and U+FEFF as \uNNNN. Every other character
// is kept as it is, so the result holds no line break and cannot pass for other text.
std::string Quote(std::string_view text);

}  // namespace pellux::utils
