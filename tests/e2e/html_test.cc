// The HTML page (--html) as files: its bytes for every thread count, and the
// run's answer when the page cannot be written. What the page shows is tested
// in a browser (tests/browser).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <dirent.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

std::string dataOf(const std::string& page) {
    const std::string open = "<script type=\"application/json\" id=\"varnock-data\">";
    const std::size_t start = page.find(open);
    const std::size_t end = page.find("</script>", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    return page.substr(start + open.size(), end - start - open.size());
}

TEST(HtmlPage, HasTheSameBytesForEveryThreadCount) {
    TempTree tree;
    for (int i = 0; i < 300; ++i) {
        const std::string dir = "t/d" + std::to_string(i % 7) + "/";
        tree.file(dir + "f" + std::to_string(i), distinctBytes(1 + i % 256) + std::string(i % 5 ? 0 : 70000, 'x'));
    }
    tree.file("t/empty", "");
    if (!underWine()) {
        // Windows names hold none of these; a dangling link is a problem of
        // the walk.
        tree.file("t/<b>&\"name\"", "hostile");
        tree.link("t/dangling", "nowhere");
    }
    std::string first;
    for (const char* workers : {"1", "2", "8"}) {
        const std::string page = "page-" + std::string(workers) + ".html";
        const RunResult result = run({"-d", "-a", "-r", "-j", workers, "--html", page, "t"}, tree.root);
        EXPECT_EQ(underWine() ? 0 : 1, result.status) << result.err;
        const std::string bytes = tree.read(page);
        ASSERT_NE(dataOf(bytes), "");
        if (first.empty()) first = bytes;
        else EXPECT_TRUE(first == bytes) << "-j " << workers << " gives other bytes";
    }
    const std::string data = dataOf(first);
    EXPECT_EQ(data.find('<'), std::string::npos);
    if (!underWine()) {
        EXPECT_NE(data.find("\"\\u003cb\\u003e\\u0026\\\"name\\\"\""), std::string::npos) << data;
        EXPECT_NE(data.find("\"problems\":[[\"t/dangling\",\"No such file or directory\"]]"),
                  std::string::npos);
    }
}

TEST(HtmlPage, ThatCannotBeWrittenIsAProblemAfterTheWholeReport) {
    TempTree tree;
    tree.file("f.bin", distinctBytes(128));
    const RunResult result = run({"-d", "--html", platformPath("missing/page.html"), "f.bin"}, tree.root);
    EXPECT_BYTES("1.00000|f.bin\r\n", result.out);
    EXPECT_BYTES(pageProblemLine(platformPath("missing/page.html"), NO_SUCH_PATH), result.err);
    EXPECT_EQ(1, result.status);
}

TEST(HtmlPage, IsWrittenWhenNothingWasFound) {
    TempTree tree;
    const RunResult result = run({"-d", "--html", "page.html", "missing.bin"}, tree.root);
    EXPECT_EQ(1, result.status);
    const std::string data = dataOf(tree.read("page.html"));
    EXPECT_NE(data.find("\"name\":[]"), std::string::npos) << data;
    EXPECT_NE(data.find("\"problems\":[[\"missing.bin\","), std::string::npos) << data;
}

// The page takes the place of its name only once it is whole: a page that
// outgrows the file-size limit (ulimit -f) is a failed write, and the old one
// stays, with nothing left beside it.
TEST(HtmlPage, ThatFailsPartWayLeavesTheOldPage) {
    SKIP_UNDER_WINE("the file-size limit is a Linux matter; it would bind Wine's own files too");
    TempTree tree;
    for (int i = 0; i < 2000; ++i) tree.file("t/" + std::string(60, 'n') + std::to_string(i), "x");
    tree.file("page.html", "an older page");
    const PipedRun limited = runOnPipes({"-d", "--html", "page.html", "t"}, tree.root,
                                        {.fileSizeLimit = 64 * 1024}, 60);
    EXPECT_TRUE(limited.ending.exited) << "ended by signal " << limited.ending.signal;
    EXPECT_EQ(1, limited.ending.status);
    EXPECT_BYTES(pageProblemLine("page.html", {"File too large", "File too large"}), limited.err);
    EXPECT_BYTES("an older page", tree.read("page.html"));
    std::set<std::string> entries;
    for (const std::string& name : readdirOrder(tree.root)) entries.insert(name);
    EXPECT_EQ((std::set<std::string>{"t", "page.html"}), entries);
}

}  // namespace
