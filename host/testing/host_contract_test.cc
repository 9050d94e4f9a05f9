// What every host must answer alike. This source is built twice: against the
// system host on real temporary trees and against the in-memory host, so the
// logic tests that run on the in-memory host see what the program will see.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/testing/contract_tree.h"
#include "host/directories.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/processors.h"
#include "host/text.h"
#include "host/threads.h"
#include "host/testing/reading_test_helpers.h"

namespace {

// Bytes without a short period, so a lost or repeated run shows.
std::string patternOf(std::size_t size) {
    std::string bytes(size, '\0');
    // An xorshift generator that begins at the same value on every call: the same size gives the
    // same bytes again, and a shorter pattern is the beginning of a longer one. The value must not
    // be zero, from which the shifts would give nothing but zeros.
    std::uint32_t state = 2463534242u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct Entries {
    std::map<std::string, int> types;  // name -> entryType
    std::size_t count = 0;             // entries delivered, so a repeat shows
};

// Walks one enumeration from its opening to its close. The names are copied into the map, so the
// result outlives the handle. A directory that does not open is recorded as a failure without
// ending the function: nextEntry then answers 0 at once and the caller compares an empty result.
Entries entriesOf(const std::string& path) {
    Entries entries;
    DirHandle directory = openDirectory(path);
    EXPECT_NE(directory, NO_DIRECTORY) << path;
    while (nextEntry(directory)) {
        entries.types[std::string(entryName(directory))] = entryType(directory);
        ++entries.count;
    }
    closeDirectory(directory);
    return entries;
}

// The directory is closed again before the identity is compared, so equal answers come from
// separate openings and not from one handle asked twice.
DirectoryId identityOf(const std::string& path) {
    DirectoryId id{};
    DirHandle directory = openDirectory(path);
    EXPECT_NE(directory, NO_DIRECTORY) << path;
    EXPECT_TRUE(directoryIdentity(directory, id)) << path;
    closeDirectory(directory);
    return id;
}

// One tree for every test:
//   empty (0 bytes)  one (1 byte)  big (4097 bytes)  fifo
//   dir/inner  sibling/  hollow/ (nothing but "." and "..")
//   toFile -> big   toDir -> dir   dangling -> missing
class HostContract : public testing::Test {
protected:
    // Directories come before what lies in them, and the targets before their links: on Windows
    // addLink looks at the target to choose between a file link and a directory link. The target
    // of dangling is left unmade.
    void SetUp() override {
        root = contract::makeRoot();
        contract::addFile(at("empty"), "");
        contract::addFile(at("one"), "x");
        contract::addFile(at("big"), patternOf(4097));
        contract::addFifo(at("fifo"));
        contract::addDirectory(at("dir"));
        contract::addFile(at("dir/inner"), "in");
        contract::addDirectory(at("sibling"));
        contract::addDirectory(at("hollow"));
        contract::addLink(at("toFile"), at("big"));
        contract::addLink(at("toDir"), at("dir"));
        contract::addLink(at("dangling"), at("missing"));
    }
    // Runs after a test that stopped at a failed ASSERT too, with its files still open. They are
    // closed first because Windows may refuse to delete an open file, and because closing an
    // unfinished one can leave a .partial file, which the removal then takes along.
    void TearDown() override {
        closeAllFiles();
        contract::removeRoot(root);
    }
    // Joins by text alone, so a name may be nested or end in separators. An empty name gives the
    // root with a "/" behind it, not the empty path; tests of the empty path pass "" themselves.
    std::string at(const std::string& name) const { return root + "/" + name; }

    std::string root;
};

TEST_F(HostContract, FileSizeClassifiesEveryKindOfName) {
    struct Case {
        const char* name;
        std::int64_t size;
    };
    // Links answer for their target: toFile has the 4097 bytes of big, and toDir/inner the 2 bytes
    // of "in". A FIFO exists but has no size to measure, so it answers as a missing name does.
    const Case underRoot[] = {
        {"empty", 0},
        {"one", 1},
        {"big", 4097},
        {"dir", SIZE_DIRECTORY},
        {"dir/", SIZE_DIRECTORY},
        {"dir///", SIZE_DIRECTORY},
        {"hollow", SIZE_DIRECTORY},
        {"one/", 1},  // the trailing separator goes before the look-up
        {"missing", SIZE_NOT_FOUND},
        {"missing/inner", SIZE_NOT_FOUND},
        {"fifo", SIZE_NOT_FOUND},
        {"toFile", 4097},
        {"toDir", SIZE_DIRECTORY},
        {"toDir/inner", 2},
        {"dangling", SIZE_NOT_FOUND},
    };
    for (const Case& c : underRoot) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileSize(at(c.name)), c.size);
    }
    // These names are used as they stand. Through at() the empty one would become the root
    // directory and answer SIZE_DIRECTORY.
    const Case whole[] = {{"", SIZE_NOT_FOUND}, {"/", SIZE_DIRECTORY}, {"///", SIZE_DIRECTORY}};
    for (const Case& c : whole) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileSize(c.name), c.size);
    }
}

TEST_F(HostContract, OpenForReadingTakesRegularFilesOnlyAndNeverBlocks) {
    struct Case {
        const char* name;
        bool opens;
        std::int64_t length;
    };
    // The fifo has no writer, so a plain blocking open would hang here instead of failing. "one/"
    // does not open, although fileSize answers 1 for it: the size probe drops the trailing
    // separator and the open keeps it.
    const Case cases[] = {
        {"one", true, 1},      {"empty", true, 0},      {"toFile", true, 4097},
        {"dir", false, 0},     {"toDir", false, 0},     {"fifo", false, 0},
        {"missing", false, 0}, {"dangling", false, 0},  {"one/", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle file = openForReading(at(c.name));
        EXPECT_EQ(file != NO_FILE, c.opens);
        if (file != NO_FILE) {
            EXPECT_EQ(fileLength(file), c.length);
        }
        // Called for the failed opens as well, since closing NO_FILE does nothing.
        closeFile(file);
    }
}

// The report files must never replace a file the run has read: the watch
// sees each watched file by whatever name it is opened or found by the size
// probe, and only then, and answers for each watched name on its own.
TEST_F(HostContract, TheWatchedFileIsSeenOnceItIsOpenedByAnyName) {
    // The open alone counts as reading: no byte is asked for. Names that do not open are welcome,
    // as their NO_FILE is closed without effect.
    auto readOnce = [this](const char* name) { closeFile(openForReading(at(name))); };
    const std::string big = at("big"), one = at("one"), toFile = at("toFile"), empty = at("empty");
    watchForReading({big, one});
    for (const char* other : {"empty", "fifo", "dir", "missing"}) readOnce(other);
    EXPECT_FALSE(watchedFileWasRead(big));
    // The link leads to the file that big names, and so to the same identity, which marks big. The
    // question is answered by the name that was given to the watch, so toFile itself stays unknown
    // and answers false.
    readOnce("toFile");
    EXPECT_TRUE(watchedFileWasRead(big));
    EXPECT_FALSE(watchedFileWasRead(one));
    EXPECT_FALSE(watchedFileWasRead(toFile));  // read, but not a watched name
    readOnce("one");
    EXPECT_TRUE(watchedFileWasRead(one));

    watchForReading({toFile});  // a new watch forgets the old one
    EXPECT_FALSE(watchedFileWasRead(toFile));
    EXPECT_FALSE(watchedFileWasRead(big));
    // The other way round from above: the link is the watched name and the file is opened by its
    // own. The watch holds what toFile leads to, so the open of big marks it.
    readOnce("big");
    EXPECT_TRUE(watchedFileWasRead(toFile));

    // An empty file is measured from its size alone: the probe sees it.
    watchForReading({empty});
    // Nothing is opened in this part, so the mark can come from the size probes alone. Probing
    // another file or a directory must not set it.
    EXPECT_EQ(fileSize(at("one")), 1);
    EXPECT_EQ(fileSize(at("dir")), SIZE_DIRECTORY);
    EXPECT_FALSE(watchedFileWasRead(empty));
    EXPECT_EQ(fileSize(at("empty")), 0);
    EXPECT_TRUE(watchedFileWasRead(empty));

    for (const char* nothing : {"missing", "dangling", ""}) {
        // The empty name is kept empty here, since at("") would name the root directory.
        const std::string name = *nothing ? at(nothing) : "";
        // None of these names leads to a file, so there is nothing to compare later opens with. On
        // POSIX such names are left out of the list, and a name that is not in the list answers
        // false.
        watchForReading({name});
        readOnce("big");
        EXPECT_FALSE(watchedFileWasRead(name)) << nothing;
    }
    // On POSIX the watch is state of the whole process and would outlast this test; an empty list
    // clears it.
    watchForReading({});
}

TEST_F(HostContract, AtEndBeforeEveryChunkNeitherLosesNorRepeatsAByte) {
    // One below, at and one above 4096 and 65536, where reading in blocks of such sizes would slip
    // at the seam, and an empty file. 300001 bytes make four blocks of 65536 and 37857 bytes of a
    // fifth.
    const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 300001};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string name = at("sized" + std::to_string(size));
        std::string content = patternOf(size);
        contract::addFile(name, content);
        FileHandle file = openForReading(name);
        ASSERT_NE(file, NO_FILE);
        EXPECT_EQ(readAllInChunks(file), content);
        // A 0 from readByte may also be a byte of the file, so it does not tell the end by itself:
        // atEnd tells that, and readFailure tells a read that went wrong.
        EXPECT_TRUE(atEnd(file));
        EXPECT_EQ(readByte(file), 0);
        EXPECT_EQ(readFailure(file), 0);  // the end is no failure
        closeFile(file);
    }
}

TEST_F(HostContract, SingleBytesThenChunksContinueWhereTheBytesStopped) {
    std::string content = patternOf(70000);
    contract::addFile(at("mixed"), content);
    FileHandle file = openForReading(at("mixed"));
    ASSERT_NE(file, NO_FILE);
    std::string delivered;
    // 4097 single bytes end just past 4096, and the chunks must deliver the other 65903 of the
    // 70000. A chunk read that passed over bytes fetched ahead for readByte would lose them here.
    for (int i = 0; i < 4097; ++i) {
        ASSERT_FALSE(atEnd(file));
        delivered.push_back(static_cast<char>(readByte(file)));
    }
    delivered += readAllInChunks(file);
    EXPECT_EQ(delivered, content);
    closeFile(file);
}

TEST_F(HostContract, ReadingPastTheEndGivesZero) {
    FileHandle file = openForReading(at("empty"));
    ASSERT_NE(file, NO_FILE);
    EXPECT_TRUE(atEnd(file));
    EXPECT_EQ(readByte(file), 0);
    unsigned char chunk[16];
    EXPECT_EQ(readChunk(file, chunk, sizeof chunk), 0u);
    closeFile(file);

    file = openForReading(at("one"));
    // Here readByte meets the end before atEnd is asked, the opposite order to the empty file
    // above. The second call must give 0 and not the 'x' again.
    EXPECT_EQ(readByte(file), 'x');
    EXPECT_EQ(readByte(file), 0);
    EXPECT_TRUE(atEnd(file));
    closeFile(file);
}

TEST_F(HostContract, ReadAtDeliversAnyRangeAndStopsAtTheEnd) {
    const std::string content = patternOf(300001);
    contract::addFile(at("positional"), content);
    FileHandle file = openForReading(at("positional"));
    ASSERT_NE(file, NO_FILE);
    struct Range {
        std::uint64_t offset;
        std::size_t count;
        std::size_t delivered;
    };
    // The last byte lies at offset 300000, so 5 bytes asked for at 299999 come to 2, and any
    // number at 300001 to none. The range of 70000 bytes from 4095 ends at 74094 and so crosses
    // both 4096 and 65536.
    const Range ranges[] = {
        {0, 1, 1},           {299999, 5, 2},   {4095, 70000, 70000}, {300000, 1, 1},
        {300001, 10, 0},     {1u << 30, 10, 0}, {123, 0, 0},          {0, 300001, 300001},
    };
    std::vector<unsigned char> destination(300001);
    // One handle serves the ranges in no order, going back to 0 after reads past the end, so an
    // answer may not depend on where the previous read stopped.
    for (const Range& range : ranges) {
        SCOPED_TRACE(testing::Message() << range.offset << " " << range.count);
        ASSERT_EQ(readAt(file, range.offset, destination.data(), range.count), range.delivered);
        // substr throws for a start beyond the end of the string, as 1 << 30 would be, so a range
        // that delivers nothing is compared with the empty piece at 0.
        EXPECT_EQ(std::string(destination.begin(), destination.begin() + static_cast<std::ptrdiff_t>(range.delivered)),
                  content.substr(range.delivered ? range.offset : 0, range.delivered));
    }
    // Ranges cut short by the end, beyond it or of no length have all been asked for by now, and
    // none may count as a failed read.
    EXPECT_EQ(readFailure(file), 0);
    closeFile(file);
}

// A file without holes is data from the offset to its end; past the end there
// is none.
TEST_F(HostContract, FindDataOfAFileWithoutHoles) {
    FileHandle file = openForReading(at("big"));
    ASSERT_NE(file, NO_FILE);
    // The first byte, one inside, and the last: big has 4097 bytes, so 4096 is its highest offset.
    const std::uint64_t offsets[] = {0, 1, 4096};
    for (std::uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        // Values that cannot pass for the right end, so a call that answers true without filling
        // it in shows.
        std::uint64_t start = 1, end = 1;
        ASSERT_TRUE(findData(file, offset, start, end));
        EXPECT_EQ(start, offset);
        EXPECT_EQ(end, 4097u);
    }
    // 4097 is the first offset past the last byte. The call still succeeds there and tells "no
    // data" by an empty range at the offset itself; false is what a handle that is not open gets.
    for (std::uint64_t offset : {std::uint64_t{4097}, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(offset);
        std::uint64_t start = 1, end = 1;
        ASSERT_TRUE(findData(file, offset, start, end));
        EXPECT_EQ(start, offset);
        EXPECT_EQ(end, offset);
    }
    closeFile(file);
}

TEST_F(HostContract, CreateForWritingEmptiesAnExistingFile) {
    contract::addFile(at("out"), "an older and much longer content");
    FileHandle file = createForWriting(at("out"));
    ASSERT_NE(file, NO_FILE);
    // The count takes in the line end, which is CR LF on every host: 3 + 2 for "new", and 2 for
    // the empty line.
    EXPECT_EQ(writeLine(file, "new"), 5u);
    EXPECT_EQ(writeLine(file, ""), 2u);
    // The content is looked at only after this call, since the written bytes do not stand under
    // the name before it.
    EXPECT_EQ(finishFile(file), 0);
    EXPECT_EQ(contract::contentOf(at("out")), "new\r\n\r\n");
}

TEST_F(HostContract, ManyLinesThroughTheBufferArriveIntact) {
    // Lengths around the buffer's edges: a line that just fits, one that just
    // does not, and lines long enough to bypass the buffer.
    std::vector<std::size_t> lengths = {4093, 4094, 4095, 4096, 1, 9000, 0, 4094};
    // 37 and 301 have no common factor, so the lengths go through all of 0 to 300 before they
    // repeat. Short lines of changing length thus meet the end of the buffer at many different
    // places.
    for (std::size_t i = 0; i < 1000; ++i) lengths.push_back((i * 37) % 301);
    std::string expected;
    FileHandle file = createForWriting(at("report"));
    ASSERT_NE(file, NO_FILE);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string line = patternOf(lengths[i]);
        // Letters only, so that no pattern byte can look like a line end. The cast to unsigned
        // char keeps the remainder from being negative where char is signed: a byte of -1 becomes
        // 255, 255 % 26 is 21, and the letter is 'v'.
        for (char& c : line) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
        EXPECT_EQ(writeLine(file, line), line.size() + 2) << i;
        expected += line + "\r\n";
    }
    EXPECT_EQ(finishFile(file), 0);
    EXPECT_EQ(contract::contentOf(at("report")), expected);
}

// A file of createForWriting takes the place of its name only once finished:
// until then the name keeps its old bytes; cut short by closeAllFiles (the
// hang-up), the lines so far are in NAME.partial; after
// discardUnfinishedFiles (an interrupt) nothing of it is left.
TEST_F(HostContract, AWrittenFileTakesThePlaceOfItsNameOnlyOnceFinished) {
    // A directory of its own, so that the listing at the end shows what these writes left and
    // nothing of the common tree.
    contract::addDirectory(at("r"));
    contract::addFile(at("r/old"), "old bytes");
    const std::string line(5000, 'x');  // longer than the buffer: it reaches the system
    FileHandle file = createForWriting(at("r/old"));
    ASSERT_NE(file, NO_FILE);
    writeLine(file, line);
    EXPECT_EQ(contract::contentOf(at("r/old")), "old bytes");
    closeAllFiles();
    EXPECT_EQ(contract::contentOf(at("r/old")), "old bytes");
    EXPECT_EQ(contract::contentOf(at("r/old.partial")), line + "\r\n");

    // One name that has a file already and one that has none: a discarded write must neither harm
    // the first nor bring the second into being.
    for (const char* name : {"r/old", "r/new"}) {
        SCOPED_TRACE(name);
        file = createForWriting(at(name));
        ASSERT_NE(file, NO_FILE);
        writeLine(file, line);
        discardUnfinishedFiles();
        // The writer may still finish a handle whose file was discarded under it; that must not
        // put anything in the place of the name.
        finishFile(file);
    }
    EXPECT_EQ(contract::contentOf(at("r/old")), "old bytes");
    std::set<std::string> names;
    for (const auto& [name, type] : entriesOf(at("r")).types) names.insert(name);
    names.erase(".");
    names.erase("..");
    // The old.partial is the one that closeAllFiles kept further up. The discards leave it alone
    // and add neither r/new nor a partial file of it.
    EXPECT_EQ(names, (std::set<std::string>{"old", "old.partial"}));
}

// -o /dev/stdout with the standard output redirected to a file: opening it
// again would empty what the console wrote so far.
TEST_F(HostContract, CreateForWritingRefusesTheFileOfTheStandardOutput) {
    contract::addFile(at("console"), "console text");
    contract::addLink(at("toConsole"), at("console"));
    contract::sendStandardOutputTo(at("console"));
    const FileHandle direct = createForWriting(at("console"));
    // Taken at once, because the next call may replace the last failure. The expectations wait
    // until the standard output is restored: a message of theirs would land in the file, and an
    // ASSERT would leave the test with the output still redirected.
    const int directFailure = lastFailure();
    // Refused by what the link leads to, as its name differs from the one the output was sent to.
    const FileHandle linked = createForWriting(at("toConsole"));
    const int linkedFailure = lastFailure();
    // Opens while the output is still redirected, which shows that the refusal concerns that one
    // file and not writing as such.
    const FileHandle other = createForWriting(at("other"));
    contract::restoreStandardOutput();
    EXPECT_EQ(direct, NO_FILE);
    EXPECT_EQ(directFailure, FAILURE_STANDARD_OUTPUT);
    EXPECT_EQ(linked, NO_FILE);
    EXPECT_EQ(linkedFailure, FAILURE_STANDARD_OUTPUT);
    EXPECT_NE(other, NO_FILE);
    closeFile(other);
    // Neither refused attempt may have emptied the file before it was recognised.
    EXPECT_EQ(contract::contentOf(at("console")), "console text");
}

TEST_F(HostContract, CreateForWritingFailsWhereNoFileCanBe) {
    EXPECT_EQ(createForWriting(at("missing/out")), NO_FILE);
    // Has to fail already here: a written file takes its name only when it is finished, and by
    // then the lines of a whole run would have no place to go.
    EXPECT_EQ(createForWriting(at("dir")), NO_FILE);
    EXPECT_EQ(createForWriting(""), NO_FILE);
}

// The walk does again on its own thread the work that a thread gave up for
// want of a descriptor, of memory or of the file's directory, and tells
// every other failure: each cause has a reason of its own and a text.
TEST(HostFailures, EachCauseHasItsOwnReasonAndOnlyThePassingOnesAreLeftUndone) {
    struct Case {
        int reason;
        bool leftUndone;
    };
    const Case cases[] = {{FAILURE_NOT_REGULAR, false},   {FAILURE_OUT_OF_HANDLES, true},
                          {FAILURE_STANDARD_OUTPUT, false}, {FAILURE_IS_DIRECTORY, false},
                          {FAILURE_OUT_OF_MEMORY, true},    {FAILURE_NOT_REOPENED, true}};
    std::set<int> reasons;
    std::set<std::string> texts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_LT(c.reason, FAILURE_NONE);
        // insert answers false in its second part for a value already present, which is how two
        // causes with the same reason would show.
        EXPECT_TRUE(reasons.insert(c.reason).second);
        EXPECT_EQ(leftUndone(c.reason), c.leftUndone);
        // On POSIX systemErrorText has a branch for each of these three: the system's text for
        // EMFILE, that for ENOMEM, and a sentence of its own for the directory that could not be
        // opened again.
        if (c.leftUndone) {
            EXPECT_TRUE(texts.insert(systemErrorText(c.reason)).second);
        }
    }
    EXPECT_FALSE(leftUndone(FAILURE_NONE));
}

TEST_F(HostContract, HandlesThatAreNotOpenAreIgnored) {
    // No file is opened before the loop, so 987654 stands for a handle that no open call of this
    // test gave out.
    const FileHandle bogus[] = {NO_FILE, 987654};
    for (FileHandle file : bogus) {
        SCOPED_TRACE(file);
        closeFile(file);
        // Answers 0 as a successful finish does, so a caller learns from createForWriting's
        // handle, and not from this call, that there was no file.
        EXPECT_EQ(finishFile(file), 0);
        EXPECT_TRUE(atEnd(file));
        EXPECT_EQ(readByte(file), 0);
        unsigned char chunk[4];
        EXPECT_EQ(readChunk(file, chunk, sizeof chunk), 0u);
        EXPECT_EQ(writeLine(file, "text"), 0u);
        // Not 0, which is the length of an open but empty file.
        EXPECT_EQ(fileLength(file), -1);
        EXPECT_EQ(readFailure(file), 0);
        EXPECT_EQ(readAt(file, 0, chunk, sizeof chunk), 0u);
        std::uint64_t start = 7, end = 7;
        EXPECT_FALSE(findData(file, 0, start, end));
        EXPECT_EQ(start + end, 14u);
    }
    FileHandle file = openForReading(at("one"));
    EXPECT_NE(file, NO_FILE);
    closeFile(file);
    closeFile(file);  // a second close of the same value does nothing
    EXPECT_EQ(openForReading(at("missing")), NO_FILE);
}

// A handle kept after its close (a second close, a late read) must not reach
// the file or the enumeration opened next, which may take the same record.
TEST_F(HostContract, AClosedFilesHandleNeverReachesTheNextFileOpened) {
    const FileHandle stale = openForReading(at("one"));
    ASSERT_NE(stale, NO_FILE);
    closeFile(stale);
    const FileHandle reading = openForReading(at("big"));
    ASSERT_NE(reading, NO_FILE);
    // The new file may use the same record, but its handle must have another value: by that alone
    // the stale handle can be told from the live one.
    EXPECT_NE(reading, stale);
    EXPECT_EQ(fileLength(stale), -1);
    EXPECT_EQ(readByte(stale), 0);
    unsigned char chunk[4];
    EXPECT_EQ(readAt(stale, 0, chunk, sizeof chunk), 0u);
    // If this second close reached the record, it would close big, and the read below would come
    // back short.
    closeFile(stale);
    EXPECT_EQ(readAllInChunks(reading), patternOf(4097));
    closeFile(reading);

    const FileHandle writing = createForWriting(at("out"));
    ASSERT_NE(writing, NO_FILE);
    // By now the handle of the reading is the stale one. Its write must be dropped, or "stale"
    // would stand in front of "mine" in the new file.
    EXPECT_EQ(writeLine(reading, "stale"), 0u);
    EXPECT_EQ(finishFile(reading), 0);
    EXPECT_EQ(writeLine(writing, "mine"), 6u);
    EXPECT_EQ(finishFile(writing), 0);
    EXPECT_EQ(contract::contentOf(at("out")), "mine\r\n");
}

TEST_F(HostContract, AClosedEnumerationsHandleNeverReachesTheNextOneOpened) {
    const DirHandle stale = openDirectory(at("sibling"));
    ASSERT_NE(stale, NO_DIRECTORY);
    closeDirectory(stale);
    const DirHandle directory = openDirectory(at("dir"));
    ASSERT_NE(directory, NO_DIRECTORY);
    EXPECT_NE(directory, stale);
    EXPECT_EQ(nextEntry(stale), 0);
    EXPECT_EQ(entryName(stale), "");
    EXPECT_EQ(entryType(stale), ENTRY_NONE);
    DirectoryId id{};
    EXPECT_FALSE(directoryIdentity(stale, id));
    // The directory that is open now does hold an inner of 2 bytes, and a "..": a stale handle
    // that reached its record would find them, so these refusals can only come from the handle
    // itself.
    EXPECT_EQ(fileSizeAt(stale, "inner"), SIZE_NOT_FOUND);
    EXPECT_EQ(openForReadingAt(stale, "inner"), NO_FILE);
    EXPECT_EQ(openSubdirectory(stale, ".."), NO_DIRECTORY);
    closeDirectory(stale);
    // All three names must still come, so the nextEntry on the stale handle has not moved this
    // enumeration on, and the second close has not ended it.
    std::set<std::string> names;
    while (nextEntry(directory)) names.insert(std::string(entryName(directory)));
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "inner"}));
    // The enumeration has run to its end, yet the handle still serves for finding files in the
    // directory until it is closed.
    EXPECT_EQ(fileSizeAt(directory, "inner"), 2);
    closeDirectory(directory);
}

TEST_F(HostContract, AnEmptyDirectoryHoldsOnlyDotAndDotDot) {
    Entries entries = entriesOf(at("hollow"));
    EXPECT_EQ(entries.count, 2u);
    // The bare 2 fixes the value of ENTRY_DIRECTORY as well, where the tests that use the name
    // would pass with any value.
    EXPECT_EQ(entries.types, (std::map<std::string, int>{{".", 2}, {"..", 2}}));
}

TEST_F(HostContract, EntryTypeFollowsLinks) {
    Entries entries = entriesOf(root);
    // Whatever is not a directory counts as a file, the fifo and the dangling link included.
    // ENTRY_FILE is therefore no promise that the name opens: openForReading refuses both of
    // these.
    std::map<std::string, int> expected = {
        {".", ENTRY_DIRECTORY},   {"..", ENTRY_DIRECTORY},     {"empty", ENTRY_FILE},
        {"one", ENTRY_FILE},      {"big", ENTRY_FILE},         {"fifo", ENTRY_FILE},
        {"dir", ENTRY_DIRECTORY}, {"sibling", ENTRY_DIRECTORY}, {"hollow", ENTRY_DIRECTORY},
        {"toFile", ENTRY_FILE},   {"toDir", ENTRY_DIRECTORY},  {"dangling", ENTRY_FILE},
    };
    if (!contract::listsDanglingLinks()) expected.erase("dangling");
    EXPECT_EQ(entries.types, expected);
    // The map holds one entry for each name; the count of 12, or 11 without the dangling link,
    // also rules out a name delivered twice.
    EXPECT_EQ(entries.count, expected.size());
}

TEST_F(HostContract, TwoEnumerationsKeepTheirOwnPositions) {
    // sibling now has 7 entries with "." and "..", against 3 in dir, so the second enumeration has
    // to go on alone after the first has ended.
    for (int i = 0; i < 5; ++i) contract::addFile(at("sibling/s" + std::to_string(i)), "");
    DirHandle first = openDirectory(at("dir"));
    DirHandle second = openDirectory(at("sibling"));
    ASSERT_NE(first, NO_DIRECTORY);
    ASSERT_NE(second, NO_DIRECTORY);
    EXPECT_NE(first, second);
    // Multisets, since a plain set would swallow a name delivered twice.
    std::multiset<std::string> fromFirst, fromSecond;
    bool firstGoes = true, secondGoes = true;
    while (firstGoes || secondGoes) {
        // The flag is set from the call inside the condition. Once it is false the && stops before
        // nextEntry, so an enumeration that has ended is not asked again.
        if (firstGoes && (firstGoes = nextEntry(first) != 0)) fromFirst.emplace(entryName(first));
        if (secondGoes && (secondGoes = nextEntry(second) != 0)) fromSecond.emplace(entryName(second));
    }
    closeDirectory(first);
    closeDirectory(second);
    EXPECT_EQ(fromFirst, (std::multiset<std::string>{".", "..", "inner"}));
    EXPECT_EQ(fromSecond, (std::multiset<std::string>{".", "..", "s0", "s1", "s2", "s3", "s4"}));
}

TEST_F(HostContract, DirectoryIdentityTellsDirectoriesApartHoweverReached) {
    DirectoryId dir = identityOf(at("dir"));
    EXPECT_EQ(identityOf(at("toDir")), dir);
    EXPECT_EQ(identityOf(at("dir/")), dir);
    EXPECT_EQ(identityOf(at("sibling/../dir")), dir);
    EXPECT_FALSE(identityOf(at("sibling")) == dir);
    // Both are empty at this point, so the identity cannot come from what a directory holds.
    EXPECT_FALSE(identityOf(at("hollow")) == identityOf(at("sibling")));
    EXPECT_FALSE(identityOf(root) == dir);
}

TEST_F(HostContract, OpenDirectoryFailsForWhatIsNoDirectory) {
    const char* names[] = {"missing", "one", "toFile", "dangling", "fifo", "missing/"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        DirHandle directory = openDirectory(at(name));
        EXPECT_EQ(directory, NO_DIRECTORY);
        closeDirectory(directory);
    }
}

TEST_F(HostContract, TheNoDirectoryHandleAnswersNothing) {
    DirectoryId id{};
    // 0 is also the answer at the end of an enumeration, so a loop over a directory that did not
    // open ends before its first round.
    EXPECT_EQ(nextEntry(NO_DIRECTORY), 0);
    EXPECT_EQ(entryName(NO_DIRECTORY), "");
    EXPECT_EQ(entryType(NO_DIRECTORY), ENTRY_NONE);
    EXPECT_FALSE(directoryIdentity(NO_DIRECTORY, id));
    closeDirectory(NO_DIRECTORY);
}

TEST_F(HostContract, TheSamePathWithOrWithoutSeparatorsEnumeratesAlike) {
    Entries plain = entriesOf(at("dir"));
    EXPECT_EQ(plain.types, (std::map<std::string, int>{{".", 2}, {"..", 2}, {"inner", 1}}));
    const char* forms[] = {"dir/", "dir//", "toDir", "toDir/"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        EXPECT_EQ(entriesOf(at(form)).types, plain.types);
    }
}

TEST_F(HostContract, TheEmptyPathEnumeratesTheCurrentDirectory) {
    Entries fromRoot = entriesOf(root);
    contract::enterRoot(root);
    Entries fromEmpty = entriesOf("");
    DirectoryId here = identityOf("");
    // Left before anything is compared and before TearDown removes the root: Windows does not
    // delete a directory that is the current one of a process.
    contract::leaveRoot();
    EXPECT_EQ(fromEmpty.types, fromRoot.types);
    EXPECT_EQ(here, identityOf(root));
}

TEST_F(HostContract, LocatedFileOperationsAnswerAsTheWholePathDoes) {
    DirHandle directory = openDirectory(root);
    ASSERT_NE(directory, NO_DIRECTORY);
    const char* names[] = {"empty", "one", "big", "dir", "fifo", "missing", "toFile", "toDir",
                           "dangling", "hollow"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fileSizeAt(directory, name), fileSize(at(name)));
        // With NO_DIRECTORY the name is taken as a whole path, so one call serves callers with and
        // without an open directory.
        EXPECT_EQ(fileSizeAt(NO_DIRECTORY, at(name)), fileSize(at(name)));
        // After a probe of the same place, as the density calculator does.
        fileSizeAt(directory, name);
        FileHandle located = openForReadingAt(directory, name);
        FileHandle whole = openForReading(at(name));
        EXPECT_EQ(located != NO_FILE, whole != NO_FILE);
        if (located != NO_FILE) {
            // Both handles are open on the same file at once, and each must deliver all of it from
            // its own position.
            EXPECT_EQ(readAllInChunks(located), readAllInChunks(whole));
        }
        closeFile(located);
        closeFile(whole);
    }
    // A probe of one place does not stand for another of the same name.
    DirHandle sub = openDirectory(at("dir"));
    ASSERT_NE(sub, NO_DIRECTORY);
    EXPECT_EQ(fileSizeAt(sub, "inner"), 2);
    // The probe just before found an inner, but through dir. The root has none, so an open that
    // went by the remembered name alone would wrongly succeed here.
    EXPECT_EQ(openForReadingAt(directory, "inner"), NO_FILE);
    closeDirectory(sub);
    closeDirectory(directory);
}

// What tells files apart: the same for every way to the same file, by its
// open handle and by its name, and another for another file.
TEST_F(HostContract, AFilesIdentityIsTheSameByHandleAndByNameAndItsOwn) {
    DirHandle directory = openDirectory(root);
    ASSERT_NE(directory, NO_DIRECTORY);
    // 2001-09-09 in nanoseconds: any time a test's file is given lies after it.
    constexpr std::int64_t LONG_AGO = 1'000'000'000'000'000'000;
    struct Case {
        const char* name;
        std::uint64_t size;
    };
    const Case files[] = {{"one", 1}, {"big", 4097}, {"toFile", 4097}};
    std::map<std::string, FileIdentity> byName;
    for (const Case& c : files) {
        SCOPED_TRACE(c.name);
        FileIdentity named{}, located{}, opened{};
        ASSERT_TRUE(fileIdentityAt(NO_DIRECTORY, at(c.name), named));
        ASSERT_TRUE(fileIdentityAt(directory, c.name, located));
        FileHandle file = openForReadingAt(directory, c.name);
        ASSERT_NE(file, NO_FILE);
        ASSERT_TRUE(fileIdentity(file, opened));
        closeFile(file);
        // Compares the whole identity, size and times included, and not just which file it is: a
        // link must give the values of its target and not its own.
        EXPECT_EQ(named, located);
        EXPECT_EQ(named, opened);
        EXPECT_EQ(named.size, c.size);
        EXPECT_GT(named.modifiedNs, LONG_AGO);
        EXPECT_GT(named.changedNs, LONG_AGO);
        byName[c.name] = named;
    }
    FileIdentity empty{};
    ASSERT_TRUE(fileIdentityAt(directory, "empty", empty));
    EXPECT_EQ(empty.size, 0u);
    // Device and inode alone say which file it is. Size and times are left out because two
    // different files may well agree in them.
    const auto sameFile = [](const FileIdentity& a, const FileIdentity& b) {
        return a.device == b.device && a.inode == b.inode;
    };
    EXPECT_TRUE(sameFile(byName["toFile"], byName["big"]));  // the link's target
    EXPECT_FALSE(sameFile(byName["one"], byName["big"]));
    EXPECT_FALSE(sameFile(empty, byName["one"]));
    // Nothing but regular files has one.
    FileIdentity unset{};
    for (const char* name : {"dir", "fifo", "missing", "dangling", "toDir"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fileIdentityAt(directory, name, unset));
        EXPECT_FALSE(fileIdentityAt(NO_DIRECTORY, at(name), unset));
    }
    EXPECT_FALSE(fileIdentityAt(NO_DIRECTORY, "", unset));
    EXPECT_FALSE(fileIdentity(NO_FILE, unset));
    // After twelve refused calls the value is as it was set up: a refusal must not fill in a part
    // of the identity.
    EXPECT_EQ(unset, FileIdentity{});
    closeDirectory(directory);
}

TEST_F(HostContract, ASubdirectoryOpensInsideItsParent) {
    DirHandle top = openDirectory(root);
    ASSERT_NE(top, NO_DIRECTORY);
    for (const char* name : {"dir", "toDir"}) {
        SCOPED_TRACE(name);
        DirHandle sub = openSubdirectory(top, name);
        ASSERT_NE(sub, NO_DIRECTORY);
        DirectoryId id{};
        EXPECT_TRUE(directoryIdentity(sub, id));
        EXPECT_EQ(id, identityOf(at("dir")));
        // entriesOf would open the directory anew by its path; this loop walks the handle that was
        // opened through the parent.
        Entries entries;
        while (nextEntry(sub)) {
            entries.types[std::string(entryName(sub))] = entryType(sub);
            ++entries.count;
        }
        EXPECT_EQ(entries.types, entriesOf(at("dir")).types);
        // ".." is the directory above where the subdirectory really lies.
        DirHandle up = openSubdirectory(sub, "..");
        EXPECT_TRUE(directoryIdentity(up, id));
        EXPECT_EQ(id, identityOf(root));
        closeDirectory(up);
        closeDirectory(sub);
    }
    const char* notDirectories[] = {"one", "missing", "dangling", "fifo", "toFile"};
    for (const char* name : notDirectories) {
        SCOPED_TRACE(name);
        EXPECT_EQ(openSubdirectory(top, name), NO_DIRECTORY);
    }
    // The parent kept its position: it still delivers all its entries.
    EXPECT_EQ(nextEntry(top), 1);
    closeDirectory(top);
    // Without a parent the name is a whole path, as with fileSizeAt and openForReadingAt.
    DirHandle whole = openSubdirectory(NO_DIRECTORY, at("dir"));
    DirectoryId id{};
    EXPECT_TRUE(directoryIdentity(whole, id));
    EXPECT_EQ(id, identityOf(at("dir")));
    closeDirectory(whole);
}

TEST(HostContractProcessors, AtLeastOneProcessorIsAvailable) {
    // The true number depends on the machine and on the affinity the test was started with, so the
    // lower bound is all that can be asked for.
    EXPECT_GE(availableProcessors(), 1);
}

// Storage of every thread, larger than the stack asked for below: some C
// libraries take it out of the thread's stack.
thread_local unsigned char threadStorage[256 * 1024];

void touchThreadStorage(void* ran) {
    // volatile keeps the compiler from dropping the write and the read after it, so the thread
    // really touches its storage.
    volatile unsigned char* const storage = threadStorage;
    // The last byte, so that the block has to be there up to its far end.
    storage[sizeof threadStorage - 1] = 1;
    *static_cast<bool*>(ran) = storage[sizeof threadStorage - 1] == 1;
}

TEST(HostContractThreads, SmallStackStartsBesideLargeThreadStorage) {
    bool ran = false;
    // 64 KiB of stack against 256 KiB of thread storage. On POSIX startThread doubles a stack that
    // is refused with EINVAL, in a plain build to 128, 256 and then 512 KiB, the first of these
    // larger than the storage.
    const ThreadHandle thread = startThread(touchThreadStorage, &ran, 64 * 1024);
    ASSERT_NE(thread, NO_THREAD);
    // The join comes before ran is read: it makes the thread's write visible here, and the thread
    // holds a pointer into this function's frame until it ends.
    joinThread(thread);
    EXPECT_TRUE(ran);
}

}  // namespace
