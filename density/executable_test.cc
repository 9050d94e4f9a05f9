#include "density/executable.h"
