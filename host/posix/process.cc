/*
 * Answers an empty text unconditionally, leaving argv as the parameters' source.
 */
#include "host/process.h"

std::string processCommandLine() { return {}; }
