// The dump window's function keys for the device operations, against the emulated
// programmer: each key runs its operation after the menu closes, then the panel and the
// page show the result.
#include <gtest/gtest.h>

#include <string>

#include "screen/otp_operations.h"
#include "screen/operations_menu.h"
#include "support/device_fixture.h"
#include "screen/keyboard.h"

namespace {

class DumpWindowDevice : public DeviceTest {
protected:
    // Runs the dump window on the keys, then leaves it with Alt-O.
    void run_keys(std::initializer_list<int> codes) {
        for (int c : codes) console_->keys.push_back(c);
        console_->keys.push_back(0);
        console_->keys.push_back(SCAN_ALT_O);
        run_dump_window();
        ASSERT_EQ(key_code, SCAN_ALT_O);
    }
};

TEST_F(DumpWindowDevice, F7ReadsTheChipAndThePageShowsItsBytes) {
    start_device(1);
    for (int a = 0; a < 0x10; ++a) set_chip_byte(a, uint8_t(0xA0 + a));
    use_zone(1, 0, 0x0F);
    run_keys({0, SCAN_F7});
    EXPECT_EQ(menu_choice, 8);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(headless_text(25, 8, 53),
              " 0000 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
    EXPECT_EQ(headless_text(6, 18, 13), "CRC_BUF: 0A78");
    EXPECT_EQ(headless_text(6, 19, 13), "CRC_OTP: 0A78");
}

TEST_F(DumpWindowDevice, F6WritesTheEditedBuffer) {
    start_device(1);
    use_zone(1, 0, 0x0F);
    run_keys({'1', '2', 0, SCAN_F6});
    EXPECT_EQ(menu_choice, 7);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(chip_memory()[0], 0x12);
    EXPECT_EQ(chip_memory()[1], 0xFF);
    EXPECT_EQ(headless_text(6, 19, 13), "CRC_OTP: 0F03");  // 12h + 15 x FFh
}

TEST_F(DumpWindowDevice, BlankTestCompareAndChecksumShowTheChipSum) {
    start_device(0);
    use_zone(0, 0, 0x1FF);
    for (int scan : {SCAN_F5, SCAN_F8, SCAN_F10}) {
        otp_sum_valid = false;
        run_keys({0, scan});
        EXPECT_EQ(menu_choice, scan - 57);
        EXPECT_EQ(headless_text(6, 19, 13), "CRC_OTP: FE00") << scan;  // 512 x FFh
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(DumpWindowDevice, FailedOperationReportsAndTheWindowGoesOn) {
    use_zone(1, 0, 0x0F);  // no device: COM1 names nothing that answers
    setenv("TORVEK_COM1", (cwd_->path() + "/no-such-port").c_str(), 1);
    run_keys({0, SCAN_F7, ' ', 0, SCAN_RIGHT});  // a blank closes the message
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], NO_CONTACT_MESSAGE);
    EXPECT_EQ(dump_nibble, 1);  // the key after the message still moves the cursor
    EXPECT_EQ(headless_attr(24, 6), 0x70);
}

}  // namespace
