// Feeds arbitrary requests to the cards of a chassis and arbitrary lines to the RTC parser. Byte 0
// picks the box; then each record is: card index, command id, payload length, payload. A record
// with id 0x2F (no card command) is a boot loader packet instead: its payload padded to 512 bytes;
// with an odd first byte the fuzzer's packet gets the expected number and a right sum, so that
// transfers reach their verdict. Nothing may crash; every answer must be a well-formed frame or
// packet acknowledgement.
#include "sim_boot.h"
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
        if (id == 0x2F) {
            bool fix = !payload.empty() && (payload[0] & 1);
            payload.resize(k_boot_packet);
            if (fix) {
                uint32_t num = card.boot.next;
                for (int b = 0; b < 4; ++b) payload[b] = (uint8_t)(num >> (24 - 8 * b));
                uint8_t sum = 0;
                for (size_t k = 4; k < k_boot_packet - 1; ++k) sum = (uint8_t)(sum + payload[k]);
                payload[k_boot_packet - 1] = sum;
            }
            for (const Bytes& f : boot_packet(card, payload)) {
                bool acknowledgement = f.size() == 9 && f[0] == 0x5F && f[1] == 0x2F && f[2] == 0x05;
                bool verdict = f.size() == 8 && f[0] == 0xEB && f[2] == 0x20 && f[3] == 3 && f[4] == 0x02;
                if (!acknowledgement && !verdict) std::abort();
            }
            continue;
        }
        for (const Bytes& f : card_answer(card, id, payload, (n & 1) ? 0xA5 : 0x0F)) {
            if (f.size() < 5 || f[0] != 0xEB || f[3] != f.size() - 5) std::abort();
        }
    }
    rtc_answer(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
