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
    MEASURE,        // measure settings.target
    HELP_SHOWN,     // -h or --help: the help screen (with --help the long one) is shown
    VERSION_SHOWN,  // --version: the version line is shown
    PROBLEM_SHOWN,  // a problem is told on the standard error, then the help screen
};

// Fills `settings` from `parameters`, stopping at -h, --help, --version or the
// first problem: no parameters, an unknown option, a value missing or
// beginning with "-", no target. A problem is told in one line on the
// standard error. Options read before the stop keep their effect. Of several
// targets the last one is measured, and a run that goes on says so in one
// line on the standard error, naming those it replaced.
CommandLineOutcome parseCommandLine(const std::vector<std::string>& parameters,
                                    Settings& settings);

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
