/*
 * Hands over the process's command line as UTF-8 and the current time as nanoseconds since 1970.
 */
#include "host/process.h"
#include "host/clock.h"

#include <windows.h>

#include "host/win32/io.h"

std::string processCommandLine() {
    const wchar_t* text = GetCommandLineW();
    return text ? utf8Of(text, wcslen(text)) : std::string();
}

std::int64_t fileClockNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 100-nanosecond steps since 1601-01-01, as files are stamped.
    const std::uint64_t steps =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t STEPS_BEFORE_1970 = 116444736000000000ULL;
    // The difference turns signed before it is scaled, so a clock before 1970 comes out negative.
    return static_cast<std::int64_t>(steps - STEPS_BEFORE_1970) * 100;
}
