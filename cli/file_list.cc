/*
 * Reads a list whole, from a file or the standard input, and apart from that cuts such bytes into
 * names, so the cutting needs no file.
 */
#include "cli/file_list.h"

#include "host/files.h"
#include "report/record_reader.h"

std::vector<std::string> namesOfList(std::string_view bytes) {
    const bool nulSeparated = bytes.find('\0') != std::string_view::npos;
    const char separator = nulSeparated ? '\0' : '\n';
    std::vector<std::string> names;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t end = bytes.find(separator, at);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view name = bytes.substr(at, end - at);
        if (!nulSeparated && name.ends_with('\r')) name.remove_suffix(1);
        if (!name.empty()) names.emplace_back(name);
        // For a last name without a separator this is the size plus one, which ends the loop too.
        at = end + 1;
    }
    return names;
}

bool readList(std::string_view name, std::string& bytes, int& failure) {
    if (name == "-") return readStandardInput(bytes, failure);
    return readWholeFile(name, bytes, failure);
}
