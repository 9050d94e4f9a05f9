// Prints what availableProcessors answers, for the test that starts it under
// taskset.
#include <cstdio>

#include "host/processors.h"

int main() {
    std::printf("%d\n", availableProcessors());
    return 0;
}
