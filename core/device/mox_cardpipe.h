// Card UART pipe guard: opens the card UART pipe of one board and closes it
// when the guard leaves its scope, on every path.
//
// While the pipe is open the holder has the switching lock and the card UART
// lock (mox_exfunction.h), so the pipe selection and the card exchanges inside
// the scope are atomic for the thread. Guards nest only for the same board; a
// thread closes one board's pipe before it opens another's.
#pragma once

#include <cstdint>

#include "mox_device.h"

class MoxCardPipe {
public:
    // ioflag 0 input side, 1 output side; b the board, MOX_DEV_TEST_BOARD for
    // the test board.
    MoxCardPipe(uint8_t ioflag, uint8_t b)
        : m_ioflag(ioflag), m_board(b), m_status(mox_dev_board_uart_preset(ioflag, b))
    {
    }
    ~MoxCardPipe() { close(); }

    // 0 when open, else the refusal of mox_dev_board_uart_preset (nothing held).
    int status() const { return m_status; }
    bool is_open() const { return m_status == 0 && !m_closed; }
    // Closes early, where what follows must run with the pipe (and its locks)
    // released; the destructor then does nothing.
    void close()
    {
        if (is_open()) {
            m_closed = true;
            mox_dev_board_uart_backset(m_ioflag, m_board);
        }
    }

    MoxCardPipe(const MoxCardPipe&) = delete;
    MoxCardPipe& operator=(const MoxCardPipe&) = delete;

private:
    uint8_t m_ioflag;
    uint8_t m_board;
    int m_status;
    bool m_closed = false;
};
