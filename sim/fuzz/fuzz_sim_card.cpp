// Feeds arbitrary requests to the cards of a chassis and arbitrary lines to the RTC parser. Byte 0
// picks the box; then each record is: card index, command id, payload length, payload. Nothing may
// crash; every answer must be a well-formed frame.
#include "sim_card.h"
#include "sim_chassis.h"
#include "sim_log.h"
#include "sim_rtc.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = sim_log_open("/dev/null");
    (void)once;
    if (size < 1) return 0;
    static const int boxes[3] = {16, 32, 64};
    chassis_default(boxes[data[0] % 3], g_chassis);
    size_t i = 1;
    while (i + 3 <= size) {
        Card& card = g_chassis.cards[data[i] % 17];
        uint8_t id = data[i + 1];
        size_t n = data[i + 2];
        i += 3;
        if (n > size - i) n = size - i;
        Bytes payload(data + i, data + i + n);
        i += n;
        for (const Bytes& f : card_answer(card, id, payload, (n & 1) ? 0xA5 : 0x0F)) {
            if (f.size() < 5 || f[0] != 0xEB || f[3] != f.size() - 5) std::abort();
        }
    }
    rtc_answer(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
