// The batch mode's command line: a table of argument lists, each giving the settings and
// operations it means, or the hint of a bad one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "batch/batch_args.h"
#include "chip/hex_reader.h"
#include "chip/srec.h"

namespace {

// TORVEK.CFG as it might be: Z86E04 SL186X, zone 0010-01FF, COM2, EPROM Protect.
Settings defaults() {
    // The zone is narrower than the chip and the topmark is not 0, so a case can tell a setting
    // kept from here from one that --chip has reset: a bare --chip E08 gives topmark 0 and a lower
    // bound of 0, not 1 and 10.
    Settings s;
    s.chip = 1;
    s.topmark = 1;
    // Derived from the chip, so the two must change together. For chip 1 the top is 3FF, which is
    // why the zone 0-400 is refused and 0-3FF taken.
    s.memory_top = chip_memory_top(1);
    s.zone_lower = 0x10;
    s.zone_upper = 0x1FF;
    // Ports count from 0: COM1 is 0 and COM2 is 1.
    s.port = 1;
    s.options = 0x01;
    return s;
}

// Rows fill this struct by position, so a field added or moved in the middle shifts the meaning of
// every row after it. The six numbers share one type, and the compiler would not notice two of
// them swapped.
struct ArgsCase {
    std::vector<const char*> args;
    // What the job holds, for a good command line.
    uint16_t chip, topmark, lower, upper, port, options;
    // Empty for a COM port. A device path or a usb: name goes here while the port number becomes
    // 0, so the number alone cannot tell /dev/ttyUSB0 from COM1.
    std::string port_path;
    std::string steps;  // one letter per operation: b w v r c
};

// Folds the operations into a string in the order they will run, so one comparison checks their
// kind, their number and their order. A job without operations gives an empty string.
std::string steps_of(const BatchJob& job) {
    std::string s;
    // The enumerator's number is the index into the literal, so the letters must stand in the
    // order of BatchStep: blank, write, verify, read, checksum. A step added there needs its
    // letter here, or the index runs onto the terminating null and past it.
    for (const auto& op : job.operations) s += "bwvrc"[int(op.step)];
    return s;
}

// The project files the tests name, read through the parser's loader.
const std::map<std::string, std::string> PROJECTS = {
    {"lines/line3.tvp",
     "# line 3: the E08 controller board\r\n"
     "firmware = fw/line3.hex\r\n"
     "fw_sum = 1A2B\r\n"
     "chip = Z86E08\r\n"
     "\ttopmark =SL186X  \r\n"
     "options = low-emi,wdt-enable\r\n"
     "zone = 0-7FF\r\n"
     "serial = 7FE:100:2\r\n"
     "serial_file = serials.journal\r\n"
     "series = S-2027/01 batch A\r\n"},
    // Only what must be fixed: the rest comes from the command line or the chip's defaults.
    {"bare.tvp", "firmware = /srv/fw/bare.hex\nfw_sum = 00FF\nchip = E02\n"},
    {"checks.tvp", "firmware=fw.hex\nfw_sum=0\nchip=E04\noperations = blank, write verify,checksum\n"},
    {"bad-key.tvp", "firmware = fw.hex\nfw_sum = 0\nchip = E02\nchp = E04\n"},
    {"no-chip.tvp", "firmware = fw.hex\nfw_sum = 0\n"},
    {"no-sum.tvp", "firmware = fw.hex\nchip = E02\n"},
    {"no-equals.tvp", "firmware = fw.hex\nfw_sum = 0\nchip Z86E02\n"},
    {"twice.tvp", "firmware = fw.hex\nfw_sum = 0\nchip = E02\nchip = E02\n"},
    {"empty-value.tvp", "firmware = fw.hex\nfw_sum =\nchip = E02\n"},
    {"bad-chip.tvp", "firmware = fw.hex\nfw_sum = 0\nchip = Z86E16\n"},
    {"bad-options.tvp", "firmware = fw.hex\nfw_sum = 0\nchip = E08\noptions = wdt-enable\n"},
    {"bad-operation.tvp", "firmware = fw.hex\nfw_sum = 0\nchip = E02\noperations = write, read\n"},
    {"stdin.tvp", "fw_sum = 0\nchip = E02\nfirmware = -\n"},
    {"escape.tvp", "firmware = fw.hex\n\x1b]0;owned\x07 = 1\n"},
};

// Takes the place of the file system, so the tests need no files on disk. It keeps the loader's
// contract: true with the text filled in, or false with the reason, which the parser puts behind
// the project's path in its hint.
bool load_project(const std::string& path, std::string& text, std::string& why) {
    // The path is matched letter for letter, so a case must spell the name as the table does, with
    // its directory.
    const auto found = PROJECTS.find(path);
    if (found == PROJECTS.end()) {
        why = "no such regular file";
        return false;
    }
    // The text is copied with its line ends as they stand. The project's checksum is later
    // compared with one taken over this same table entry.
    text = found->second;
    return true;
}

// Runs the parser as main would, with fresh defaults on each call. The arguments come by value
// because the program's name is put in front of them, and the caller's row must stay as it is for
// the failure trace.
bool parse(std::vector<const char*> args, BatchJob& job, std::string& hint, bool from_file = true) {
    // The parser gets argv[0] as it would from the system, so an empty row still gives argc 1.
    // Unlike main's argv, this array has no null pointer after the last argument, so argc alone
    // marks the end.
    args.insert(args.begin(), "torvek");
    // The flag tells whether the defaults were read from TORVEK.CFG. The same values are passed
    // either way, so a refusal with the flag false comes from the flag and not from a missing
    // setting.
    return parse_batch_args(int(args.size()), args.data(), defaults(), from_file, job, hint, load_project);
}

// Every row must be accepted, and then the whole result is compared, including the settings the
// row does not mention. That shows what --chip resets and what the other options leave alone.
TEST(BatchArgs, CommandLinesGiveTheirSettingsAndOperations) {
    // Options may be names in any letter case or hexadecimal bits. Both low-emi,wdt-enable and A
    // give 0A, and rc-oscillator gives 20. Zone bounds are hexadecimal too, so --zone=100-100 is a
    // zone of one byte at 0x100.
    const ArgsCase cases[] = {
        // Nothing but an operation: everything from TORVEK.CFG.
        {{"--blank"}, 1, 1, 0x10, 0x1FF, 1, 0x01, "", "b"},
        // A chip without a zone: the whole chip, topmark STANDARD, options reduced to it.
        {{"--chip", "E08", "--write", "fw.hex"}, 2, 0, 0, 0x7FF, 1, 0x01, "", "w"},
        {{"--chip", "z86e02", "--options", "rc-oscillator", "--topmark", "sl1925", "--blank"}, 0, 1, 0, 0x1FF, 1, 0x20, "", "b"},
        // The order of the settings does not matter; operations keep theirs.
        {{"--verify", "a.hex", "--zone", "0-7ff", "--chip", "Z86E08", "--write", "b.hex", "--checksum"}, 2, 0, 0, 0x7FF, 1, 0x01, "", "vwc"},
        {{"--zone=100-100", "--read", "out.bin"}, 1, 1, 0x100, 0x100, 1, 0x01, "", "r"},
        {{"--port", "com1", "--blank"}, 1, 1, 0x10, 0x1FF, 0, 0x01, "", "b"},
        {{"--port", "/dev/ttyUSB0", "--blank"}, 1, 1, 0x10, 0x1FF, 0, 0x01, "/dev/ttyUSB0", "b"},
        {{"--options", "0", "--blank"}, 1, 1, 0x10, 0x1FF, 1, 0x00, "", "b"},
        {{"--options", "1F", "--blank"}, 1, 1, 0x10, 0x1FF, 1, 0x1F, "", "b"},
        {{"--options", "WDT-enable,low-emi", "--blank"}, 1, 1, 0x10, 0x1FF, 1, 0x0A, "", "b"},
        {{"--topmark", "PEC/SEC", "--blank", "--blank"}, 1, 3, 0x10, 0x1FF, 1, 0x01, "", "bb"},
        // The last bound inside the chip is taken; the serial number's two bytes fit the zone.
        {{"--zone", "0-3FF", "--serial", "3FE:1000:5", "--write", "f.hex"}, 1, 1, 0, 0x3FF, 1, 0x01, "", "w"},
        // A setting given again with the same meaning is no conflict.
        {{"--chip", "E08", "--chip", "z86e08", "--zone", "0-7ff", "--zone", "000-7FF", "--blank"}, 2, 0, 0, 0x7FF, 1, 0x01, "", "b"},
        {{"--options", "low-emi,wdt-enable", "--options", "A", "--quiet", "--quiet", "--blank"}, 1, 1, 0x10, 0x1FF, 1, 0x0A, "", "b"},
        // A value after "=" is taken as it stands, even one that looks like an option.
        {{"--write=--blank", "--log=--checksum", "--checksum"}, 1, 1, 0x10, 0x1FF, 1, 0x01, "", "wc"},
        // Each --port is kept; the first one is the station's.
        {{"--port", "/dev/ttyUSB1", "--port", "COM2", "--blank"}, 1, 1, 0x10, 0x1FF, 0, 0x01, "/dev/ttyUSB1", "b"},
        // The doctor takes the settings an operation would, and no operation.
        {{"--doctor", "--port", "/dev/ttyUSB1", "--chip", "E08"}, 2, 0, 0, 0x7FF, 0, 0x01, "/dev/ttyUSB1", ""},
        {{"--zone", "100-1FF", "--doctor"}, 1, 1, 0x100, 0x1FF, 1, 0x01, "", ""},
    };
    for (const auto& c : cases) {
        // The arguments joined with spaces identify the row in a failure message, since the loop
        // itself has no case names.
        std::string line;
        for (const char* a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        // A new job and hint for each row, so a value left by the row before cannot make this one
        // pass.
        BatchJob job;
        std::string hint;
        // Fatal on purpose: after a refusal the job's fields mean nothing, and comparing them
        // would bury the hint, which holds the cause. It ends the test, so the rows after a
        // failing one do not run.
        ASSERT_TRUE(parse(c.args, job, hint)) << hint;
        const Settings& s = job.settings;
        EXPECT_EQ(s.chip, c.chip);
        EXPECT_EQ(s.topmark, c.topmark);
        EXPECT_EQ(s.zone_lower, c.lower);
        EXPECT_EQ(s.zone_upper, c.upper);
        // Not a column of the table but worked out from the expected chip. It catches a --chip
        // that changes the chip and leaves the old memory top: E08 must bring 7FF in place of the
        // E04's 3FF.
        EXPECT_EQ(s.memory_top, chip_memory_top(c.chip));
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.options, c.options);
        // Checked beside the port number because COM1 and a device path both give 0 there.
        EXPECT_EQ(job.port_path, c.port_path);
        EXPECT_EQ(steps_of(job), c.steps);
    }
}

// A command line and a piece of the hint it must bring. The piece is searched for anywhere in the
// hint, so the text around it may change, but it must be distinctive enough to show that the right
// rule refused the line.
struct BadCase {
    std::vector<const char*> args;
    std::string hint_part;
};

// Each row breaks a rule while the rest of its line is meant to be good, so the hint shows which
// check caught it. A new rule in the parser may catch an old row first and change its hint.
TEST(BatchArgs, BadCommandLinesAreRefusedWithAHint) {
    // Where a row gives no chip or zone, the defaults decide: chip E04, zone 010-1FF. A serial
    // number takes two bytes, so 1FF:1 would need 1FF and 200 and runs over the end, while F:1
    // starts at 00F, one byte below the lower bound. The zone 00000-1 is refused for its five
    // digits though its value is 0, and 20-1F because the lower bound lies above the upper.
    const BadCase cases[] = {
        {{}, "no operation"},
        {{"--chip", "E08"}, "no operation"},
        {{"--doctor", "--read", "out.hex"}, "--doctor runs no operation"},
        {{"--frobnicate", "--blank"}, "unknown option --frobnicate"},
        {{"--blank", "extra"}, "unexpected argument extra"},
        {{"--write"}, "--write needs a value"},
        {{"--write", ""}, "--write needs a file name"},
        {{"--blank=1"}, "--blank takes no value"},
        // The serial database: in place of the journal, with --serial; the report alone.
        {{"--write", "a.hex", "--serial", "20:1", "--serial-file", "j", "--serial-db", "dbname=x"},
         "--serial-db and --serial-file both keep the serial numbers"},
        {{"--write", "a.hex", "--serial-db", "dbname=x"}, "--serial-db goes with --serial"},
        {{"--write", "a.hex", "--serial", "20:1", "--serial-db", ""}, "--serial-db needs a connection string"},
        {{"--write", "a.hex", "--serial", "20:1", "--serial-db", "dbname=x", "--series", ""}, "--series needs a name"},
        {{"--report", "--serial-db", "dbname=x", "--blank"}, "runs no operation"},
        {{"--report", "--serial-db", "dbname=x", "--log", "l"}, "--report reads either --log FILE"},
        {{"--report", "--serial-file", "j", "--since", "2027-01-01"}, "--since, --until and --html go with --report --log or --serial-db"},
        {{"--report", "--log", "l", "--series", "s"}, "--series goes with --report --serial-db"},
        {{"--chip", "Z86E16", "--blank"}, "not Z86E02, Z86E04 or Z86E08"},
        {{"--chip", "E02", "--topmark", "SL186X", "--blank"}, "STANDARD, SL1925, SL1903"},
        // The parameters dialog's rule: a bound above the chip's memory; an empty zone.
        {{"--zone", "0-400", "--blank"}, "address out of range"},
        {{"--chip", "E08", "--zone", "0-800", "--blank"}, "address out of range"},
        {{"--zone", "20-1F", "--blank"}, "no OTP zone defined"},
        {{"--zone", "0-7FG", "--blank"}, "LO-HI"},
        {{"--zone", "7FF", "--blank"}, "LO-HI"},
        {{"--zone", "00000-1", "--blank"}, "LO-HI"},
        // The options window's rule: only the rows the chip and topmark offer.
        {{"--options", "rc-oscillator", "--blank"}, "does not offer rc-oscillator"},
        {{"--chip", "E04", "--options", "wdt-enable", "--blank"}, "does not offer wdt-enable"},
        {{"--options", "20", "--blank"}, "does not offer"},
        {{"--options", "40", "--blank"}, "does not offer"},
        {{"--options", "fast", "--blank"}, "unknown option 'fast'"},
        {{"--format", "ihex", "--blank"}, "hex, bin or srec"},
        {{"--base", "400", "--blank"}, "address out of range"},
        {{"--base", "x", "--blank"}, "hexadecimal"},
        {{"--serial", "1FF:1", "--write", "f.hex"}, "inside the zone"},
        {{"--serial", "F:1", "--write", "f.hex"}, "inside the zone"},
        {{"--serial", "20", "--write", "f.hex"}, "ADDR:START"},
        {{"--serial", "20:65536", "--write", "f.hex"}, "ADDR:START"},
        {{"--serial", "20:1:-1", "--write", "f.hex"}, "ADDR:START"},
        {{"--serial", "20:1", "--blank"}, "--serial goes with --write"},
        {{"--log", "", "--blank"}, "--log needs a file name"},
        {{"--serial", "20:1:0", "--write", "f.hex"}, "STEP of 0"},
        {{"--serial", "20:70000", "--write", "f.hex"}, "START 0-65535"},
        // A value that is one of our options is a forgotten value.
        {{"--log", "--checksum", "--blank"}, "--log needs a value (--checksum is an option"},
        {{"--write", "--verify", "fw.hex"}, "--write needs a value"},
        {{"--chip", "--zone=0-1FF", "--blank"}, "--chip needs a value"},
        {{"--port", "--blank"}, "--port needs a value"},
        // The same setting twice with different values: which one was meant is unknown.
        {{"--chip", "E02", "--chip", "E04", "--blank"}, "--chip given twice: E02 and E04"},
        {{"--zone", "0-FF", "--zone=0-1FF", "--blank"}, "--zone given twice"},
        {{"--log", "a.log", "--log", "b.log", "--blank"}, "--log given twice"},
        {{"--options", "0", "--options", "eprom-protect", "--blank"}, "--options given twice"},
        {{"--serial", "20:1", "--serial", "20:2", "--write", "f.hex"}, "--serial given twice"},
        {{"--format", "hex", "--format", "bin", "--blank"}, "--format given twice"},
        {{"--base", "0", "--base", "10", "--blank"}, "--base given twice"},
        // Short options are their long ones, named as typed.
        {{"-q=1", "--blank"}, "-q takes no value"},
        {{"-x", "--blank"}, "unknown option -x"},
        {{"-q", "-v", "--blank"}, "--quiet and -v"},
        {{"--quiet", "-vv", "--blank"}, "--quiet and -v"},
        // A cluster of short options is each of them, as getopt reads it; one that is not
        // all short options without a value is none.
        {{"-vq", "--blank"}, "--quiet and -v"},
        {{"-qvvv", "--blank"}, "--quiet and -v"},
        {{"-vx", "--blank"}, "unknown option -vx"},
        {{"-vv=1", "--blank"}, "unknown option -vv=1"},
        {{"-v-q", "--blank"}, "unknown option -v-q"},
        {{"--log", "-vq", "--blank"}, "--log needs a value (-vq is an option; --log=-vq names a file)"},
        // One standard input, one standard output, and nothing else printed on it.
        {{"--chip", "E02", "--write", "-", "--verify", "-"}, "standard input (-) holds one file"},
        {{"--verify", "-", "--verify=-"}, "standard input (-) holds one file"},
        {{"--verify", "-", "--repeat"}, "--repeat reads its answers from standard input"},
        {{"--read", "-", "--read", "-"}, "standard output (-) takes one file"},
        {{"--read", "-", "--checksum"}, "where --checksum prints"},
        {{"--checksum", "--read=-"}, "where --checksum prints"},
        {{"--read", "-", "--json"}, "where --json prints"},
        {{"--port", "COM1", "--port", "COM2", "--read", "-"}, "--read - takes one station"},
    };
    // The checks in this loop are not fatal, so one run reports every row that fails.
    for (const auto& c : cases) {
        std::string line;
        for (const char* a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        BatchJob job;
        std::string hint;
        // The defaults count as read from TORVEK.CFG here, so a row without --chip is not refused
        // for the missing chip, which would hide the fault it is about.
        EXPECT_FALSE(parse(c.args, job, hint));
        // The hint is printed on failure, as the usual cause is another rule's hint or a changed
        // wording.
        EXPECT_NE(hint.find(c.hint_part), std::string::npos) << hint;
    }
}

// An explicit --format wins over the file's extension, and an explicit --base wins over the zone's
// lower bound. Without an extension that is known, the format is Intel HEX.
TEST(BatchArgs, FilesFormatFollowsTheNameUnlessGiven) {
    BatchJob job;
    std::string hint;
    // The --blank is there because a command line without an operation is refused. It has no part
    // in the format.
    ASSERT_TRUE(parse({"--blank"}, job, hint));
    EXPECT_EQ(batch_file_format(job, "fw.bin"), FORMAT_BINARY);
    // The extension is compared without regard to case.
    EXPECT_EQ(batch_file_format(job, "FW.BIN"), FORMAT_BINARY);
    EXPECT_EQ(batch_file_format(job, "fw.hex"), FORMAT_INTEL_HEX);
    EXPECT_EQ(batch_file_format(job, "fw.ihx"), FORMAT_INTEL_HEX);
    // Only the last part of the path counts: the .bin belongs to the directory, and the file
    // itself has no extension.
    EXPECT_EQ(batch_file_format(job, "dir.bin/fw"), FORMAT_INTEL_HEX);
    EXPECT_EQ(batch_file_base(job), 0x10);  // the zone's lower bound
    ASSERT_TRUE(parse({"--format", "hex", "--base", "80", "--blank"}, job, hint));
    EXPECT_EQ(batch_file_format(job, "fw.bin"), FORMAT_INTEL_HEX);
    // The base is read as hexadecimal, so 80 is 0x80 and not eighty.
    EXPECT_EQ(batch_file_base(job), 0x80);
}

// Without the chip every operation would cover the default's zone (a read of 0000-0000).
TEST(BatchArgs, WithoutTorvekCfgEveryOperationNamesItsChip) {
    // The expected hint is not a column, since each refused row must bring the same one.
    struct Case {
        std::vector<const char*> args;
        bool accepted;
    };
    // Position and number of the operations make no difference, and a zone is no substitute for
    // the chip: --zone 0-1FF with --checksum is still refused. Once the chip is named, its own
    // zone follows from it.
    const Case cases[] = {
        {{"--write", "fw.hex"}, false},
        {{"--blank", "--write", "fw.hex", "--verify", "fw.hex"}, false},
        {{"--chip", "E02", "--write", "fw.hex"}, true},
        {{"--verify", "fw.hex"}, false},
        {{"--blank", "--read", "back.hex"}, false},
        {{"--read", "-"}, false},
        {{"--checksum"}, false},
        {{"--zone", "0-1FF", "--checksum"}, false},
        {{"--chip", "E04", "--read", "-"}, true},
        {{"--chip", "Z86E08", "--checksum", "--blank"}, true},
        // The doctor runs no operation of the chip's.
        {{"--doctor"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size());
        BatchJob job;
        std::string hint;
        // The last argument says there was no TORVEK.CFG. The defaults still hold chip 1, so the
        // parser must go by the flag and not by whether a chip is set.
        EXPECT_EQ(parse(c.args, job, hint, false), c.accepted) << hint;
        if (!c.accepted) {
            EXPECT_NE(hint.find("say which chip: --chip"), std::string::npos) << hint;
        }
    }
}

// One --port per station, so the list is not merged or sorted, unlike other settings, where a
// second different value is a conflict.
TEST(BatchArgs, EveryPortIsKeptInOrder) {
    BatchJob job;
    std::string hint;
    ASSERT_TRUE(parse({"--port", "COM2", "--blank", "--port=/dev/ttyUSB0", "--port", "COM2"}, job, hint)) << hint;
    // COM2 comes twice and stays twice, and both spellings, with a space and with =, go into the
    // one list in the order typed.
    EXPECT_EQ(job.ports, (std::vector<std::string>{"COM2", "/dev/ttyUSB0", "COM2"}));
    // The single port fields follow the first entry: COM2 gives number 1 and an empty path,
    // although a device path comes later.
    EXPECT_EQ(job.settings.port, 1);
    EXPECT_EQ(job.port_path, "");
    ASSERT_TRUE(parse({"--lenient", "--blank"}, job, hint)) << hint;
    EXPECT_TRUE(job.lenient);
    // The job is the one filled above with three ports, so an empty list also shows that a parse
    // clears what the last one left.
    EXPECT_TRUE(job.ports.empty());
}

// These ask for no work on a chip, so the rule that refuses a line without an operation must not
// apply to them. The job is reused from parse to parse, which relies on each parse starting it
// anew.
TEST(BatchArgs, HelpAndVersionNeedNoOperation) {
    BatchJob job;
    std::string hint;
    ASSERT_TRUE(parse({"--help"}, job, hint));
    EXPECT_TRUE(job.help);
    ASSERT_TRUE(parse({"--version"}, job, hint));
    EXPECT_TRUE(job.version);
    ASSERT_TRUE(parse({"-h"}, job, hint));
    EXPECT_TRUE(job.help);
    ASSERT_TRUE(parse({"-V"}, job, hint));
    EXPECT_TRUE(job.version);
    // Clustered: the version (or the help) is all that is done, the detail asked for aside.
    for (const char* cluster : {"-vV", "-Vv", "-qV"}) {
        ASSERT_TRUE(parse({cluster}, job, hint)) << cluster << ": " << hint;
        EXPECT_TRUE(job.version) << cluster;
        // The -h further up set this flag in the same job, so the check also fails if a parse
        // leaves old flags standing.
        EXPECT_FALSE(job.help) << cluster;
    }
    ASSERT_TRUE(parse({"-hV"}, job, hint)) << hint;
    // Both flags are kept when both are asked for. The parser does not choose between them.
    EXPECT_TRUE(job.help && job.version);
}

// Quiet is a plain flag that may be repeated, while each v adds one to the detail up to 2.
TEST(BatchArgs, ShortOptionsAndDetail) {
    struct Case {
        std::vector<const char*> args;
        bool quiet;
        int verbose;
    };
    // The count runs over clusters and separate options alike: -vv and -v make 3, held at 2, and
    // -vvvv makes 4, held at 2 as well. Where the option stands relative to the operation does not
    // matter.
    const Case cases[] = {
        {{"-q", "--blank"}, true, 0},
        {{"-q", "--quiet", "--blank"}, true, 0},  // one setting, two spellings
        {{"-v", "--blank"}, false, 1},
        {{"--blank", "--verbose"}, false, 1},
        {{"-v", "--blank", "-v"}, false, 2},  // -v -v is -vv
        {{"-vv", "--blank"}, false, 2},
        {{"-vv", "-v", "--blank"}, false, 2},  // the wire trace is the most there is
        {{"-vvv", "--blank"}, false, 2},
        {{"--blank", "-vvvv"}, false, 2},
        {{"-qq", "--blank"}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        BatchJob job;
        std::string hint;
        ASSERT_TRUE(parse(c.args, job, hint)) << hint;
        EXPECT_EQ(job.quiet, c.quiet);
        EXPECT_EQ(job.verbose, c.verbose);
    }
}

// A lone dash is accepted where a value is needed, although an option in that place counts as a
// forgotten value.
TEST(BatchArgs, DashIsStandardInputOrOutputNotAnOption) {
    BatchJob job;
    std::string hint;
    // Standard input and standard output are each used once here, which is allowed side by side.
    // The verify has to name a file, because a second reader of standard input would be refused.
    ASSERT_TRUE(parse({"--write", "-", "--read", "-", "--verify", "fw.hex"}, job, hint)) << hint;
    // Fatal, since the next lines index the list and would read past its end if an operation were
    // missing.
    ASSERT_EQ(job.operations.size(), 3u);
    EXPECT_EQ(job.operations[0].file, "-");
    EXPECT_EQ(job.operations[1].file, "-");
    // A dash has no extension to go by, so the format falls back to Intel HEX unless --format
    // names another.
    EXPECT_EQ(batch_file_format(job, "-"), FORMAT_INTEL_HEX);
    ASSERT_TRUE(parse({"--format", "bin", "--read=-", "--log", "-"}, job, hint)) << hint;
    EXPECT_EQ(batch_file_format(job, "-"), FORMAT_BINARY);
}

// The S-record kinds differ in address size, and the extension chooses among them. The option srec
// only says that the file is S-record, so the name may still settle the size; hex and bin overrule
// the name altogether.
TEST(BatchArgs, SRecordFormatsByNameAndByOption) {
    struct Case {
        std::vector<const char*> format;  // the --format given, if any
        const char* file;
        // Holds one of the FORMAT_ constants, the type that batch_file_format is compared with.
        uint16_t expected;
    };
    // The extensions .srec and .mot name no address size and give S19, as does --format srec on a
    // name like fw.hex. The s19.d row shows again that a directory's extension does not count.
    const Case cases[] = {
        {{}, "fw.s19", FORMAT_SREC_S19},         {{}, "FW.S28", FORMAT_SREC_S28},
        {{}, "fw.s37", FORMAT_SREC_S37},         {{}, "fw.srec", FORMAT_SREC_S19},
        {{}, "fw.mot", FORMAT_SREC_S19},         {{}, "s19.d/fw", FORMAT_INTEL_HEX},
        {{"--format", "srec"}, "fw.hex", FORMAT_SREC_S19},
        {{"--format", "srec"}, "fw.s37", FORMAT_SREC_S37},  // the name keeps its address size
        {{"--format", "hex"}, "fw.s19", FORMAT_INTEL_HEX},
        {{"--format", "bin"}, "fw.mot", FORMAT_BINARY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A copy, because the row is const and an operation must be added before the parser
        // accepts the line.
        std::vector<const char*> args = c.format;
        args.push_back("--blank");
        BatchJob job;
        std::string hint;
        ASSERT_TRUE(parse(args, job, hint)) << hint;
        EXPECT_EQ(batch_file_format(job, c.file), c.expected);
    }
}

// Listing the ports and the doctor both stand without an operation, and both may be combined with
// --json.
TEST(BatchArgs, ListPortsNeedsNoOperation) {
    BatchJob job;
    std::string hint;
    ASSERT_TRUE(parse({"--list-ports", "--json"}, job, hint)) << hint;
    EXPECT_TRUE(job.list_ports);
    EXPECT_TRUE(job.json);
    ASSERT_TRUE(parse({"--port", "usb:A10K1234", "--blank"}, job, hint)) << hint;
    EXPECT_EQ(job.port_path, "usb:A10K1234");  // looked up only when the run starts
    ASSERT_TRUE(parse({"--doctor"}, job, hint)) << hint;
    EXPECT_TRUE(job.doctor);
    // The doctor is a mode of its own, not an entry in the list, so code that walks the operations
    // finds nothing to do.
    EXPECT_TRUE(job.operations.empty());
    // The doctor looks at every port given, as given.
    ASSERT_TRUE(parse({"--doctor", "--port", "COM2", "--port", "usb:A10K1234", "--json"}, job, hint)) << hint;
    EXPECT_EQ(job.ports, (std::vector<std::string>{"COM2", "usb:A10K1234"}));
    EXPECT_TRUE(job.doctor && job.json);
}

// A project stands in for TORVEK.CFG: it names the chip and the firmware, and options on the
// command line may repeat it or fill what it leaves open. The rows show where each value comes
// from when the sources differ.
TEST(BatchArgs, ProjectFixesWhatIsBurntAndTheCommandLineMayAddTheRest) {
    struct Case {
        std::vector<const char*> args;
        uint16_t chip, topmark, lower, upper, options;
        std::string steps;
        std::string file;  // of the first --write or --verify
        // True when the run will take serial numbers, which needs a write as well as a serial
        // setting.
        bool serial;
    };
    // Repeated values are compared by meaning: E08 equals Z86E08, 000-7ff equals 0-7FF, and A
    // equals low-emi,wdt-enable. The --write path is compared after the project's own has been
    // resolved, so it is lines/fw/line3.hex that matches the project's fw/line3.hex.
    const Case cases[] = {
        // The operator's line: no operation given, the project's write on its firmware, the
        // firmware and the journal found beside the project.
        {{"--project", "lines/line3.tvp", "--port", "COM2", "--repeat"}, 2, 1, 0, 0x7FF, 0x0A, "w",
         "lines/fw/line3.hex", true},
        // What the project says, said again in other words, is no contradiction.
        {{"--project=lines/line3.tvp", "--chip", "E08", "--zone", "000-7ff", "--options", "A", "--expect-sum", "1a2b",
          "--topmark", "sl186x", "--serial", "7FE:100:2", "--write", "lines/fw/line3.hex"},
         2, 1, 0, 0x7FF, 0x0A, "w", "lines/fw/line3.hex", true},
        // What it does not fix may be given; what nobody gives is the chip's default, never
        // TORVEK.CFG's (whose option bits are 01).
        {{"--project", "bare.tvp"}, 0, 0, 0, 0x1FF, 0x00, "w", "/srv/fw/bare.hex", false},
        {{"--project", "bare.tvp", "--options", "rc-oscillator", "--topmark", "SL1925", "--zone", "100-1FF", "--serial",
          "100:7"},
         0, 1, 0x100, 0x1FF, 0x20, "w", "/srv/fw/bare.hex", true},
        // Its operations, or the command line's instead; a run that writes nothing takes no number.
        {{"--project", "checks.tvp"}, 1, 0, 0, 0x3FF, 0x00, "bwvc", "fw.hex", false},
        {{"--project", "lines/line3.tvp", "--read", "back.hex", "--checksum"}, 2, 1, 0, 0x7FF, 0x0A, "rc", "", false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const char* a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        BatchJob job;
        std::string hint;
        // Parsed as if there were no TORVEK.CFG, and accepted without --chip because the project
        // supplies it. The defaults passed still have topmark 1 and options 01, so the 0 and 00 of
        // the bare project show that they do not leak in.
        ASSERT_TRUE(parse(c.args, job, hint, false)) << hint;
        EXPECT_EQ(job.settings.chip, c.chip);
        EXPECT_EQ(job.settings.topmark, c.topmark);
        EXPECT_EQ(job.settings.zone_lower, c.lower);
        EXPECT_EQ(job.settings.zone_upper, c.upper);
        EXPECT_EQ(job.settings.options, c.options);
        EXPECT_EQ(steps_of(job), c.steps);
        // Stays empty when the run neither writes nor verifies, as in the row with --read and
        // --checksum.
        std::string file;
        for (const auto& op : job.operations)
            if (file.empty() && (op.step == BatchStep::write || op.step == BatchStep::verify)) file = op.file;
        EXPECT_EQ(file, c.file);
        // The project line3.tvp sets a serial number, yet its row with --read and --checksum
        // expects false, as nothing is written there.
        EXPECT_EQ(job.serial, c.serial);
        // True for every row because a project must have its fw_sum line. It holds even for the
        // row that only reads and sums, though --expect-sum typed on such a line is refused.
        EXPECT_TRUE(job.expect_sum_given);
    }

    // The fields the table has no column for, checked once on the project that sets the most keys.
    BatchJob job;
    std::string hint;
    ASSERT_TRUE(parse({"--project", "lines/line3.tvp"}, job, hint, false)) << hint;
    EXPECT_EQ(job.project, "lines/line3.tvp");
    // Taken over the raw text, comments and carriage returns included, so any edit to the project
    // file changes it, even one that changes no setting.
    EXPECT_EQ(job.project_sum, project_crc32(PROJECTS.at("lines/line3.tvp")));
    EXPECT_EQ(job.project_firmware, "lines/fw/line3.hex");
    EXPECT_EQ(job.expect_sum, 0x1A2B);
    // Inner spaces and the slash are kept as they stand. A series is a name and not a path, so the
    // project's directory is not put in front of it.
    EXPECT_EQ(job.series, "S-2027/01 batch A");
    // The value 7FE:100:2 mixes bases: the address is hexadecimal, the start and the step decimal.
    // The number's two bytes, 7FE and 7FF, are the last of the E08's zone.
    EXPECT_EQ(job.serial_address, 0x7FE);
    EXPECT_EQ(job.serial_start, 100);
    EXPECT_EQ(job.serial_step, 2);
    // The journal is found beside the project like the firmware, so the result does not depend on
    // the directory the program is started from.
    EXPECT_EQ(job.serial_file, "lines/serials.journal");
}

// Two kinds of refusal: a command line that says something else than the project, where the hint
// quotes the project's line, and a project that is wrong in itself, where the hint gives its path
// and mostly the line number.
TEST(BatchArgs, ProjectRefusesWhatContradictsItAndABadProject) {
    const BadCase cases[] = {
        // Each setting it fixes, named with the project's line.
        {{"--project", "lines/line3.tvp", "--chip", "E04"},
         "--chip E04 contradicts the project lines/line3.tvp (line 4: chip = Z86E08)"},
        {{"--project", "lines/line3.tvp", "--topmark", "STANDARD"}, "--topmark STANDARD contradicts the project"},
        {{"--project", "lines/line3.tvp", "--zone", "0-3FF"}, "(line 7: zone = 0-7FF)"},
        {{"--project", "lines/line3.tvp", "--options", "low-emi"}, "--options low-emi contradicts the project"},
        {{"--project", "lines/line3.tvp", "--serial", "7FE:100"}, "(line 8: serial = 7FE:100:2)"},
        {{"--project", "lines/line3.tvp", "--serial-file", "other.journal"}, "--serial-file other.journal contradicts"},
        {{"--project", "lines/line3.tvp", "--series", "other"}, "--series other contradicts the project"},
        {{"--project", "lines/line3.tvp", "--expect-sum", "1A2C"}, "--expect-sum 1A2C contradicts the project"},
        {{"--project", "bare.tvp", "--project", "lines/line3.tvp"}, "--project given twice"},
        // The project itself.
        {{"--project", "none.tvp"}, "--project none.tvp: no such regular file"},
        {{"--project", "bad-key.tvp"}, "--project bad-key.tvp:4: unknown key 'chp'"},
        {{"--project", "no-chip.tvp"}, "no chip = line"},
        {{"--project", "no-sum.tvp"}, "no fw_sum = line"},
        {{"--project", "no-equals.tvp"}, "--project no-equals.tvp:3: give KEY = VALUE"},
        {{"--project", "twice.tvp"}, "twice.tvp:4: chip given again (first at line 3)"},
        {{"--project", "empty-value.tvp"}, "empty-value.tvp:2: fw_sum has no value"},
        {{"--project", "bad-chip.tvp"}, "--project bad-chip.tvp:3: --chip Z86E16: not Z86E02"},
        {{"--project", "bad-options.tvp"}, "bad-options.tvp:4: --options: the Z86E08 STANDARD does not offer wdt-enable"},
        {{"--project", "bad-operation.tvp"}, "bad-operation.tvp:4: operations: 'read' is not"},
        {{"--project", "stdin.tvp"}, "--project stdin.tvp:3: firmware = -: name the firmware's file"},
        {{"--project", "escape.tvp"}, "--project escape.tvp:2: unknown key (firmware, fw_sum"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const char* a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        BatchJob job;
        std::string hint;
        // The settings from TORVEK.CFG are present here, and still a project without a chip line
        // is refused: it does not borrow the chip from them.
        EXPECT_FALSE(parse(c.args, job, hint));
        EXPECT_NE(hint.find(c.hint_part), std::string::npos) << hint;
    }
}

// Checks the project helpers directly, without the argument parser, so a fault in splitting lines
// is not mistaken for one in the settings.
TEST(BatchArgs, ProjectLinesAndItsOwnChecksum) {
    std::vector<ProjectEntry> entries;
    std::string why;
    ASSERT_TRUE(parse_project_text("\n  # a comment\nfirmware = a b.hex \nfw_sum=1\nchip\t=\tE02\n\n", entries, why)) << why;
    // Fatal because the entries are indexed below.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key, "firmware");
    EXPECT_EQ(entries[0].value, "a b.hex");
    EXPECT_EQ(entries[0].line, 3);
    EXPECT_EQ(entries[2].value, "E02");
    // The check value of CRC-32 (as zlib and gzip compute it).
    EXPECT_EQ(project_crc32("123456789"), 0xCBF43926u);
    // With no input, the starting value and the final inversion of CRC-32 cancel out and leave 0.
    EXPECT_EQ(project_crc32(""), 0u);
    // A relative name gets the project's directory in front of it.
    EXPECT_EQ(project_relative("lines/line3.tvp", "fw.hex"), "lines/fw.hex");
    // The parts are only joined: the .. stays in the path for the system to resolve when the file
    // is opened.
    EXPECT_EQ(project_relative("/etc/torvek/line3.tvp", "../fw.hex"), "/etc/torvek/../fw.hex");
    // A project without a directory adds nothing, not even a ./ in front.
    EXPECT_EQ(project_relative("line3.tvp", "fw.hex"), "fw.hex");
    // An absolute name is left as it is.
    EXPECT_EQ(project_relative("lines/line3.tvp", "/srv/fw.hex"), "/srv/fw.hex");
}

// Covers the expected checksum and the two limits that end a repeated run. The limits need
// --repeat, and the sum needs a file that is written or verified.
TEST(BatchArgs, ProductionControls) {
    struct Case {
        std::vector<const char*> args;
        bool expect_sum_given;
        uint16_t expect_sum;
        // For the two limits 0 means not given, which is free for that use because 0 is refused as
        // a value. The third is the K of P[:K] and is 10 when left out, even without --stop-yield.
        int max_failures, stop_yield, stop_yield_after;
    };
    // The sum is hexadecimal without regard to case or leading zeros: 00ff is 0xFF and A is 0x0A.
    // The limits are decimal, and 100:1 splits into a yield of 100 and a K of 1.
    const Case cases[] = {
        {{"--write", "fw.hex", "--expect-sum", "00ff"}, true, 0xFF, 0, 0, 10},
        {{"--verify", "fw.hex", "--expect-sum=A"}, true, 0x0A, 0, 0, 10},
        {{"--write", "fw.hex", "--repeat", "--max-failures", "3"}, false, 0, 3, 0, 10},
        {{"--write", "fw.hex", "--repeat", "--stop-yield", "90"}, false, 0, 0, 90, 10},
        {{"--write", "fw.hex", "--repeat", "--stop-yield", "100:1", "--max-failures=1"}, false, 0, 1, 100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        BatchJob job;
        std::string hint;
        ASSERT_TRUE(parse(c.args, job, hint)) << hint;
        // A flag of its own, because 0 is a valid sum and cannot stand for none given.
        EXPECT_EQ(job.expect_sum_given, c.expect_sum_given);
        EXPECT_EQ(job.expect_sum, c.expect_sum);
        EXPECT_EQ(job.max_failures, c.max_failures);
        EXPECT_EQ(job.stop_yield, c.stop_yield);
        EXPECT_EQ(job.stop_yield_after, c.stop_yield_after);
    }
    // Values just outside the ranges: 12345 has five digits where a 16-bit sum has at most four, a
    // yield runs from 1 to 100 so 0 and 101 fall out, and K must be at least 1. The 90% row shows
    // that text after the number is refused and not ignored.
    const BadCase bad[] = {
        {{"--write", "fw.hex", "--expect-sum", "12345"}, "--expect-sum 12345: give the file's sum"},
        {{"--write", "fw.hex", "--expect-sum", "x"}, "--expect-sum x: give"},
        {{"--blank", "--expect-sum", "12"}, "--expect-sum goes with --write or --verify"},
        {{"--write", "fw.hex", "--expect-sum", "1", "--expect-sum", "2"}, "--expect-sum given twice"},
        {{"--write", "fw.hex", "--max-failures", "3"}, "--max-failures goes with --repeat"},
        {{"--write", "fw.hex", "--repeat", "--max-failures", "0"}, "--max-failures 0: give how many"},
        {{"--write", "fw.hex", "--repeat", "--max-failures", "-1"}, "--max-failures -1: give how many"},
        {{"--write", "fw.hex", "--stop-yield", "90"}, "--stop-yield goes with --repeat"},
        {{"--write", "fw.hex", "--repeat", "--stop-yield", "0"}, "--stop-yield 0: give P[:K]"},
        {{"--write", "fw.hex", "--repeat", "--stop-yield", "101"}, "--stop-yield 101: give P[:K]"},
        {{"--write", "fw.hex", "--repeat", "--stop-yield", "90:0"}, "--stop-yield 90:0: give P[:K]"},
        {{"--write", "fw.hex", "--repeat", "--stop-yield", "90%"}, "--stop-yield 90%: give P[:K]"},
    };
    for (const auto& c : bad) {
        // The expected hint names the row here, as several of the command lines begin alike.
        SCOPED_TRACE(c.hint_part);
        BatchJob job;
        std::string hint;
        EXPECT_FALSE(parse(c.args, job, hint));
        EXPECT_NE(hint.find(c.hint_part), std::string::npos) << hint;
    }
}

}  // namespace
