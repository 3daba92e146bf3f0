#pragma once

#include "engine/backup_op.hpp"
#include "platform/date_time.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace bc {

// The saved-operations file: one line per operation, in list order, no header, UTF-8, LF.
// A line is nine fields joined by "|":
//   OpCode|Reserved|Origin|Path|NewPath|DestRoot|SourceRoot|PreferredPath|Size
// Numbers are plain decimal (std::to_chars / from_chars, never the process locale); Reserved
// and PreferredPath are written as 0 or 1. In the four text fields "%", "|", CR and LF are
// written as %25, %7C, %0D and %0A, so every Linux path survives; every other byte, invalid
// UTF-8 included, stands for itself.
//
// Reading keeps the records before the first line that is not sound and ignores that line and
// everything after it. A line is not sound when it:
//   - is longer than kSavedOpsMaxLine bytes (its line feed counted), or lacks its line feed;
//   - has fewer than eight "|" (the ninth field runs to the line feed);
//   - has a number field that is empty, not decimal, or out of range (OpCode, Reserved,
//     Origin and PreferredPath are 32-bit, Size 64-bit); a number cannot be guessed, and a
//     guessed size or op code would send the record to the wrong work;
//   - has a "%" in a text field that does not start one of the four escapes above (hex digits
//     in either case); the writer never leaves a bare "%", so such a line was not written by
//     us and its paths cannot be trusted;
//   - holds a NUL byte, which no path can contain and which would cut a path short in a
//     system call.
// Reserved and PreferredPath read as 1 when not 0.

// The longest line read, its line feed counted.
inline constexpr std::size_t kSavedOpsMaxLine = 25599;

// Why reading ended.
enum class TSavedOpsStop {
    None,         // the input ended cleanly after a whole line (or was empty)
    TooLong,      // a line longer than kSavedOpsMaxLine
    NoLineFeed,   // the input ended inside a line
    MissingField, // fewer than eight "|"
    BadNumber,    // a number field that is not a number
    BadEscape,    // "%" not followed by one of the four escapes
    NulByte,      // a NUL byte in the line
    ReadError,    // the file could not be read to its end
};

const char* SavedOpsStopText(TSavedOpsStop stop);

struct TSavedOpsReadResult {
    int Loaded = 0;   // records appended
    int StopLine = 0; // 1-based number of the line that ended reading
    TSavedOpsStop Stop = TSavedOpsStop::None;
};

// Parses the file's text as it arrives in pieces of any size and appends one record per sound
// line, each with Stamp = the given time and Run 0.
class TSavedOpsReader {
public:
    TSavedOpsReader(TBackupOpList& list, TDateTime stamp) : list_(list), stamp_(stamp) {}

    // False once reading has ended; further input is ignored.
    bool Feed(std::string_view piece);
    // The input has ended: a line still open lacks its line feed.
    void Finish();
    // Reading stops here with the given reason (e.g. a read error).
    void StopWith(TSavedOpsStop stop);

    const TSavedOpsReadResult& Result() const { return result_; }

private:
    bool line(std::string_view text);

    TBackupOpList& list_;
    TDateTime stamp_;
    std::string pending_;
    int lineNumber_ = 0;
    bool stopped_ = false;
    TSavedOpsReadResult result_;
};

// Appends the records of a file's whole text; Stamp = now.
TSavedOpsReadResult LoadOpsFromText(TBackupOpList& list, std::string_view text);

// The file's text for a list. A record that cannot be written in a readable line (a NUL byte
// in a text field, or a line over kSavedOpsMaxLine) is left out rather than ending the reading
// of the records after it; leftOut (when given) counts them.
std::string SaveOpsToText(const TBackupOpList& list, int* leftOut = nullptr);

// Appends the records of the file at path. A file that cannot be opened loads nothing and is
// not an error (it is usually just absent). When reading ends early, the log says at which
// line and why.
void LoadOpsFromFile(TBackupOpList& list, const std::string& path);

// Writes the list to a temporary file beside path and renames it into place, so a crash never
// leaves a part of a file in place of a whole one. False, with errno set and the file at path
// unchanged, when it cannot be written. Records left out are logged.
bool SaveOpsToFile(const TBackupOpList& list, const std::string& path);

} // namespace bc
