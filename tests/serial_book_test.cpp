// The serial number book: which number the next chip gets, and the journal that keeps the
// book across runs and crashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "batch/serial_book.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<uint32_t> numbers_of(const std::vector<SerialLost>& found) {
    std::vector<uint32_t> numbers;
    for (const SerialLost& lost : found) numbers.push_back(lost.number);
    return numbers;
}

TEST(SerialCounter, TheLowestFreeNumberOnTheGrid) {
    struct Case {
        const char* what;
        uint32_t start, step;
        std::set<uint32_t> passed, unknown, in_flight;
        uint32_t next;
    } cases[] = {
        {"a new book starts at START", 100, 1, {}, {}, {}, 100},
        {"passed numbers are skipped", 100, 1, {100, 101}, {}, {}, 102},
        {"a failed number comes back: 101 is free", 100, 1, {100, 102}, {}, {}, 101},
        {"in flight on another station", 100, 1, {}, {}, {100}, 101},
        {"a lost run's number is never given", 100, 1, {}, {101, 100}, {}, 102},
        {"steps of 10", 5, 10, {5, 15}, {}, {25}, 35},
        {"65535 itself is given", 65535, 1, {}, {}, {}, 65535},
        {"past 65535 nothing is", 65534, 1, {65534, 65535}, {}, {}, SERIAL_NONE},
        {"a step past the end", 65530, 7, {65530}, {}, {}, SERIAL_NONE},
    };
    for (const Case& c : cases) {
        SerialCounter counter;
        counter.start = c.start;
        counter.step = c.step;
        counter.used = c.passed;
        counter.unknown = c.unknown;
        counter.in_flight = c.in_flight;
        EXPECT_EQ(serial_next(counter), c.next) << c.what;
    }
}

TEST(SerialJournal, ScanTable) {
    const std::string head = "torvek serial journal 1\ngrid start=100 step=1\n";
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        std::set<uint32_t> used, unknown;
        std::vector<SerialLost> found;
    } cases[] = {
        {"passed and failed", head + "issued 100\npassed 100\nissued 101\nfailed 101\n", true, {100}, {}, {}},
        {"issued without outcome is found once", head + "issued 100\n", true, {}, {100}, {{100}}},
        {"reported before: not found again", head + "issued 100\nunknown 100\n", true, {}, {100}, {}},
        {"a torn last line is ignored", head + "issued 100\npassed 100\nissued 10", true, {100}, {}, {}},
        {"a torn outcome leaves the number unknown", head + "issued 12\npass", true, {}, {12}, {{12}}},
        {"five digits", head + "issued 10000\npassed 10000\nissued 65535\npassed 65535\nissued 12345\n", true,
         {10000, 65535}, {12345}, {{12345}}},
        {"burnt into a chip that failed: used", head + "issued 7\nburnt 7\n", true, {7}, {}, {}},
        // Nothing after passed, burnt or unknown frees a number: a line an old run's crash
        // tore ("failed 1" of "failed 12") and then ended cannot.
        {"passed, then failed", head + "issued 1\npassed 1\nissued 12\nfailed 1\n", true, {1}, {12}, {{12}}},
        {"burnt, then failed and issued", head + "issued 1\nburnt 1\nfailed 1\nissued 1\n", true, {1}, {}, {}},
        {"unknown, then failed", head + "issued 3\nunknown 3\nfailed 3\nissued 3\n", true, {}, {3}, {}},
        {"the station and host of a lost number", head + "issued 100 port=/dev/ttyUSB1 host=line3\n", true, {}, {100},
         {{100, "/dev/ttyUSB1", "line3"}}},
        {"station and host reported before", head + "issued 9 port=/dev/ttyS0 host=a\nunknown 9 port=/dev/ttyS0 host=a\n",
         true, {}, {9}, {}},
        {"not a journal", "hello\n", false, {}, {}, {}},
        {"a strange line", head + "given 100\n", false, {}, {}, {}},
        {"a number past 65535", head + "issued 65536\n", false, {}, {}, {}},
        {"six digits", head + "issued 010000\n", false, {}, {}, {}},
        {"another step", "torvek serial journal 1\ngrid start=100 step=2\n", false, {}, {}, {}},
        {"a field on an outcome", head + "issued 5\npassed 5 port=/dev/ttyS0\n", false, {}, {}, {}},
        {"a field of no known name", head + "issued 5 socket=3\n", false, {}, {}, {}},
        {"an old run's torn fragment ended by a newline", head + "issued 5\nissu\n", false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SerialCounter counter;
        counter.start = 7;  // the journal's start rules
        counter.step = 1;
        std::vector<SerialLost> found;
        std::string why;
        EXPECT_EQ(serial_journal_scan(c.text, counter, found, why), c.ok) << c.what << ": " << why;
        if (!c.ok) {
            EXPECT_NE(why.find("line "), std::string::npos) << c.what;
            continue;
        }
        EXPECT_EQ(counter.start, 100u) << c.what;
        EXPECT_EQ(counter.used, c.used) << c.what;
        EXPECT_EQ(counter.unknown, c.unknown) << c.what;
        EXPECT_EQ(found, c.found) << c.what;
    }
}

TEST(SerialJournal, ARunGoesOnFromTheLastAndReportsALostNumberOnce) {
    const TempDir dir(false);
    const std::string path = dir.file("serials.txt");
    {
        SerialBook book(100, 1);
        std::vector<SerialLost> found;
        std::string why;
        ASSERT_TRUE(book.open_journal(path.c_str(), found, why)) << why;
        EXPECT_TRUE(found.empty());
        const uint32_t a = book.issue(why), b = book.issue(why), c = book.issue(why);
        EXPECT_EQ(a, 100u);
        EXPECT_EQ(b, 101u);
        EXPECT_EQ(c, 102u);
        book.settle(a, SerialFate::passed);
        book.settle(b, SerialFate::unused);
        // c's outcome is never recorded: the run "crashed".
    }
    SerialBook book(5000, 1);  // START only seeds a new journal
    std::vector<SerialLost> found;
    std::string why;
    ASSERT_TRUE(book.open_journal(path.c_str(), found, why)) << why;
    EXPECT_EQ(numbers_of(found), std::vector<uint32_t>{102});
    EXPECT_EQ(book.issue(why), 101u);  // the failed chip's number again
    EXPECT_EQ(book.issue(why), 103u);  // 102 may be on a chip: never again
    book.close();

    SerialBook third(100, 1);
    found.clear();
    ASSERT_TRUE(third.open_journal(path.c_str(), found, why)) << why;
    EXPECT_EQ(numbers_of(found), (std::vector<uint32_t>{101, 103}));  // the second run's, once each; 102 not again
    const std::string text = slurp(path);
    EXPECT_EQ(text.find("unknown 102"), text.rfind("unknown 102"));
}

TEST(SerialJournal, ASecondRunOnTheSameFileIsRefused) {
    const TempDir dir(false);
    const std::string path = dir.file("serials.txt");
    SerialBook first(1, 1), second(1, 1);
    std::vector<SerialLost> found;
    std::string why;
    ASSERT_TRUE(first.open_journal(path.c_str(), found, why)) << why;
    EXPECT_FALSE(second.open_journal(path.c_str(), found, why));
    EXPECT_NE(why.find("another run"), std::string::npos) << why;
}

TEST(SerialJournal, FilesThatAreNoJournal) {
    const TempDir temp(false);
    const std::string dir = temp.path.string();
    put(dir + "/text", "some notes\n");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (const std::string& path : {dir + "/text", dir + "/fifo", dir, dir + "/missing/serials"}) {
        SerialBook book(1, 1);
        std::vector<SerialLost> found;
        std::string why;
        EXPECT_FALSE(book.open_journal(path.c_str(), found, why)) << path;
        EXPECT_FALSE(why.empty()) << path;
    }
}

// kill -9 at every point of a run: no number is ever on two passed chips. The child
// issues and settles numbers and marks each passed chip in a second file only after the
// journal said so; the parent kills it at a random moment and runs again from the journal.
TEST(SerialJournal, KilledAtAnyMomentNoNumberPassesTwice) {
    const TempDir temp(false);
    const std::string path = temp.file("serials.txt");
    const std::string burnt = temp.file("burnt");
    std::srand(12345);
    for (int round = 0; round < 30; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            SerialBook book(1, 1);
            std::vector<SerialLost> found;
            std::string why;
            if (!book.open_journal(path.c_str(), found, why)) _exit(3);
            const int out = open(burnt.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
            for (int i = 0; i < 1000; ++i) {
                const uint32_t n = book.issue(why);
                if (n == SERIAL_NONE) _exit(4);
                const bool passed = i % 3 != 1;
                // The chip gets its number here; a pass is burnt before it is recorded.
                if (passed) {
                    const std::string line = std::to_string(n) + "\n";
                    if (write(out, line.data(), line.size()) < 0) _exit(5);
                }
                book.settle(n, passed ? SerialFate::passed : SerialFate::unused);
            }
            _exit(0);
        }
        usleep(useconds_t(2000 + std::rand() % 40000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    }
    std::istringstream numbers(slurp(burnt));
    std::set<uint32_t> seen;
    for (uint32_t n; numbers >> n;) EXPECT_TRUE(seen.insert(n).second) << n << " is on two passed chips";
    EXPECT_GT(seen.size(), 10u);
}

// A crash tore the journal's last line; two runs after it both work, the fragment never
// becomes a record, and the number it belonged to is never given again.
TEST(SerialJournal, ATornLastLineIsCutOffAndTwoRunsAfterItBothWork) {
    const TempDir dir(false);
    const std::string path = dir.file("serials.txt");
    const std::string head = "torvek serial journal 1\ngrid start=1 step=1\n";
    // "failed 12" torn after "failed 1": ended with a newline it would free 1, which passed.
    put(path, head + "issued 1\npassed 1\nissued 12\nfailed 1");
    const std::string host = host_name();
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        SerialBook book(1, 1);
        std::vector<SerialLost> found;
        std::string why;
        ASSERT_TRUE(book.open_journal(path.c_str(), found, why)) << why;
        EXPECT_EQ(numbers_of(found), run == 1 ? std::vector<uint32_t>{12} : std::vector<uint32_t>{});
        const uint32_t n = book.issue(why, "/dev/ttyUSB0");
        EXPECT_EQ(n, uint32_t(run + 1));  // never 1, which passed, nor 12, which may be on a chip
        EXPECT_TRUE(book.settle(n, SerialFate::passed));
    }
    const std::string where = " port=/dev/ttyUSB0 host=" + host + "\n";
    EXPECT_EQ(slurp(path), head + "issued 1\npassed 1\nissued 12\nunknown 12 port=- host=-\nissued 2" + where +
                               "passed 2\nissued 3" + where + "passed 3\n");
}

// A journal torn in its very first write is a new journal.
TEST(SerialJournal, AJournalTornInItsHeaderStartsAgain) {
    const TempDir dir(false);
    const std::string path = dir.file("serials.txt");
    put(path, "torvek serial jo");
    SerialBook book(40, 1);
    std::vector<SerialLost> found;
    std::string why;
    ASSERT_TRUE(book.open_journal(path.c_str(), found, why)) << why;
    EXPECT_EQ(book.issue(why), 40u);
    EXPECT_EQ(slurp(path).rfind("torvek serial journal 1\ngrid start=40 step=1\nissued 40 port=- host=", 0), 0u);
}

// A file that is not a journal is refused with not a byte written to it, torn tail or not.
TEST(SerialJournal, AFileThatIsNoJournalIsLeftExactlyAsItWas) {
    const TempDir dir(false);
    const std::string path = dir.file("notes");
    for (const std::string& text : {std::string("some notes"), std::string("some notes\nmore"),
                                   std::string("torvek serial journal 2\n"), std::string("\n"),
                                   std::string("torvek serial journal 1x"), std::string("\x7f" "ELF\x02\x01", 6)}) {
        SCOPED_TRACE(text);
        put(path, text);
        SerialBook book(1, 1);
        std::vector<SerialLost> found;
        std::string why;
        EXPECT_FALSE(book.open_journal(path.c_str(), found, why));
        EXPECT_NE(why.find("not a torvek serial journal"), std::string::npos) << why;
        EXPECT_EQ(slurp(path), text);
    }
}

// What became of each number, across runs: a burnt number is never given again, an unused
// one is; each issued line names its station and host.
TEST(SerialJournal, BurntNumbersAreUsedUpAndIssuedLinesNameTheStation) {
    const TempDir dir(false);
    const std::string path = dir.file("serials.txt");
    std::string why;
    {
        SerialBook book(1, 1);
        std::vector<SerialLost> found;
        ASSERT_TRUE(book.open_journal(path.c_str(), found, why)) << why;
        const uint32_t a = book.issue(why, "/dev/ttyUSB0"), b = book.issue(why, "/dev/my port"),
                       c = book.issue(why, "/dev/ttyUSB2");
        book.settle(a, SerialFate::burnt);
        book.settle(b, SerialFate::unused);
        book.settle(c, SerialFate::passed);
        EXPECT_EQ(book.issue(why), 2u);  // the unused one, in this run too
    }
    const std::string text = slurp(path);
    EXPECT_NE(text.find("issued 1 port=/dev/ttyUSB0 host=" + host_name() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("issued 2 port=/dev/my\\x20port host="), std::string::npos) << text;  // one word
    EXPECT_NE(text.find("burnt 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("failed 2\n"), std::string::npos) << text;
    SerialBook next(1, 1);
    std::vector<SerialLost> found;
    ASSERT_TRUE(next.open_journal(path.c_str(), found, why)) << why;
    ASSERT_EQ(found.size(), 1u);  // the 2 issued at the end, never settled
    EXPECT_EQ(found[0].number, 2u);
    EXPECT_EQ(found[0].port, "-");
    EXPECT_EQ(found[0].host, host_name());
    EXPECT_EQ(next.issue(why), 4u);  // 1 burnt, 2 unknown now, 3 passed
}

}  // namespace
