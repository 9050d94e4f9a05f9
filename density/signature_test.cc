/*
 * Runs a table of small fake files through both signature functions: the yes-or-no answer and the
 * fuller record must agree. Each case is built afresh for each function, and afterwards no file
 * may remain open and nothing may have been printed.
 */
#include "density/signature.h"

#include <gtest/gtest.h>

#include "host/fake/fake_host.h"

namespace {

struct SignatureCase {
    const char* name;
    void (*make)();  // builds the file "f"
    bool executable;
};

const SignatureCase SIGNATURES[] = {
    {"exactly MZ", [] { fake::addFile("f", "MZ"); }, true},
    {"MZ and more", [] { fake::addFile("f", std::string("MZ\x90\0\x03", 5) + "rest"); }, true},
    {"lower case", [] { fake::addFile("f", "mz"); }, false},
    {"reversed", [] { fake::addFile("f", "ZMZ"); }, false},
    {"only M", [] { fake::addFile("f", "M"); }, false},
    {"M and a high byte", [] { fake::addFile("f", "M\xDA"); }, false},
    {"empty", [] { fake::addFile("f", ""); }, false},
    {"missing", [] {}, false},
    {"directory", [] { fake::addDirectory("f"); }, false},
    {"unopenable",
     [] {
         // The content would pass, so a false answer here can come only from the failed open.
         fake::addFile("f", "MZ");
         fake::failOpen("f");
     },
     false},
};

TEST(Signature, OnlyAFileStartingWithMZIsAnExecutable) {
    for (const SignatureCase& signature : SIGNATURES) {
        SCOPED_TRACE(signature.name);
        fake::reset();
        signature.make();
        EXPECT_EQ(signature.executable, isPortableExecutable("f"));
        // The answer as the records keep it: read or not, and why not.
        fake::reset();
        signature.make();
        const Measurement tested = readSignature(fileAtPath("f"));
        EXPECT_EQ(signature.executable, tested.signature == Signature::EXECUTABLE);
        // Separates the two kinds of false: "only M" was read and has no failure, while "missing"
        // is NOT_READ and must carry a reason.
        EXPECT_EQ(tested.signature == Signature::NOT_READ, tested.failure != 0);
        EXPECT_EQ(0u, fake::openFileCount());
        EXPECT_EQ("", fake::consoleOutput());
    }
}

}  // namespace
