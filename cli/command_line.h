// The command line: splitting one command-line text, reading the parameters
// into Settings, and the help screen and banner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

// Cuts a whole command-line text into parameters, the program's own name
// dropped. Only spaces separate; a double quote opens a token that runs to
// the next quote; there is no escape character.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// How reading the command line ended.
enum class CommandLineOutcome {
    MEASURE,    // measure settings.target
    HELP,       // -h: the help screen
    LONG_HELP,  // --help: the long help screen
    VERSION,    // --version: the version line
    PROBLEM,    // a problem: its line on the standard error, then the help screen
};

// What the parse leaves to be told, as values: it prints nothing itself.
struct ParsedCommandLine {
    CommandLineOutcome outcome = CommandLineOutcome::MEASURE;
    // The line for the standard error, without its line end: the problem of
    // PROBLEM, or for a run that goes on with one target of several, the
    // targets it does not measure; empty when there is nothing to tell.
    std::string errorLine;
};

// Fills `settings` from `parameters`, stopping at -h, --help, --version or the
// first problem: no parameters, an unknown option, a value missing or
// beginning with "-", no target. Options read before the stop keep their
// effect. Of several targets the last one is measured.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& parameters,
                                   Settings& settings);

// Tells what the parse left: its error line on the standard error, then the
// help screen (the long one for --help) or the version line where the parse
// stopped for one.
void tellCommandLine(const ParsedCommandLine& parsed);

// The suffix list lower-cased, framed by "*" and with every "," made "*":
// DLL,Exe gives *dll*exe*.
std::string toStarForm(std::string_view list);

// Decimal, "$" hexadecimal or "%" binary, after spaces and tabs and a sign;
// reading stops at the first character that does not fit; 64-bit wrap-around.
std::int64_t parseInteger(std::string_view text);

// "+Infinity" and "NaN" in any letter case; else the decimal number that the
// text begins with, 0.0 when it begins with none.
double parseReal(std::string_view text);

// The help screen of -h and of a problem on the command line.
void printHelp();
// The help screen of --help: that of -h with every option and where the
// manual is.
void printLongHelp();
void printBanner();
// "Varnock 1.0.0 (Build 42)": the program's name, version and build number.
void printVersion();
