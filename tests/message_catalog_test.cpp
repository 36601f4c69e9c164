// A catalog whose texts do not take the arguments the English does (a %n, a directive more,
// another kind) cannot crash the run or print what it should not: such a text is shown in
// English. The real binary is copied beside a catalog the test builds with msgfmt, where
// the program looks for it first, and run in Russian.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/torvek_run.h"

namespace {

struct Planted {
    const char* name;
    std::string msgid, msgstr;
    std::vector<std::string> args;
    std::string shown;  // on stderr (or stdout for the doctor)
};

// A .po entry, its texts as C strings are written there.
std::string entry(const std::string& msgid, const std::string& msgstr) {
    return "\nmsgid \"" + msgid + "\"\nmsgstr \"" + msgstr + "\"\n";
}

TEST(MessageCatalog, ATextTakingOtherArgumentsThanTheEnglishIsShownInEnglish) {
    const Planted cases[] = {
        {"a good translation", "--chip %s: not Z86E02, Z86E04 or Z86E08", "--chip %s: не та микросхема",
         {"--chip", "E99", "--blank"}, "torvek: --chip E99: не та микросхема (see torvek --help)\n"},
        {"numbered, in another order", "%s given twice: %s and %s", "%1$s дважды: сперва %3$s, потом %2$s",
         {"--zone", "0-F", "--zone", "0-1F", "--blank"}, "torvek: --zone дважды: сперва 0-1F, потом 0-F"},
        {"another width is the same argument", "--format %s: hex, bin or srec", "--format %-3s: hex, bin, srec",
         {"--format", "x", "--blank"}, "torvek: --format x  : hex, bin, srec"},
        {"%n", "unknown option %s", "%n%n%n%s%n", {"--frobnicate"}, "torvek: unknown option --frobnicate (see"},
        {"one directive more", "--base %s: give a hexadecimal address", "--base %s %s %s %s",
         {"--base", "XYZ", "--blank"}, "torvek: --base XYZ: give a hexadecimal address"},
        {"another kind", "--topmark %s: the %s has %s", "--topmark %d %s %s",
         {"--chip", "E02", "--topmark", "NONE", "--blank"}, "torvek: --topmark NONE: the Z86E02 has "},
        {"a directive fewer", "--zone %s: give LO-HI in hexadecimal, e.g. 0-7FF", "--zone: неверно",
         {"--zone", "Q", "--blank"}, "torvek: --zone Q: give LO-HI"},
        {"numbered, one left out", "%s takes no value", "%2$s", {"--blank=1"}, "torvek: --blank takes no value"},
        {"numbered and plain mixed", "%s needs a value", "%1$s %s", {"--chip"}, "torvek: --chip needs a value"},
        {"the doctor's texts", "%s: no such port", "%s: %s %n", {"--doctor", "--port", "/no/such/tty"},
         "fail port: /no/such/tty: no such port; fix: "},
        {"the screen's texts", "cannot access the file", "нет доступа %s%s%s", {"--chip", "E02", "--write", "/no/such.hex"},
         "torvek: /no/such.hex: cannot access the file"},
    };
    TempDir dir;
    std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n";
    for (const auto& c : cases) po += entry(c.msgid, c.msgstr);
    dir.write("torvek.po", po);
    const std::string catalog = dir.file("bin/locale/ru/LC_MESSAGES");
    std::filesystem::create_directories(catalog);
    // No --check: the catalog is to be as bad as a planted one can be.
    const std::string make = "msgfmt -o '" + catalog + "/torvek.mo' '" + dir.file("torvek.po") + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    std::filesystem::copy_file(TORVEK, dir.file("bin/torvek"));
    std::filesystem::permissions(dir.file("bin/torvek"), std::filesystem::perms::owner_all);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {dir.file("bin/torvek")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process run(dir, "run", args, {"LC_ALL=ru_RU.UTF-8", "LANGUAGE="});
        const int code = run.wait_exit();
        EXPECT_TRUE(code == 2 || code == 4 || code == 5) << "exit " << code;  // bad arguments, no file, no port
        const std::string shown = dir.read("run.out") + dir.read("run.err");
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    }
}

}  // namespace
