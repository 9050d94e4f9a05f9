// Where the -o report and the --html page go: the name is resolved once, so
// the new file takes the owner and mode of the very file it replaces; root
// follows no other user's link to a file not theirs; the new file is never
// readable by more users than the old one; and a name that no rename can
// replace (a bind-mounted file) is written in place, never lost.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <set>
#include <string>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/processes.h"

namespace {

using namespace e2e;

const std::string OLD_REPORT = "an older report\r\n";
const std::string SECRET = "root's own\n";
constexpr uid_t NOBODY = 65534;

#define SKIP_UNLESS_LINUX_PERMISSIONS()                                                          \
    do {                                                                                         \
        if (underWine()) GTEST_SKIP() << "owners, modes and links of Linux files are not Wine's"; \
        SKIP_UNLESS_PERMISSIONS_APPLY();                                                         \
    } while (false)

struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(0, lstat(path.c_str(), &status)) << path;
    return status;
}

// The user who plays the other side: uid 65534 when the test runs as root,
// the test's own user otherwise (who then can only be fooled into mixing up
// two of their own files).
uid_t otherUser() { return geteuid() == 0 ? NOBODY : geteuid(); }

void own(const std::string& path, uid_t user, mode_t mode) {
    ASSERT_EQ(0, lchown(path.c_str(), user, user == NOBODY ? NOBODY : getegid())) << path;
    if (!S_ISLNK(statusOf(path).st_mode)) {
        ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
    }
}

// A process of `user` that, until it is ended, points the link `name` at
// `first`, then at `second`, and so on, each time a new link renamed onto it.
pid_t startFlipping(const std::string& name, const std::string& first, const std::string& second,
                    uid_t user) {
    const pid_t child = fork();
    if (child != 0) return child;
    if (user != geteuid() && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
        _exit(2);
    }
    const std::string fresh = name + ".new";
    for (;;) {
        for (const std::string* target : {&first, &second}) {
            if (symlink(target->c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), name.c_str()) != 0) {
                _exit(3);
            }
        }
    }
}

// Chains of links, relative ones with ".." and absolute ones, and a link to
// a directory on the way: the report goes where the chain ends and every
// link stays.
TEST(ReportPlace, AChainOfLinksIsFollowedToItsEnd) {
    SKIP_UNDER_WINE("Linux links");
    TempTree tree;
    tree.file("t/a", distinctBytes(10));
    const RunResult console = run({"-d", "t"}, tree.root);
    tree.file("real/c", OLD_REPORT);
    tree.dir("r/sub");
    tree.link("r/b", tree.path("real/c"));
    tree.link("r/a", "sub/../b");
    tree.link("r/d", "../real");
    tree.link("r/new", "../real/missing");
    const struct {
        const char* name;
        const char* written;
    } cases[] = {{"r/a", "real/c"}, {"r/d/c", "real/c"}, {"r/new", "real/missing"},
                 {"r/./sub/../a", "real/c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree.file("real/c", OLD_REPORT);
        unlink(tree.path("real/missing").c_str());
        const RunResult result = run({"-d", "-o", c.name, "t"}, tree.root);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ("", result.err);
        EXPECT_BYTES(console.out, tree.read(c.written));
        for (const char* link : {"r/a", "r/b", "r/d", "r/new"}) {
            EXPECT_TRUE(S_ISLNK(statusOf(tree.path(link)).st_mode)) << link;
        }
    }
    const std::vector<std::string> left = readdirOrder(tree.path("real"));
    EXPECT_EQ(std::vector<std::string>{"c"}, left) << "something was left beside the report";
}

// Root runs -o through a link that another user (uid 65534) flips between
// their own set-user-ID file and a file of root's: root's file never takes
// the report, and theirs takes it with their owner and without the set-ID
// bit. As another user, the link flips between two of the user's own files:
// whichever takes the report keeps its own mode.
TEST(ReportPlace, ALinkFlippedDuringTheRunNeverMixesTwoFiles) {
    SKIP_UNLESS_LINUX_PERMISSIONS();
    TempTree tree;
    tree.file("t/a", distinctBytes(10));
    const RunResult console = run({"-d", "t"}, tree.root);
    const uid_t other = otherUser();
    tree.dir("home");
    own(tree.path("home"), other, 0755);
    const std::string theirs = tree.path("home/own");
    const std::string roots = tree.path("secret");
    const pid_t flipper = startFlipping(tree.path("home/out"), "own", roots, other);
    int theirsWritten = 0, rootsWritten = 0, refused = 0, mixed = 0, handed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int runs = 0;
    for (; runs < 400 && std::chrono::steady_clock::now() < deadline; ++runs) {
        tree.file("home/own", OLD_REPORT);
        own(theirs, other, 04755);
        tree.file("secret", SECRET);
        own(roots, geteuid(), 0600);
        const RunResult result = run({"-d", "-o", "home/out", "t"}, tree.root);
        const struct stat their = statusOf(theirs);
        const struct stat root = statusOf(roots);
        if (tree.read("home/own") == console.out) {
            ++theirsWritten;
            if (their.st_uid != other || (their.st_mode & 07777) != 0755) ++mixed;
        }
        if (tree.read("secret") != SECRET) {
            ++rootsWritten;
            if (geteuid() == 0) ++handed;
            if (root.st_uid != geteuid() || (root.st_mode & 07777) != 0600) ++mixed;
        }
        if (result.status != 0) ++refused;
    }
    kill(flipper, SIGKILL);
    int ended = 0;
    waitpid(flipper, &ended, 0);
    EXPECT_TRUE(WIFSIGNALED(ended)) << "the flipping process failed: " << WEXITSTATUS(ended);
    std::printf("[  NOTE    ] %d runs: %d to their file, %d to the other, %d refused\n", runs,
                theirsWritten, rootsWritten, refused);
    EXPECT_EQ(0, handed) << "root's file was handed over";
    EXPECT_EQ(0, mixed) << "a file took the owner or mode of another";
    EXPECT_GT(theirsWritten, 0) << "the link never led to their file";
}

// What root does with links of another user on the way to the report name.
struct LinkCase {
    const char* name;
    const char* directoryMode;  // "shared": root's 01777, as /tmp; "theirs": uid 65534's 0755
    const char* link;           // made in that directory, owned by uid 65534 unless "root"
    bool toTheirFile;           // the link leads to uid 65534's own file, else to root's
    bool followed;
};

const LinkCase LINK_CASES[] = {
    {"TheirLinkToRootsFile", "theirs", "them", false, false},
    {"TheirLinkToTheirOwnFile", "theirs", "them", true, true},
    {"TheirLinkInASharedStickyDirectory", "shared", "them", true, false},
    {"RootsLinkInASharedStickyDirectory", "shared", "root", false, true},
    {"TheirLinkToADirectoryOnTheWay", "theirs", "directory", false, false},
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class RootAndLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(RootAndLinks, OnlyLinksThatCannotLeadRootAstrayAreFollowed) {
    if (underWine()) GTEST_SKIP() << "owners and links of Linux files are not Wine's";
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a link of another user";
    const LinkCase& c = GetParam();
    TempTree tree;
    tree.file("t/a", distinctBytes(10));
    const RunResult console = run({"-d", "t"}, tree.root);
    tree.dir("d");
    const bool shared = std::string(c.directoryMode) == "shared";
    own(tree.path("d"), shared ? 0 : NOBODY, shared ? 01777 : 0755);
    tree.file("their/out", OLD_REPORT);
    own(tree.path("their/out"), NOBODY, 04755);
    tree.file("root/out", SECRET);
    own(tree.path("root/out"), 0, 0640);
    const std::string target = c.toTheirFile ? "their/out" : "root/out";
    std::string name = "d/out";
    if (std::string(c.link) == "directory") {
        tree.link("d/sub", tree.path("root"));
        name = "d/sub/out";
        own(tree.path("d/sub"), NOBODY, 0);
    } else {
        tree.link("d/out", tree.path(target));
        own(tree.path("d/out"), std::string(c.link) == "root" ? 0 : NOBODY, 0);
    }
    const RunResult result = run({"-d", "-o", name, "t"}, tree.root);
    const struct stat status = statusOf(tree.path(target));
    if (c.followed) {
        EXPECT_EQ(0, result.status);
        EXPECT_EQ("", result.err);
        EXPECT_BYTES(console.out, tree.read(target));
        EXPECT_EQ(c.toTheirFile ? NOBODY : 0, status.st_uid);
        EXPECT_EQ(c.toTheirFile ? 0755u : 0640u, status.st_mode & 07777) << "mode or set-ID bits";
    } else {
        EXPECT_EQ(1, result.status);
        EXPECT_BYTES(errorLine(name + ": cannot create the report file (-o): Permission denied"), result.err);
        EXPECT_BYTES(console.out, result.out) << "the report goes to the standard output";
        EXPECT_BYTES(c.toTheirFile ? OLD_REPORT : SECRET, tree.read(target));
        EXPECT_EQ(c.toTheirFile ? 04755u : 0640u, status.st_mode & 07777);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RootAndLinks, testing::ValuesIn(LINK_CASES),
                         [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// While the report is written its new file, named or not, is never readable
// by more users than the old report (0600): seen through inotify as soon as
// a named one is made and through /proc while the program holds it open. The
// program shares one processor with the test, at a lower priority, so the
// test looks before the program can go on.
TEST(ReportPlace, TheNewFileIsNeverWiderThanTheOldOne) {
    SKIP_UNDER_WINE("Linux permission bits");
    TempTree tree;
    const std::string many = "t/" + std::string(150, 'n');
    tree.file(many + "0", distinctBytes(100));
    for (int i = 1; i < 4000; ++i) {
        ASSERT_EQ(0, link(tree.path(many + "0").c_str(), tree.path(many + std::to_string(i)).c_str()));
    }
    cpu_set_t everywhere;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof everywhere, &everywhere));
    const int processor = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    const mode_t umaskBefore = umask(022);
    int looks = 0;
    std::set<mode_t> seen;
    for (int i = 0; i < 20; ++i) {
        tree.file("out.txt", OLD_REPORT);
        chmod(tree.path("out.txt").c_str(), 0600);
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, tree.root.c_str(), IN_CREATE), 0);
        const pid_t child = startProgram({"-o", "out.txt", "t"}, tree.root, {.onlyProcessor = processor});
        const std::string descriptors = "/proc/" + std::to_string(child) + "/fd/";
        int ended = 0;
        while (waitpid(child, &ended, WNOHANG) == 0) {
            alignas(inotify_event) char events[4096];
            const ssize_t got = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                struct stat status;
                if (event->len > 0 && std::string_view(event->name).starts_with(".varnock-report-") &&
                    stat(tree.path(event->name).c_str(), &status) == 0) {
                    seen.insert(status.st_mode & 07777);
                    ++looks;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            for (const std::string& entry : readdirOrder(descriptors)) {
                char opened[4096];
                const ssize_t length = readlink((descriptors + entry).c_str(), opened, sizeof opened - 1);
                struct stat status;
                if (length > 0 && std::string_view(opened, length).starts_with(tree.root + "/") &&
                    std::string_view(opened, length).ends_with(" (deleted)") &&
                    stat((descriptors + entry).c_str(), &status) == 0) {
                    seen.insert(status.st_mode & 07777);
                    ++looks;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        close(watch);
        ASSERT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0);
        EXPECT_EQ(0600u, statusOf(tree.path("out.txt")).st_mode & 07777);
    }
    umask(umaskBefore);
    sched_setaffinity(0, sizeof everywhere, &everywhere);
    ASSERT_GT(looks, 0) << "the new file was never seen";
    for (const mode_t mode : seen) EXPECT_EQ(0u, mode & 077) << "seen with mode 0" << std::oct << mode;
}

// An immutable old report (chattr +i) cannot be written at all: the run
// says so and the old report stays, untouched.
TEST(ReportPlace, AnImmutableReportIsRefusedAndKept) {
    SKIP_UNDER_WINE("Linux file attributes");
    TempTree tree;
    tree.file("t/a", distinctBytes(10));
    tree.file("out.txt", OLD_REPORT);
    const int fd = open(tree.path("out.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int attributes = 0;
    const bool set = ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0 &&
                     (attributes |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &attributes) == 0);
    const int why = errno;
    if (!set) {
        close(fd);
        GTEST_SKIP() << "no immutable file here (it needs root and a file system that has them): "
                     << std::strerror(why);
    }
    const RunResult result = run({"-d", "-o", "out.txt", "t"}, tree.root);
    attributes &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(0, ioctl(fd, FS_IOC_SETFLAGS, &attributes));
    close(fd);
    EXPECT_EQ(1, result.status);
    EXPECT_BYTES(errorLine("out.txt: cannot create the report file (-o): Operation not permitted"), result.err);
    EXPECT_BYTES(OLD_REPORT, tree.read("out.txt"));
    const std::vector<std::string> left = readdirOrder(tree.root);
    EXPECT_EQ((std::set<std::string>{"out.txt", "t"}), std::set<std::string>(left.begin(), left.end()));
}

// A report name that is a mount point (a container's bind-mounted file): no
// rename can replace it, so the finished report and the finished page are
// written into the mounted file, and nothing else is left beside it. As
// root in a mount namespace of the test's own; as another user in a user
// namespace of its own as well.
TEST(ReportPlace, ABindMountedReportIsWrittenInPlace) {
    SKIP_UNDER_WINE("Linux mounts");
    TempTree tree;
    tree.file("t/a", distinctBytes(10));
    tree.file("t/b", distinctBytes(200));
    const RunResult console = run({"-d", "t"}, tree.root);
    ASSERT_EQ(0, run({"--html", "page.html", "t"}, tree.root).status);
    const std::string page = tree.read("page.html");
    ASSERT_FALSE(page.empty());
    const uid_t user = geteuid();
    const gid_t group = getegid();
    const int flags = user == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (unshare(flags) != 0) {
        GTEST_SKIP() << "no mount namespace of its own here: " << std::strerror(errno);
    }
    if (user != 0) {
        auto write = [](const std::string& path, const std::string& text) {
            const int fd = open(path.c_str(), O_WRONLY);
            const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0) close(fd);
            return done;
        };
        ASSERT_TRUE(write("/proc/self/setgroups", "deny"));
        ASSERT_TRUE(write("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1"));
        ASSERT_TRUE(write("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1"));
    }
    ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << std::strerror(errno);
    struct Case {
        std::vector<std::string> args;
        const std::string& expected;
    };
    for (const Case& c : {Case{{"-d", "-o", "out/report.txt", "t"}, console.out},
                          Case{{"--html", "out/report.txt", "t"}, page}}) {
        SCOPED_TRACE(c.args[1]);
        tree.file("out/report.txt", "");
        tree.file("host/report.txt", OLD_REPORT);
        ASSERT_EQ(0, mount(tree.path("host/report.txt").c_str(), tree.path("out/report.txt").c_str(),
                           nullptr, MS_BIND, nullptr))
            << std::strerror(errno);
        const RunResult result = run(c.args, tree.root);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ("", result.err);
        const std::string seen = tree.read("out/report.txt");
        EXPECT_TRUE(c.expected == seen) << seen.size() << " bytes: " << visible(seen.substr(0, 200));
        EXPECT_EQ(0, umount(tree.path("out/report.txt").c_str()));
        EXPECT_TRUE(c.expected == tree.read("host/report.txt")) << "the mounted file does not hold it";
        EXPECT_EQ(std::vector<std::string>{"report.txt"}, readdirOrder(tree.path("out")));
    }
}

}  // namespace
