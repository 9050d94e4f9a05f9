/* A small program for the executable readers' tests: the build compiles it
   into an ELF file and a PE file, and the tests hold what the readers find in
   them against what readelf and objdump report. */
#include <stdio.h>

static const char greeting[] = "a fixture of the density scanner";
static int counter;

int main(void) {
    counter += (int)sizeof greeting;
    puts(greeting);
    return counter > 1000;
}
