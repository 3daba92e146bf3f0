/*
 * Writes a list of backup operations as escaped, bar-separated lines and reads them back.
 * appendLine builds one record's line and refuses any record that would not read back.
 * SaveOpsToText and SaveOpsToFile skip refused records, and SaveOpsToFile writes through an
 * AtomicFileWriter in chunks of about 64 KiB before committing. TSavedOpsReader accepts the text
 * in pieces of any size and joins split lines in pending_. It parses each whole line in line()
 * and, at the first unsound line, stops through StopWith, after which Feed ignores further input.
 * LoadOpsFromText feeds one string, while LoadOpsFromFile feeds 64 KiB reads and logs where and
 * why reading stopped.
 */
#include "engine/saved_ops_file.hpp"

#include "log/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "settings/settings.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>

namespace bc {

namespace {

constexpr char kSeparator = '|';
// Eight separators give nine fields; the last field runs to the line feed.
constexpr int kSeparators = 8;

template <typename Int> void appendNumber(std::string& out, Int value) {
    // 24 chars hold any 64-bit integer: at most 20 digits plus a sign.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

// Only the four characters that would break a line or a field are escaped. For example, "a|b%"
// becomes "a%7Cb%25".
void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '%':
            out += "%25";
            break;
        case '|':
            out += "%7C";
            break;
        case '\r':
            out += "%0D";
            break;
        case '\n':
            out += "%0A";
            break;
        default:
            out += c;
        }
    }
}

// One record's line, line feed included, appended to out; false (out unchanged) when the
// record cannot be written in a line that reads back.
bool appendLine(std::string& out, const TBackupOp& op) {
    // The NUL check comes before anything is appended, so a refused record leaves out untouched.
    for (const std::string* text : {&op.Path, &op.NewPath, &op.DestRoot, &op.SourceRoot}) {
        if (text->find('\0') != std::string::npos) {
            return false;
        }
    }
    // Recorded so that an oversize line can be cut back off.
    const std::size_t start = out.size();
    appendNumber(out, op.OpCode);
    out += kSeparator;
    out += op.Reserved ? '1' : '0';
    out += kSeparator;
    appendNumber(out, op.Origin);
    out += kSeparator;
    appendEscaped(out, op.Path);
    out += kSeparator;
    appendEscaped(out, op.NewPath);
    out += kSeparator;
    appendEscaped(out, op.DestRoot);
    out += kSeparator;
    appendEscaped(out, op.SourceRoot);
    out += kSeparator;
    out += op.PreferredPath ? '1' : '0';
    out += kSeparator;
    appendNumber(out, op.Size);
    out += '\n';
    // The limit counts the line feed, matching the reader. A line of 25599 bytes including its
    // line feed is kept, while one of 25600 bytes is refused.
    if (out.size() - start > kSavedOpsMaxLine) {
        out.resize(start);
        return false;
    }
    return true;
}

template <typename Int> bool parseNumber(std::string_view field, Int& value) {
    const char* end = field.data() + field.size();
    const auto result = std::from_chars(field.data(), end, value);
    // from_chars alone accepts a prefix, so the ptr == end test rejects trailing text such as
    // "12x". An out-of-range value sets ec and is rejected as well.
    return !field.empty() && result.ec == std::errc() && result.ptr == end;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    // -1 marks a character that is not a hex digit.
    return -1;
}

bool unescape(std::string_view field, std::string& out) {
    out.clear();
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        // The escape needs two characters after "%". For "ab%7" (size 4, i = 2), i + 2 = 4 reaches
        // the end, so the field fails.
        if (i + 2 >= field.size()) {
            return false;
        }
        const int high = hexValue(field[i + 1]);
        const int low = hexValue(field[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        const char c = static_cast<char>(high * 16 + low);
        // Only the four escaped characters are accepted back. "%41" is valid hex but fails, so
        // each byte has one spelling.
        if (c != '%' && c != '|' && c != '\r' && c != '\n') {
            return false;
        }
        out += c;
        i += 2;
    }
    return true;
}

void logStop(const std::string& path, const TSavedOpsReadResult& result) {
    LogMessage(lcCopy, ltErrors, false,
               "Saved operations file %s: reading stopped at line %d (%s); %d operations "
               "loaded, the rest of the file ignored.",
               path, result.StopLine, SavedOpsStopText(result.Stop), result.Loaded);
}

} // namespace

const char* SavedOpsStopText(TSavedOpsStop stop) {
    switch (stop) {
    case TSavedOpsStop::None:
        return "complete";
    case TSavedOpsStop::TooLong:
        return "line too long";
    case TSavedOpsStop::NoLineFeed:
        return "no line feed";
    case TSavedOpsStop::MissingField:
        return "missing field";
    case TSavedOpsStop::BadNumber:
        return "not a number";
    case TSavedOpsStop::BadEscape:
        return "bad escape";
    case TSavedOpsStop::NulByte:
        return "NUL byte";
    case TSavedOpsStop::ReadError:
        return "read error";
    }
    // Reached only for a value outside the enum.
    return "unknown";
}

void TSavedOpsReader::StopWith(TSavedOpsStop stop) {
    // The first reason wins, and later calls change nothing.
    if (stopped_) {
        return;
    }
    stopped_ = true;
    result_.Stop = stop;
    // lineNumber_ counts only sound lines, so the next line is the one that failed.
    result_.StopLine = lineNumber_ + 1;
    pending_.clear();
    // Frees a partial line that can no longer be used.
    pending_.shrink_to_fit();
}

bool TSavedOpsReader::Feed(std::string_view piece) {
    while (!stopped_ && !piece.empty()) {
        const std::size_t lineFeed = piece.find('\n');
        const std::string_view part = piece.substr(0, lineFeed);
        // The line feed counts towards the limit, so a line must leave room for it.
        if (pending_.size() + part.size() >= kSavedOpsMaxLine) {
            StopWith(TSavedOpsStop::TooLong);
            break;
        }
        // A piece with no line feed leaves its text in pending_ until a later piece completes the
        // line.
        if (lineFeed == std::string_view::npos) {
            pending_.append(part);
            break;
        }
        if (pending_.empty()) {
            // With no partial line waiting, the line is parsed straight from the piece without a
            // copy.
            line(part);
        } else {
            pending_.append(part);
            line(pending_);
            pending_.clear();
        }
        // A failed line sets stopped_, which ends the loop, so the remaining text is not read.
        piece.remove_prefix(lineFeed + 1);
    }
    return !stopped_;
}

void TSavedOpsReader::Finish() {
    // Text left in pending_ means the input ended inside a line. Empty input, or input ending
    // right after a line feed, finishes cleanly.
    if (!stopped_ && !pending_.empty()) {
        StopWith(TSavedOpsStop::NoLineFeed);
    }
}

bool TSavedOpsReader::line(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        StopWith(TSavedOpsStop::NulByte);
        return false;
    }
    std::array<std::string_view, kSeparators + 1> fields;
    for (int i = 0; i < kSeparators; ++i) {
        // Only the first eight bars split the line. A further bar stays in the ninth field, where
        // the Size parse then fails.
        const std::size_t bar = text.find(kSeparator);
        if (bar == std::string_view::npos) {
            StopWith(TSavedOpsStop::MissingField);
            return false;
        }
        fields[static_cast<std::size_t>(i)] = text.substr(0, bar);
        text.remove_prefix(bar + 1);
    }
    fields[kSeparators] = text;

    // The record is built apart from the list, so a line that fails adds nothing.
    auto op = std::make_unique<TBackupOp>();
    std::int32_t reserved = 0;
    std::int32_t preferred = 0;
    if (!parseNumber(fields[0], op->OpCode) || !parseNumber(fields[1], reserved) ||
        !parseNumber(fields[2], op->Origin) || !parseNumber(fields[7], preferred) ||
        !parseNumber(fields[8], op->Size)) {
        StopWith(TSavedOpsStop::BadNumber);
        return false;
    }
    if (!unescape(fields[3], op->Path) || !unescape(fields[4], op->NewPath) ||
        !unescape(fields[5], op->DestRoot) || !unescape(fields[6], op->SourceRoot)) {
        StopWith(TSavedOpsStop::BadEscape);
        return false;
    }
    // Any nonzero value reads as true; for example, "5" gives true.
    op->Reserved = reserved != 0;
    op->PreferredPath = preferred != 0;
    op->Stamp = stamp_;
    op->Run = 0;
    list_.Add(std::move(op));
    ++lineNumber_;
    ++result_.Loaded;
    return true;
}

TSavedOpsReadResult LoadOpsFromText(TBackupOpList& list, std::string_view text) {
    // Every record from this text shares one stamp, taken once here.
    TSavedOpsReader reader(list, nowDateTime());
    reader.Feed(text);
    reader.Finish();
    return reader.Result();
}

std::string SaveOpsToText(const TBackupOpList& list, int* leftOut) {
    std::string out;
    int skipped = 0;
    // A refused record does not stop the records after it.
    for (int i = 0; i < list.Count(); ++i) {
        if (!appendLine(out, list[i])) {
            ++skipped;
        }
    }
    if (leftOut != nullptr) {
        *leftOut = skipped;
    }
    return out;
}

void LoadOpsFromFile(TBackupOpList& list, const std::string& path) {
    FileReader file;
    if (file.Open(path) != 0) {
        // An unopenable file returns without logging, leaving the list unchanged.
        return;
    }
    TSavedOpsReader reader(list, nowDateTime());
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t n = file.Read(buffer.data(), buffer.size());
        if (n < 0) {
            // Records appended before the failed read stay in the list.
            reader.StopWith(TSavedOpsStop::ReadError);
            break;
        }
        if (n == 0) {
            reader.Finish();
            break;
        }
        // Stops reading the file once the reader has stopped.
        if (!reader.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            break;
        }
    }
    // Only an early stop is logged.
    if (reader.Result().Stop != TSavedOpsStop::None) {
        logStop(path, reader.Result());
    }
}

bool SaveOpsToFile(const TBackupOpList& list, const std::string& path) {
    AtomicFileWriter file(path);
    if (file.Open() != 0) {
        return false;
    }
    // The reserve covers the flush size plus one longest line. The buffer holds under kFlushAt
    // before the last append, so it does not grow.
    constexpr std::size_t kFlushAt = 64 * 1024;
    std::string text;
    text.reserve(kFlushAt + kSavedOpsMaxLine);
    for (int i = 0; i < list.Count(); ++i) {
        const TBackupOp& op = list[i];
        if (!appendLine(text, op)) {
            // The path is cut at its first NUL for the message; the record itself is skipped.
            LogMessage(lcCopy, ltErrors, false,
                       "Saved operations file %s: operation %d on %s cannot be saved (a NUL "
                       "byte or a line over %d bytes); left out.",
                       path, op.OpCode, op.Path.substr(0, op.Path.find('\0')),
                       static_cast<int>(kSavedOpsMaxLine));
        }
        if (text.size() >= kFlushAt) {
            // Returning before Commit leaves the file at path as it was.
            if (file.Write(text) != 0) {
                return false;
            }
            text.clear();
        }
    }
    // The remainder is written, and Commit runs only if that write succeeded.
    return file.Write(text) == 0 && file.Commit() == 0;
}

} // namespace bc
