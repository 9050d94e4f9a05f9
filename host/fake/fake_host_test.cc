// What the in-memory host offers beyond the host contract: the access log
// that logic tests read, and the failures they inject.
#include "host/fake/fake_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "host/console.h"
#include "host/directories.h"
#include "host/files.h"
#include "host/testing/reading_test_helpers.h"

namespace {

using testing::ElementsAre;

// Each test starts from an empty tree, an open console and no injected failures.
class FakeHost : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_F(FakeHost, TheLogShowsTheReadsThatTheBufferCauses) {
    fake::addFile("d/f", std::string(70000, 'z'));
    ASSERT_EQ(fileSize("d/f"), 70000);
    FileHandle file = openForReading("d/f");
    EXPECT_EQ(fileLength(file), 70000);
    // The log gives the bytes asked for, not those delivered: the first chunk of 65535 leaves
    // 4465, so the second round reads 4096 and then asks for 61439 but gets 369.
    EXPECT_EQ(readAllInChunks(file).size(), 70000u);
    EXPECT_EQ(fake::openFileCount(), 1u);
    closeFile(file);
    EXPECT_EQ(fake::openFileCount(), 0u);
    // atEnd fills the buffer; the chunk takes those 4096 and reads the rest
    // of its 65535 straight; the last atEnd finds nothing more.
    EXPECT_THAT(fake::accessLog(),
                ElementsAre("fileSize d/f", "open d/f", "length d/f", "read d/f 4096", "read d/f 61439",
                            "read d/f 4096", "read d/f 61439", "read d/f 4096", "close d/f"));
}

TEST_F(FakeHost, TheLogShowsWritesDirectoriesAndConsoleCalls) {
    fake::addDirectory("d");
    fake::logConsoleCalls(true);
    print("progress");
    FileHandle out = createForWriting("d/out.txt");
    writeLine(out, "first");
    // The 7 queued bytes are flushed ahead of this line, whose 5000 bytes exceed the buffer's 4096
    // and go straight to the file. Its two bytes of line end stay queued until finishFile, so the
    // log shows them after the console's "done".
    writeLine(out, std::string(5000, 'x'));
    printLine("done");
    EXPECT_EQ(finishFile(out), 0);
    DirHandle directory = openDirectory("d/");
    EXPECT_EQ(fake::openDirectoryCount(), 1u);
    closeDirectory(directory);
    EXPECT_EQ(fake::openDirectoryCount(), 0u);
    openDirectory("missing");
    EXPECT_THAT(fake::accessLog(),
                ElementsAre("print progress", "create d/out.txt", "write d/out.txt 7", "write d/out.txt 5000",
                            "printLine done", "write d/out.txt 2", "close d/out.txt", "opendir d/",
                            "closedir d/", "opendir missing"));
    EXPECT_EQ(fake::createdFile("d/out.txt"), "first\r\n" + std::string(5000, 'x') + "\r\n");
    EXPECT_EQ(fake::consoleOutput(), "progressdone\r\n");
}

TEST_F(FakeHost, EntriesComeInTheOrderAdded) {
    fake::addFile("top/b", "");
    fake::addDirectory("top/a");
    fake::addFile("top/c", "");
    fake::addFile("top/b", "again");  // replaced in place
    DirHandle directory = openDirectory("top");
    std::vector<std::string> names;
    while (nextEntry(directory)) names.emplace_back(entryName(directory));
    closeDirectory(directory);
    EXPECT_THAT(names, ElementsAre(".", "..", "b", "a", "c"));
}

// An injected open failure concerns the open calls alone: the probe still gives the length 3 or
// SIZE_DIRECTORY.
TEST_F(FakeHost, FailedOpensLeaveTheProbeAlone) {
    fake::addFile("locked", "abc");
    fake::addDirectory("closed");
    fake::failOpen("locked");
    fake::failOpen("closed");
    EXPECT_EQ(fileSize("locked"), 3);
    EXPECT_EQ(openForReading("locked"), NO_FILE);
    EXPECT_EQ(fileSize("closed"), SIZE_DIRECTORY);
    EXPECT_EQ(openDirectory("closed"), NO_DIRECTORY);
    EXPECT_EQ(fake::openFileCount() + fake::openDirectoryCount(), 0u);
}

TEST_F(FakeHost, ReadsFailBeyondTheGivenCount) {
    fake::addFile("bad", std::string(10000, 'b'));
    fake::failReadsAfter("bad", 5000, EIO);
    FileHandle file = openForReading("bad");
    EXPECT_EQ(fileLength(file), 10000);
    EXPECT_EQ(readFailure(file), 0);
    // The first read fills the buffer with 4096 bytes, the next gets the 904 up to the limit, and
    // the one after starts at 5000 with data still left, which records the error. The caller sees
    // 5000 bytes and an end, so readFailure alone tells this from a shorter file.
    EXPECT_EQ(readAllInChunks(file).size(), 5000u);
    EXPECT_EQ(readFailure(file), EIO);
    EXPECT_TRUE(atEnd(file));
    closeFile(file);

    // The look-ahead meets the failure: no read of the file delivers again.
    fake::failReadsAfter("bad", 4096, EACCES);
    file = openForReading("bad");
    unsigned char chunk[4096];
    EXPECT_EQ(readChunk(file, chunk, sizeof chunk), 4096u);
    EXPECT_TRUE(atEnd(file));
    EXPECT_EQ(readFailure(file), EACCES);
    // Once an error is recorded, the buffer asks the system for nothing more; the unchanged log
    // length shows that no further read was tried.
    const std::size_t calls = fake::accessLog().size();
    EXPECT_EQ(readByte(file), 0);
    EXPECT_EQ(readChunk(file, chunk, sizeof chunk), 0u);
    EXPECT_EQ(fake::accessLog().size(), calls);
    closeFile(file);

    // Reads that end before the failing place meet only the end.
    fake::addFile("short", std::string(100, 's'));
    // The limit equals the length: at position 100 no byte is left to fail on, so the read meets
    // the ordinary end.
    fake::failReadsAfter("short", 100);
    file = openForReading("short");
    EXPECT_EQ(readAllInChunks(file).size(), 100u);
    EXPECT_EQ(readFailure(file), 0);
    closeFile(file);
}

TEST_F(FakeHost, ContentChangesBetweenProbeOpenAndReads) {
    struct Case {
        bool atOpen;
        std::int64_t length;
    };
    // The reads deliver the 10 new bytes in both cases; only the length differs, so with atOpen
    // false fileLength promises 90 bytes that never come.
    for (Case c : {Case{false, 100}, Case{true, 10}}) {
        SCOPED_TRACE(c.atOpen);
        fake::reset();
        fake::addFile("f", std::string(100, 'o'));
        fake::changeContentAfterProbe("f", std::string(10, 'n'), c.atOpen);
        EXPECT_EQ(fileSize("f"), 100);
        FileHandle file = openForReading("f");
        EXPECT_EQ(fileLength(file), c.length);
        EXPECT_EQ(readAllInChunks(file), std::string(10, 'n'));
        closeFile(file);
    }
}

TEST_F(FakeHost, AFileVanishesAfterItsProbe) {
    fake::addFile("d/gone", "abc");
    fake::removeAfterProbe("d/gone");
    // This probe still answers 3, because the size is taken before the node is removed; the calls
    // after it find nothing.
    EXPECT_EQ(fileSize("d/gone"), 3);
    EXPECT_EQ(openForReading("d/gone"), NO_FILE);
    EXPECT_FALSE(fake::exists("d/gone"));
    EXPECT_EQ(fileSize("d/gone"), SIZE_NOT_FOUND);
}

TEST_F(FakeHost, WriteFailuresAreAnswered) {
    fake::failConsoleWrites(EIO);
    EXPECT_EQ(print("lost"), EIO);
    EXPECT_EQ(printLine("lost"), EIO);
    EXPECT_EQ(fake::consoleOutput(), "");
    fake::failConsoleWrites(0);
    EXPECT_EQ(printLine("kept"), 0);
    printError("to the error output");
    EXPECT_EQ(fake::consoleOutput(), "kept\r\n");
    EXPECT_EQ(fake::errorOutput(), "to the error output\n");

    fake::failFileWrites("full.txt", ENOSPC);
    FileHandle out = createForWriting("full.txt");
    ASSERT_NE(out, NO_FILE);
    // The short line only enters the buffer, so the injected error first shows when finishFile
    // flushes, and then no node is placed under the name.
    writeLine(out, "line");
    EXPECT_EQ(finishFile(out), ENOSPC);
    EXPECT_EQ(fake::createdFile("full.txt"), "");
}

// closeAllFiles treats the open files as cut short, which is why a hang-up leaves their lines
// under the ".partial" name.
void flushEverything() { closeAllFiles(); }

TEST_F(FakeHost, TheHangUpRunsTheCleanUpAndAClosedConsoleWritesNothing) {
    openConsole(flushEverything);
    FileHandle out = createForWriting("report.txt");
    writeLine(out, "kept");
    fake::hangUp();
    EXPECT_EQ(fake::openFileCount(), 0u);
    EXPECT_EQ(fake::createdFile("report.txt.partial"), "kept\r\n");
    EXPECT_FALSE(fake::exists("report.txt"));
    closeConsole();
    // A closed console drops the text and still reports success.
    EXPECT_EQ(printLine("after"), 0);
    EXPECT_EQ(fake::consoleOutput(), "");
}

TEST_F(FakeHost, LinksAndDotDotResolveAsOnDisk) {
    fake::addFile("a/b/file", "12345");
    fake::addLink("a/up", "a");           // a cycle
    fake::addLink("x/toB", "a/b");        // ".." from the target, not from the link
    fake::addLink("loop", "loop");
    // Each "up" leads back to a, so the path comes down to a/b/file; a cycle does no harm while
    // the path itself ends.
    EXPECT_EQ(fileSize("a/up/up/b/file"), 5);
    // toB leads to a/b and ".." from there to a, giving a/b/file; taken from the link's own
    // directory it would be x/b/file, which does not exist.
    EXPECT_EQ(fileSize("x/toB/../b/file"), 5);
    // This link leads only to itself and never reaches a node, so it counts as missing.
    EXPECT_EQ(fileSize("loop"), SIZE_NOT_FOUND);
    EXPECT_EQ(fileSize("/a/b/file"), SIZE_NOT_FOUND);  // the root is not the current directory
    DirectoryId viaLink{}, direct{};
    DirHandle first = openDirectory("a/up");
    DirHandle second = openDirectory("./a");
    EXPECT_TRUE(directoryIdentity(first, viaLink));
    EXPECT_TRUE(directoryIdentity(second, direct));
    EXPECT_EQ(viaLink, direct);
    closeDirectory(first);
    closeDirectory(second);
}

}  // namespace
