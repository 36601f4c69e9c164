#include <gtest/gtest.h>
#include "app/settings.h"
TEST(Settings, Placeholder) { Settings s; validate_settings(s); EXPECT_EQ(s.memory_top, 0x1FF); }
