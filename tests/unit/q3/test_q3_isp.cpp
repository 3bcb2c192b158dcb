// The programming form of MODULE-ISP: every form a programming tool may send,
// as the dispatcher hands it over (no blanks, one trailing space).
#include <gtest/gtest.h>

#include "mox_prtl_q3.h"
#include "mox_prtl_q3_isp.h"

namespace {

constexpr int F = em_q3_err_form;   // 001
constexpr int R = em_q3_err_range;  // 003

struct IspCase {
    const char* text;
    int err;
    long slot = 0, speed = 0;
    int databits = 0, parity = 0, stopbits = 0, wait = 0;
};

TEST(Q3IspParse, ProgrammingForm)
{
    const IspCase cases[] = {
        {"1,115200,8,0,1,5 ", 0, 1, 115200, 8, 0, 1, 5},
        {"16,57600,8,2,1,0 ", 0, 16, 57600, 8, 2, 1, 0},   // even parity, card stays off
        {"5,9600,7,1,2,20 ", 0, 5, 9600, 7, 1, 2, 20},     // the longest wait
        {"3,921600,8,3,1,1 ", 0, 3, 921600, 8, 3, 1, 1},
        {"1,115200,8,0,1,5", 0, 1, 115200, 8, 0, 1, 5},    // no trailing space
        {"0,115200,8,0,1,5 ", R},                          // slots are 1-16
        {"17,115200,8,0,1,5 ", R},
        {"200,115200,8,0,1,5 ", R},                        // the test board is not programmed
        {"-1,115200,8,0,1,5 ", R},
        {"1,115200,8,0,1,21 ", R},                         // wait at most 20 s
        {"1,115200,8,0,1,-1 ", R},
        {"1,12345,8,0,1,5 ", R},                           // a rate the lines cannot take
        {"1,0,8,0,1,5 ", R},
        {"1,-115200,8,0,1,5 ", R},
        {"1,99999999999999999999,8,0,1,5 ", R},
        {"1,115200,6,0,1,5 ", R},                          // data bits 7 or 8
        {"1,115200,9,0,1,5 ", R},
        {"1,115200,264,0,1,5 ", R},                        // 8 once truncated to a byte
        {"1,115200,8,4,1,5 ", R},                          // parity N, O, E, S
        {"1,115200,8,-1,1,5 ", R},
        {"1,115200,8,0,0,5 ", R},                          // stop bits 1 or 2
        {"1,115200,8,0,3,5 ", R},
        {"1,115200,8,0,1 ", F},                            // five fields
        {"1,115200,8,0,1,5,7 ", F},                        // seven
        {"1,115200,8,0,1,5X ", F},
        {"1,115200,8,N,1,5 ", F},
        {"1,,8,0,1,5 ", F},
        {",115200,8,0,1,5 ", F},
        {"SOMETHING ", F},
        {" ", F},
        {"", F},
    };
    for (const IspCase& c : cases) {
        MOX_STRUCT_Q3_MODULE_ISP isp;
        isp.slot = -7;
        int err = mox_prtl_q3_parse_module_isp(c.text, &isp);
        EXPECT_EQ(err, c.err) << "[" << c.text << "]";
        if (err != 0 || c.err != 0) {
            EXPECT_EQ(isp.slot, -7) << "a refused text fills nothing: [" << c.text << "]";
            continue;
        }
        EXPECT_EQ(isp.slot, c.slot) << c.text;
        EXPECT_EQ(isp.param.speed, c.speed) << c.text;
        EXPECT_EQ(isp.param.em_databits, c.databits) << c.text;
        EXPECT_EQ(isp.param.em_parity, c.parity) << c.text;
        EXPECT_EQ(isp.param.em_stopbits, c.stopbits) << c.text;
        EXPECT_EQ(isp.wait, c.wait) << c.text;
    }
    EXPECT_EQ(mox_prtl_q3_parse_module_isp(nullptr, nullptr), F);
}

}  // namespace
