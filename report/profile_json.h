// The fields that --profile adds to a file record: "profile", "regions", and
// for an ELF or PE file "sections", "overlay", "without_overlay", "format"
// and "format_problem" (only when a header is malformed).
#pragma once

#include "report/json.h"

void putProfileFields(JsonLine& line, const ResultEntry& entry, const Settings& settings);
