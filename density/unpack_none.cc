// The build without an archive library (the Windows program): no file is
// read as an archive, and the command line refuses --unpack.
#include "density/unpack.h"

bool unpackAvailable() { return false; }

UnpackOutcome unpackFile(const FileAt&, const UnpackBudget&, bool, bool) { return UnpackOutcome{}; }
