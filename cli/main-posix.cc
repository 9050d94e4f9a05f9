#include <string>
#include <vector>

#include "cli/driver.h"

int main(int argc, char** argv) {
    std::vector<std::string> parameters(argv + (argc > 0 ? 1 : 0), argv + argc);
    return runVarnock(parameters);
}
