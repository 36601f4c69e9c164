// The full screen's messages as the batch mode says them: English unless the language is
// Russian, and then the very texts the full screen shows, numbers and all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "batch/batch_texts.h"
#include "platform/messages.h"
#include "screen/otp_operations.h"

namespace {

// The message as the screen would show it, with sample numbers in its fields.
std::string filled(const char* format) {
    char text[256];
    std::snprintf(text, sizeof text, format, 0x1A3u, 0x5Cu, 0x07u);
    return text;
}

// Each failure the engine reports, as the batch mode says it and as the screen does.
const struct {
    DeviceFault fault;
    const char* english;
    const char* screen;
} ENGINE_FAILURES[] = {
    {{FAILURE_NO_CONTACT, 0x1A3, 0, 0}, "no contact with the device", NO_CONTACT_MESSAGE},
    {{FAILURE_NO_ZONE, 0x1A3, 0, 0}, "no OTP zone defined", NO_ZONE_MESSAGE},
    {{FAILURE_MISMATCH, 0x1A3, 0x5C, 0x07}, "address: 01A3 buffer: 5C OTP memory: 07", MISMATCH_MESSAGE},
    {{FAILURE_NOT_BLANK, 0x1A3, 0xFF, 0x07}, "address: 01A3 OTP memory: 07", NOT_BLANK_MESSAGE},
};

TEST(BatchTexts, ScreenMessagesInEnglishAndAsTheScreenHasThemInRussian) {
    // Before a language is chosen every text is English.
    for (int i = 0; i < SCREEN_TEXT_COUNT; ++i) {
        const ScreenText& t = SCREEN_TEXTS[i];
        SCOPED_TRACE(t.screen);
        EXPECT_EQ(operator_text(filled(t.screen)), filled(t.english));
        EXPECT_EQ(operator_text(filled(t.screen) + ": checksum 01"), filled(t.english) + ": checksum 01");
    }
    // The engine's failures are codes now, said by failure_text; their text is not parsed.
    EXPECT_EQ(operator_text("Адрес: 01A3 OTP-память: 07"), "Адрес: 01A3 OTP-память: 07");
    EXPECT_EQ(operator_text("something else"), "something else");

    setenv("LC_ALL", "ru_RU.UTF-8", 1);
    unsetenv("LANGUAGE");
    messages_init();
    ASSERT_STREQ(tr("no contact with the device"), "Нет Взаимодействия c Устройством")
        << "needs the ru_RU.UTF-8 locale (scripts/locale.sh) and the build's locale/ catalog";
    for (int i = 0; i < SCREEN_TEXT_COUNT; ++i) {
        const ScreenText& t = SCREEN_TEXTS[i];
        SCOPED_TRACE(t.english);
        EXPECT_EQ(operator_text(filled(t.screen)), filled(t.screen));
        EXPECT_STREQ(tr(t.english), t.screen);
    }
    // The engine's failures in Russian are the full screen's very texts, numbers and all.
    for (const auto& c : ENGINE_FAILURES) {
        SCOPED_TRACE(c.english);
        char screen[128];
        std::snprintf(screen, sizeof screen, c.screen, 0x1A3u, c.fault.what == FAILURE_MISMATCH ? 0x5Cu : 0x07u, 0x07u);
        EXPECT_EQ(failure_text(c.fault), screen);
    }
    unsetenv("LC_ALL");
    messages_init();
}

TEST(BatchTexts, EngineFailuresInEnglishWithTheirNumbers) {
    for (const auto& c : ENGINE_FAILURES) EXPECT_EQ(failure_text(c.fault), c.english);
    EXPECT_EQ(failure_text({FAILURE_BAD_ARGUMENT, 0x200, 0, 0}), "the image ends at 0200, before the zone does");
}

}  // namespace
