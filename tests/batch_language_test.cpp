// The batch mode under a Russian locale, the real binary against the emulator: only the
// messages follow the locale (numbers keep their decimal point for scripts and logs), and
// an executable copied away from its catalog says once why it speaks English.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/device_fixture.h"
#include "support/torvek_run.h"

namespace {

constexpr const char* RUSSIAN = "ru_RU.UTF-8";
constexpr const char* NO_CATALOG = "no Russian message catalog";

bool locale_installed(const char* name) {
    const std::string old = std::setlocale(LC_ALL, nullptr);
    const bool there = std::setlocale(LC_ALL, name) != nullptr;
    std::setlocale(LC_ALL, old.c_str());
    return there;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class BatchLanguage : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_TRUE(locale_installed(RUSSIAN)) << "generate it with scripts/locale.sh";
        unsetenv("LANGUAGE");
    }
    void TearDown() override {
        unsetenv("LC_ALL");
        DeviceTest::TearDown();
    }
    TorvekRun run(const std::string& binary, const char* locale, std::vector<std::string> args) {
        setenv("LC_ALL", locale, 1);
        const std::string out = cwd_->path() + "/stdout", err = cwd_->path() + "/stderr";
        args.insert(args.begin(), {"timeout", "60", binary});
        const pid_t pid = fork();
        if (pid == 0) {
            default_signal_actions();
            dup2(open("/dev/null", O_RDONLY), 0);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        unsetenv("LC_ALL");
        TorvekRun r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_whole_file(out);
        r.err = read_whole_file(err);
        return r;
    }
};

// A Russian locale's decimal comma would make "0,35 с" of a time the log readers and the
// bench parse as a number; the texts are Russian, the numbers are not.
TEST_F(BatchLanguage, RussianSecondsKeepTheirDecimalPoint) {
    start_device(2);
    const std::string port = server_->slave_path();
    const std::vector<std::string> ops = {"--port", port, "--chip", "E08", "--zone", "0-FF", "--blank", "--checksum"};
    std::vector<std::string> verbose = ops;
    verbose.push_back("-v");
    const TorvekRun text = run(TORVEK, RUSSIAN, verbose);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.err.find("Тест OTP"), std::string::npos) << "the messages are Russian:\n" << text.err;
    // "(0000-00FF, 256 байт, 0.12 с)" after each operation, "0.123 с, 0.48 мс на байт" with -v.
    const std::regex passed(R"(\(0000-00FF, 256 [^,]+, [0-9]+\.[0-9]{2} с\))");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.err.begin(), text.err.end(), passed), std::sregex_iterator()), 2)
        << text.err;
    EXPECT_TRUE(std::regex_search(text.err, std::regex(R"([0-9]+\.[0-9]{3} с, [0-9]+\.[0-9]{2} мс)"))) << text.err;
    EXPECT_FALSE(std::regex_search(text.err, std::regex(R"([0-9],[0-9])"))) << text.err;

    std::vector<std::string> json = ops;
    json.push_back("--json");
    const TorvekRun events = run(TORVEK, RUSSIAN, json);
    ASSERT_EQ(events.code, 0) << events.err;
    std::istringstream lines(events.out);
    int results = 0;
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json e = nlohmann::json::parse(line);  // throws on "seconds":0,12
        if (e["event"] == "result") {
            EXPECT_TRUE(e["seconds"].is_number()) << line;
            ++results;
        }
    }
    EXPECT_EQ(results, 2) << events.out;

    const TorvekRun doctor = run(TORVEK, RUSSIAN, {"--doctor", "--port", port, "--chip", "E08"});
    ASSERT_EQ(doctor.code, 0) << doctor.out << doctor.err;
    EXPECT_TRUE(std::regex_search(doctor.out, std::regex(R"(ok   write: [0-9]+\.[0-9] с )"))) << doctor.out;
    EXPECT_FALSE(std::regex_search(doctor.out, std::regex(R"([0-9],[0-9])"))) << doctor.out;
}

// The build tree's binary finds its catalog beside it; a copy elsewhere does not, and says so
// once (not per message) when Russian is asked for, never otherwise.
TEST_F(BatchLanguage, ACopiedBinaryWithoutItsCatalogSaysSoOnce) {
    const std::string copy = cwd_->path() + "/bin/torvek";
    std::filesystem::create_directories(cwd_->path() + "/bin");
    std::filesystem::copy_file(TORVEK, copy);
    const std::string absent = cwd_->path() + "/no-such-tty";
    // Two stations that fail: two no-contact lines, each a translated text.
    const std::vector<std::string> args = {"--chip", "E08", "--blank", "--port", absent, "--port", absent + "2"};
    const struct {
        const char* name;
        std::string binary;
        const char* locale;
        const char* language;  // LANGUAGE, gettext's own list; nullptr: unset
        size_t notes;
        const char* text;  // in what it says of the port
    } cases[] = {
        {"copied, Russian", copy, RUSSIAN, nullptr, 1, "no contact with the device"},
        {"copied, Russian by LANGUAGE after English", copy, "C.UTF-8", "en:ru", 1, "no contact with the device"},
        {"copied, English", copy, "C.UTF-8", nullptr, 0, "no contact with the device"},
        {"copied, a Russian locale but LANGUAGE English", copy, RUSSIAN, "en", 0, "no contact with the device"},
        {"beside its catalog, Russian", TORVEK, RUSSIAN, nullptr, 0, "Нет Взаимодействия c Устройством"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.language) setenv("LANGUAGE", c.language, 1);
        const TorvekRun r = run(c.binary, c.locale, args);
        unsetenv("LANGUAGE");
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_EQ(count_of(r.err, NO_CATALOG), c.notes) << r.err;
        EXPECT_EQ(count_of(r.err, c.text), 2u) << r.err;
    }
}

}  // namespace
