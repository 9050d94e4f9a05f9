// The JSON Lines records (--json): one object a line, {"type": T, "data":
// {...}}, UTF-8, LF. Every byte is this program's own and the same on every
// run of the same tree, whatever -j: numbers in the shortest form that reads
// back to the same double (std::to_chars), keys in a fixed order.
//
// A record is written into a JsonLine: openRecord, then one put* per field
// (each writes its key through putKey), then closeRecord. The objects of the
// report have one function each. Every key, the file record's too, is
// written by the one key writer behind putKey, and every byte goes through a
// cursor that checks it against the room made for it: a record whose room
// was guessed short grows the line, it never writes past it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/results.h"
#include "settings/measurement.h"
#include "settings/settings.h"

// The records' schema, in their begin record. 2: a region's "random" means
// bytes that test as random and that nothing explains (a valid container's
// payload is "compressed"), and a block too short for the test is a "short"
// region of its own.
constexpr int RECORDS_SCHEMA = 2;
constexpr std::string_view RECORDS_SCHEMA_TEXT = "2";

// The record being written, appended to `out` (which may hold earlier lines).
struct JsonLine {
    std::string& out;
    bool firstField = true;
};

// {"type":"TYPE","data":{ (TYPE, like every key, is a word of the program's
// own: ASCII letters, digits and "_", written as it is).
void openRecord(JsonLine& line, std::string_view type);
// }} and the LF.
void closeRecord(JsonLine& line);

// The comma before every field but the first, then "KEY":. A put* writes the
// value after it; a caller with a value of its own (an array, an object)
// writes it after putKey with the append* functions.
void putKey(JsonLine& line, std::string_view key);
void putString(JsonLine& line, std::string_view key, std::string_view text);
void putNumber(JsonLine& line, std::string_view key, double value);
void putInteger(JsonLine& line, std::string_view key, std::uint64_t value);
void putBoolean(JsonLine& line, std::string_view key, bool value);
void putNull(JsonLine& line, std::string_view key);
void putPath(JsonLine& line, std::string_view key, std::string_view path);

// A JSON string of `text`; a byte that is not part of well-formed UTF-8 is
// written as U+FFFD.
void appendJsonString(std::string& out, std::string_view text);
// The shortest text that reads back to `value` (finite), std::to_chars.
void appendJsonNumber(std::string& out, double value);
// A path object: {"text":"..."} when `path` is well-formed UTF-8, else
// {"bytes":"<base64 of the raw bytes>"}, so that every name comes back.
void appendPathObject(std::string& out, std::string_view path);

// Standard base64 (RFC 4648), with "=" padding.
void appendBase64(std::string& out, std::string_view bytes);

// The words of the records.
std::string_view statusWord(MeasureStatus status);
std::string_view verdictWord(Verdict verdict);  // empty for Verdict::NONE (null)

// The counts of the summary record, taken over the file records written.
struct RecordTally {
    std::uint64_t files = 0;
    std::uint64_t ok = 0;
    std::uint64_t empty = 0;
    std::uint64_t errors = 0;
    std::uint64_t bytes = 0;
};
void countRecord(RecordTally& tally, const Measurement& measurement);

// The objects of the report, each as a whole line.
// begin: program, version, schema, mode, target, settings (what else
// chooses what the records hold: putRecordSettings), shard ({"index":I,
// "count":N} of --shard, null for a whole run), and "changes_only" (true)
// for a report of the changes alone (--changes-only).
void putBeginRecord(JsonLine& line, const Settings& settings);
// "settings":{recursive, include_suffixes, exclude_suffixes (star forms,
// null when off), include_executables, exclude_executables, lower_limit,
// show_all, max_lines (as an unsigned 64-bit count), profile, show_profile,
// profile_block_size, rank, from_list}.
void putRecordSettings(JsonLine& line, const Settings& settings);
// file: seq, path, size, identity (with "settled", settings/measurement.h),
// status, abs, chi, entropy, p, verdict,
// density, mz, and error (status "error" only); `extraFields`, when given, writes more fields
// of its own (with put*) before the object is closed.
using FileFieldsHook = void (*)(JsonLine& line, const ResultEntry& entry,
                                const Settings& settings);
void putFileFields(JsonLine& line, const ResultEntry& entry, const Settings& settings);
void putFileRecord(JsonLine& line, const ResultEntry& entry, const Settings& settings,
                   FileFieldsHook extraFields = nullptr);
// error: seq (null for a problem of the run), path, reason.
void putErrorRecord(JsonLine& line, std::uint64_t seq, std::string_view path,
                    std::string_view reason);
// summary: files, ok, empty, errors, bytes.
void putSummaryRecord(JsonLine& line, const RecordTally& tally);
