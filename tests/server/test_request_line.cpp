/*
 * Checks the text pieces of a request line: numbers padded to a least width, and a fixed lead
 * joined to host text and tail exactly as given.
 */
#include "server/request_line.h"

#include <gtest/gtest.h>

#include <string>

TEST(DecimalText, WidthPadsOnTheLeftAndNeverCuts) {
    EXPECT_EQ(DecimalText(-1, 12), "          -1");
    EXPECT_EQ(DecimalText(3, 12), "           3");
    EXPECT_EQ(DecimalText(0, 12), "           0");
    // Written as a subtraction because 2147483648 does not fit a 32-bit int. Its eleven characters
    // leave one space of padding.
    EXPECT_EQ(DecimalText(-2147483647 - 1, 12), " -2147483648");
    // Thirteen digits exceed the width of 12 and stay whole.
    EXPECT_EQ(DecimalText(1234567890123, 12), "1234567890123");
    EXPECT_EQ(DecimalText(-1), "-1");
    EXPECT_EQ(DecimalText(70000), "70000");
}

TEST(RequestLineText, LeadThenHostTextThenTail) {
    // The tail brings its own leading space; none is added.
    EXPECT_EQ(RequestLineText("alpha (010.000.000.005)", " - Sun Oct 13  9:05:07 1996 - OK."),
              "TCP: request from alpha (010.000.000.005) - Sun Oct 13  9:05:07 1996 - OK.");
    EXPECT_EQ(RequestLineText("unknown host (000.000.000.000)", " DosGetDateTime failed"),
              "TCP: request from unknown host (000.000.000.000) DosGetDateTime failed");
}
