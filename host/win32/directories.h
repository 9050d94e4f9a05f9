// What the Windows host's file operations ask of its open enumerations.
#pragma once

#include <string>

#include "host/directories.h"

// The system path of the open enumeration `directory`, ending in "\"; false
// when it is not one.
bool systemPathOf(DirHandle directory, std::wstring& path);
