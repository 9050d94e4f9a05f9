/*
 * Passes the arguments after the program's name to runVarnock; with argc 0 the list is empty.
 */
#include <new>
#include <string>
#include <vector>

#include "cli/driver.h"

int main(int argc, char** argv) {
    try {
        std::vector<std::string> parameters(argv + (argc > 0 ? 1 : 0), argv + argc);
        return runVarnock(parameters);
    } catch (const std::bad_alloc&) {
        return endForWantOfMemory();
    }
}
