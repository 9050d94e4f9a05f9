#include <new>

#include "cli/command_line.h"
#include "cli/driver.h"
#include "host/process.h"

// Windows hands a program its command line as one text; it is cut by the
// program's own rules, not by the C runtime's.
int main() {
    try {
        return runVarnock(splitCommandLine(processCommandLine()));
    } catch (const std::bad_alloc&) {
        return endForWantOfMemory();
    }
}
