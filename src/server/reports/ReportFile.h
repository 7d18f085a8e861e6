#pragma once

#include <string>

// Replaces the file's content by text, whole or not at all as far as a
// reader that takes a shared lock can tell: the file is opened without
// truncating, locked exclusively, then truncated and written. False when it
// cannot be opened or locked, or a write comes up short; no log line.
bool writeReportFile(const std::string& path, const std::string& text);
