// The names of --from-list: a list as `find -print0` writes it, or one name
// a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The names that `bytes` holds, in order: separated by NUL bytes when it
// holds one (any name can be written so), else one a line, a CR before the
// LF dropped (a list written on Windows). Empty names are no names: a list
// may end with its separator or not, and a blank line names nothing.
std::vector<std::string> namesOfList(std::string_view bytes);

// The bytes of the list that `name` names ("-": the standard input). False,
// with the system's error number in `failure`, when it cannot be read.
bool readList(std::string_view name, std::string& bytes, int& failure);
