/*
 * Decides which files are measured, by extension, by signature and by shard. The suffix and shard
 * tests look only at the name or path, while the signature test reads the file and leaves what it
 * found in the caller's Measurement. Nothing is kept between calls.
 */
#include "walk/selection.h"

#include "density/signature.h"
#include "host/failure.h"
#include "host/text.h"

// The result is a view into `name`. "a.tar.gz" gives "gz"; no dot and a trailing dot both give an
// empty extension.
std::string_view extensionOf(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Names on POSIX may hold "*", which a plain substring search for
// "*" + extension + "*" would let match across items; comparing item by item
// answers what that search answers wherever names cannot hold "*".
bool suffixMatches(std::string_view extension, std::string_view starList) {
    // Only the extension is lowered, so an upper-case item in the list matches nothing.
    const std::string lowered = lowerCase(extension);
    std::size_t star = starList.find('*');
    while (star != std::string_view::npos) {
        std::size_t nextStar = starList.find('*', star + 1);
        // An item needs a star on both sides: "*exe*dll" holds only "exe".
        if (nextStar == std::string_view::npos) break;
        // The empty item that "**" makes matches names without an extension.
        if (starList.substr(star + 1, nextStar - star - 1) == lowered) return true;
        star = nextStar;
    }
    return false;
}

bool passesSuffixLists(std::string_view name, const Settings& settings) {
    const std::string_view extension = extensionOf(name);
    if (!settings.includeSuffixes.empty() && !suffixMatches(extension, settings.includeSuffixes)) {
        return false;
    }
    // Exclusion wins when both lists match.
    return settings.excludeSuffixes.empty() || !suffixMatches(extension, settings.excludeSuffixes);
}

bool signatureMatters(const Settings& settings) {
    return settings.includeExecutables || settings.excludeExecutables;
}

bool passesSignatureRules(const FileAt& file, const Settings& settings, Measurement& tested) {
    tested = readSignature(file);
    int& failure = tested.failure;
    const bool executable = tested.signature == Signature::EXECUTABLE;
    if (settings.includeExecutables && !executable) return false;
    // A file that -PE cannot test goes on to be measured, which tells its
    // failure once.
    if (!settings.includeExecutables && failure != FAILURE_OUT_OF_HANDLES) failure = FAILURE_NONE;
    // With both rules set nothing passes.
    return !(settings.excludeExecutables && executable);
}

// 64-bit FNV-1a, relying on unsigned wraparound.
std::uint64_t shardKeyOf(std::string_view pathBelowTarget, std::string_view separator) {
    constexpr std::uint64_t OFFSET_BASIS = 14695981039346656037ull;
    constexpr std::uint64_t PRIME = 1099511628211ull;
    std::uint64_t key = OFFSET_BASIS;
    const auto mix = [&](unsigned char byte) {
        key ^= byte;
        key *= PRIME;
    };
    for (std::size_t at = 0; at < pathBelowTarget.size();) {
        // Hashing a separator as "/" gives "a\b" and "a/b" the same key where the separator is
        // "\".
        if (!separator.empty() && separator != "/" && pathBelowTarget.substr(at).starts_with(separator)) {
            mix('/');
            at += separator.size();
            continue;
        }
        mix(static_cast<unsigned char>(pathBelowTarget[at++]));
    }
    return key;
}

bool inShard(std::string_view pathBelowTarget, const Settings& settings) {
    // Also keeps a count of 0 from reaching the modulo.
    if (settings.shardCount <= 1) return true;
    return shardKeyOf(pathBelowTarget, settings.pathSeparator) % settings.shardCount ==
           settings.shardIndex;
}
