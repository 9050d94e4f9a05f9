#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cli/driver.h"

int main(int argc, char** argv) {
    // Without TZ the C library looks at /etc/localtime again on every
    // conversion of a local time, and the archive library converts the time
    // of every zip entry: a million entries cost a million calls to the
    // system. Naming the same zone keeps the zone and reads it once. Set
    // here, before any thread starts.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
    try {
        std::vector<std::string> parameters(argv + (argc > 0 ? 1 : 0), argv + argc);
        return runVarnock(parameters);
    } catch (const std::bad_alloc&) {
        return endForWantOfMemory();
    }
}
