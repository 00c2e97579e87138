// Where the host log and trace output go: stderr or files opened for
// appending, readable by their owner only. Every line or dump is handed to
// write(2) whole, so that lines of concurrent conversations never mix.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "devhost/config.h"

// Closes an owned descriptor when the last writer lets go of it.
struct OutputFile {
    OutputFile(int descriptor, bool ownsDescriptor) : fd(descriptor), owned(ownsDescriptor) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
    int fd;
    bool owned;
};

// The file opened for appending (created 0600), or null with *error set.
std::shared_ptr<OutputFile> OpenOutputFile(const std::string& path, std::string& error);

// Opens the host log and default trace output the settings name (stderr for
// none) and forgets the named trace files, to be opened again on their next
// line. On failure nothing changes, error says why and failedKey names the
// setting ("log" or "trace-output").
bool ApplyOutputSettings(const HostSettings& settings, std::string& error, const char*& failedKey);

// One host-log line: the time, a blank, the message and a line end.
bool WriteHostLogLine(std::string_view message);

// Text already ending in a line end, to the named trace file or, for null,
// the default trace output. A file that cannot be opened is logged once and
// its output goes to the default trace output instead.
int32_t WriteTraceText(const char* file, std::string_view text);
