// The card boot loader: a small state machine per card (application / boot loader, waiting for
// file information / receiving packets), its answers, and the image kept in the state folder.
#include "sim_boot.h"

#include "sim_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Each list holds the ids that setting() counts as known. A buffer id also indexes k_buffer_sizes,
// so that list must stay within the three entries of k_buffer_sizes.
const Bytes k_boot_buffer_ids{0, 1, 2};
const Bytes k_boot_speed_ids{1, 2, 3, 4, 5, 6};

namespace {

// Execution flags. They sit in the second payload byte of an answer frame and in the fourth byte
// of a packet acknowledgement.
constexpr uint8_t k_done = 0xFA;
constexpr uint8_t k_failed = 0xF1;  // refused, bad sum, verdict failed
constexpr uint8_t k_wrong = 0xF2;   // packet out of order
constexpr uint8_t k_mode_boot = 0x01;
constexpr uint8_t k_mode_app = 0x03;
constexpr size_t k_buffer_sizes[] = {512, 1024, 4096};
// Line speed of each speed id (the index); the cards list ids 1-6.
constexpr long k_speeds[] = {4800, 9600, 19200, 38400, 57600, 115200, 230400};
// Speed id 2 is 19200 in k_speeds. boot_power_loss sets it, and the speed-refuse fault still
// accepts it.
constexpr uint8_t k_normal_speed_id = 2;

// Answer frame for 0x20 sub-commands: start bytes, id 0x20, one length byte, payload, end byte.
// Every caller passes two or three payload bytes, so the length always fits in one byte.
Bytes frame(const Bytes& payload, uint8_t end) {
    Bytes f{0xEB, 0x5F, 0x20, (uint8_t)payload.size()};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(end);
    return f;
}

// Reads n nibble-split bytes (v & 0xF0, v & 0x0F) at p[off] as a number, most significant first.
bool nibbles(const Bytes& p, size_t off, size_t n, uint32_t& v) {
    // Reads without a bounds check, so the caller must supply off + 2n bytes. file_information's
    // fixed 21-byte payload covers the furthest read (bytes 13..20). Example: 0x10, 0x02 gives
    // 0x12, while 0x12, 0x02 returns false.
    v = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t hi = p[off + 2 * i], lo = p[off + 2 * i + 1];
        if ((hi & 0x0F) || (lo & 0xF0)) return false;
        v = v << 8 | (uint32_t)(hi | lo);
    }
    return true;
}

// --- state folder ----------------------------------------------------------------------------------

std::string state_path(const std::string& dir, const Card& card, const char* ext) {
    // Example: folder "/s", slot 3, ext ".img" gives "/s/card_3.img".
    return dir + "/card_" + std::to_string(card.slot) + ext;
}

// Written beside and renamed over, so a crash never leaves half a file and a symlink placed there
// is replaced rather than written through.
bool write_state(const std::string& path, const Bytes& b) {
    // A leftover temporary file is removed first so that the O_EXCL open can succeed. O_EXCL makes
    // the open fail instead of following a link at the temporary name. An empty b writes nothing,
    // which leaves an empty file (the invalid marker). A failed close also counts as failure, and
    // then path keeps its old content.
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        sim_log("state: cannot write %s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = b.empty() || write(fd, b.data(), b.size()) == (ssize_t)b.size();
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        sim_log("state: cannot write %s", path.c_str());
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// O_NOFOLLOW refuses a link at path. Only regular files up to k_boot_max_size are read, and a
// short read counts as unreadable. A missing file returns false without a log. b may already be
// resized when false is returned.
bool read_state(const std::string& path, Bytes& b) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (off_t)k_boot_max_size;
    if (ok) {
        b.resize((size_t)st.st_size);
        ok = b.empty() || read(fd, b.data(), b.size()) == (ssize_t)b.size();
    }
    close(fd);
    if (!ok) sim_log("state: %s unreadable, ignored", path.c_str());
    return ok;
}

// The program memory was erased (invalid) or now holds the image that passed its verdict.
void save(const Card& card) {
    // The image is written before the marker is removed. If that write fails, the marker stays and
    // the next boot_load_state still starts the card in its boot loader. A valid card with an
    // empty image only loses its marker.
    if (g_chassis.state_dir.empty()) return;
    std::string marker = state_path(g_chassis.state_dir, card, ".invalid");
    if (!card.boot.app_valid) {
        write_state(marker, {});
        return;
    }
    if (!card.boot.image.empty() && !write_state(state_path(g_chassis.state_dir, card, ".img"), card.boot.image)) return;
    unlink(marker.c_str());
}

// The attribute bytes of an image become the card's; the link bit is the card's wiring and stays.
void apply_image(Card& card) {
    // Bytes 0-3 become type, version, mcu (bit 0 cleared) and build. A shorter image leaves the
    // attributes alone, and the card is reset in either case.
    const Bytes& im = card.boot.image;
    if (im.size() >= 4) {
        card.type = im[0];
        card.version = im[1];
        card.mcu = (uint8_t)(im[2] & 0xFE);
        card.build = im[3];
    }
    chassis_card_reset(g_chassis, card);
}

void drop_transfer(Card& card) {
    // Releases the received buffer, which can reach 4 MiB, and sets next to 0 so the next transfer
    // starts at packet 0.
    card.boot.receiving = false;
    card.boot.data.clear();
    card.boot.data.shrink_to_fit();
    card.boot.next = 0;
}

void end_chip_session(Card& card) {
    // Only a chip session's transfer is dropped here; a main-image transfer outside a chip session
    // survives.
    if (card.boot.chip) drop_transfer(card);
    card.boot.chip = card.boot.chip_done = false;
    card.boot.segments = 0;
}

// The image's attributes are applied only on the first start after a passed verdict (fresh). Later
// starts keep the card's current attributes.
void start_application(Card& card) {
    drop_transfer(card);
    card.boot.running = false;
    if (card.boot.fresh) {
        card.boot.fresh = false;
        apply_image(card);
        sim_log("card %d: runs its new image, type %d version %d.%d.%d", card.slot, card.type, card.version >> 4,
                card.version & 15, card.build);
    }
}

// Returns false so that handlers can end with "return quiet(...)" to mean the card sends no
// answer.
bool quiet(const Card& card, const char* why, uint8_t sub) {
    sim_log("card %d: boot sub-command %02X: %s; no answer", card.slot, sub, why);
    return false;
}

bool switch_mode(Card& card, const Bytes& p, uint8_t end, std::vector<Bytes>& out) {
    // Payload is 00 and the mode. Any mode request first ends a chip session. The boot-refuse
    // fault refuses only a card still in its application; a card already in the boot loader is
    // confirmed. A request for the application without a valid one answers failed with boot mode.
    if (p.size() != 2 || (p[1] != k_mode_boot && p[1] != k_mode_app)) return quiet(card, "expected 01 or 03", 0x00);
    BootLoader& b = card.boot;
    end_chip_session(card);
    if (p[1] == k_mode_boot) {
        if (card.fault == Fault::boot_refuse && !b.running) {
            sim_log("card %d: boot mode refused (fault)", card.slot);
            out.push_back(frame({0x00, k_failed, k_mode_app}, end));
            return true;
        }
        if (!b.running) sim_log("card %d: enters its boot loader", card.slot);
        b.running = true;
        out.push_back(frame({0x00, k_done, k_mode_boot}, end));
        return true;
    }
    if (b.running && !b.app_valid) {
        sim_log("card %d: no valid application, stays in its boot loader", card.slot);
        drop_transfer(card);
        out.push_back(frame({0x00, k_failed, k_mode_boot}, end));
        return true;
    }
    if (b.running) sim_log("card %d: leaves its boot loader", card.slot);
    start_application(card);
    out.push_back(frame({0x00, k_done, k_mode_app}, end));
    return true;
}

bool file_information(Card& card, const Bytes& p, uint8_t end, std::vector<Bytes>& out) {
    // Accepted in the boot loader or during a chip session. Layout: size as 4 nibble pairs at
    // bytes 1..8, sum as 2 pairs at 9..12, start as 4 pairs at 13..20. A zero size or one over 4
    // MiB is answered failed.
    bool chip = card.boot.chip;
    if (!card.boot.running && !chip) return quiet(card, "application does not take file information", 0x01);
    if (p.size() != 21) return quiet(card, "expected 21 bytes", 0x01);
    uint32_t size = 0, sum = 0, start = 0;
    if (!nibbles(p, 1, 4, size) || !nibbles(p, 9, 2, sum) || !nibbles(p, 13, 4, start) || size == 0 ||
        size > k_boot_max_size) {
        sim_log("card %d: file information refused (size %u)", card.slot, size);
        out.push_back(frame({0x01, k_failed}, end));
        return true;
    }
    BootLoader& b = card.boot;
    // A repeated file information restarts the transfer at packet 0 with an empty buffer.
    drop_transfer(card);
    b.receiving = true;
    b.size = size;
    b.sum = (uint16_t)sum;
    b.naks = 0;
    b.chip_done = false;
    b.packet = chip ? b.chip_packet : k_boot_packet;
    if (chip) {
        sim_log("card %d: chip file information: %u bytes, sum %04X, start %08X, packets of %zu", card.slot, size, sum,
                start, b.packet);
    } else {
        // Accepting the file erases the program memory: from now on only a passed verdict makes
        // the card runnable again.
        b.app_valid = false;
        b.fresh = false;
        save(card);
        sim_log("card %d: file information: %u bytes, sum %04X, start %08X; program memory erased", card.slot, size, sum,
                start);
    }
    out.push_back(frame({0x01, k_done}, end));
    return true;
}

bool reset(Card& card, const Bytes& p, uint8_t end, std::vector<Bytes>& out) {
    // Only the length (2 or 9) is checked, not the content.
    if (p.size() != 2 && p.size() != 9) return quiet(card, "expected 00 or an address", 0x03);
    if (card.boot.chip) {
        // The reset itself is not answered; a chip whose image passed reports that it runs it.
        bool done = card.boot.chip_done;
        end_chip_session(card);
        sim_log("card %d: chip reset%s", card.slot, done ? ", runs its new image" : " without an image");
        if (!done) return false;
        out.push_back(frame({0x06, k_done, 0x00}, end));
        return true;
    }
    if (!card.boot.running) return quiet(card, "application ignores the reset", 0x03);
    if (card.boot.app_valid) {
        sim_log("card %d: reset into its application", card.slot);
        start_application(card);
    } else {
        sim_log("card %d: reset without a valid application: boot loader starts over", card.slot);
        drop_transfer(card);
    }
    return false;  // the reset is not answered
}

// Segment handshake of the negotiated transfer: the fixed segment (64 bytes) opens a chip session,
// custom segments (1-127 bytes) follow it.
bool segment(Card& card, const Bytes& p, uint8_t end, std::vector<Bytes>& out) {
    // n excludes the sub-command byte, and boot_answer guarantees p is not empty. A 64-byte
    // segment always opens a new session, resetting the count to 1. A shorter one is accepted only
    // inside a session and increments the count. The segment-refuse fault matches this index,
    // which is 0 for an opening segment.
    size_t n = p.size() - 1;
    BootLoader& b = card.boot;
    if (b.running) return quiet(card, "the boot loader programs no chip", 0x05);
    if (n == 0 || n > 127 || (!b.chip && n != 64)) {
        sim_log("card %d: segment of %zu bytes refused", card.slot, n);
        out.push_back(frame({0x05, k_failed, 0x00}, end));
        return true;
    }
    bool opens = !b.chip || n == 64;
    unsigned index = opens ? 0 : b.segments;
    if (card.fault == Fault::segment_refuse && index == (unsigned)card.fault_n) {
        sim_log("card %d: segment %u refused (fault)", card.slot, index);
        end_chip_session(card);
        out.push_back(frame({0x05, k_failed, 0x00}, end));
        return true;
    }
    if (opens) {
        drop_transfer(card);
        b.chip = true;
        b.chip_done = false;
        sim_log("card %d: chip session opened", card.slot);
    }
    b.segments = index + 1;
    out.push_back(frame({0x05, k_done, 0x01}, end));
    return true;
}

// Buffer-size (0x08) and line-speed (0x0A) settings: 0x01, id.
bool setting(Card& card, const Bytes& p, uint8_t end, std::vector<Bytes>& out) {
    // Payload: sub-command, 0x01, id. The speed-refuse fault refuses every speed id except 2. An
    // unknown or refused id is answered failed and changes nothing.
    if (p.size() != 3 || p[1] != 0x01) return quiet(card, "expected 01 and an id", p[0]);
    const Bytes& ids = p[0] == 0x08 ? k_boot_buffer_ids : k_boot_speed_ids;
    bool known = false;
    for (uint8_t id : ids) known = known || id == p[2];
    if (known && p[0] == 0x0A && p[2] != k_normal_speed_id && card.fault == Fault::speed_refuse) {
        sim_log("card %d: line speed id %d refused (fault)", card.slot, p[2]);
        known = false;
    }
    // Buffer id 0 gives 512, id 1 gives 1024 + 5 = 1029, id 2 gives 4096 + 5 = 4101, the power-on
    // value.
    if (known && p[0] == 0x08) card.boot.chip_packet = k_buffer_sizes[p[2]] > 512 ? k_buffer_sizes[p[2]] + 5 : 512;
    if (known && p[0] == 0x0A) card.boot.speed_id = p[2];
    sim_log("card %d: %s id %d %s", card.slot, p[0] == 0x08 ? "buffer size" : "line speed", p[2],
            known ? "set" : "refused");
    out.push_back(frame({p[0], known ? k_done : k_failed}, end));
    return true;
}

// Echoes the packet's four number bytes; boot_packet only calls it with packets of full length.
Bytes ack(uint8_t flag, const Bytes& packet) {
    return Bytes{0x5F, 0x2F, 0x05, flag, packet[0], packet[1], packet[2], packet[3], 0x0F};
}

}  // namespace

// An empty payload is dropped without a log. A card without the upgrade flag logs and stays silent
// for every sub-command.
bool boot_answer(Card& card, const Bytes& payload, uint8_t end, std::vector<Bytes>& out) {
    if (payload.empty()) return false;
    if (!card.upgrade) return quiet(card, "card has no boot loader", payload[0]);
    switch (payload[0]) {
    case 0x00: return switch_mode(card, payload, end, out);
    case 0x01: return file_information(card, payload, end, out);
    case 0x03: return reset(card, payload, end, out);
    case 0x05: return segment(card, payload, end, out);
    case 0x08:
    case 0x0A: return setting(card, payload, end, out);
    default: return quiet(card, "not modelled", payload[0]);
    }
}

// A muted card stops reading packets even though its transfer is still open.
bool boot_takes_packets(const Card& card) { return card.boot.receiving && !card.boot.muted; }

size_t boot_packet_size(const Card& card) { return card.boot.packet; }

bool boot_muted(const Card& card) { return card.boot.muted; }

// An id outside the table gives 0, which boot_hears never matches with a real speed.
long boot_speed(const Card& card) {
    uint8_t id = card.boot.speed_id;
    return id < sizeof k_speeds / sizeof k_speeds[0] ? k_speeds[id] : 0;
}

bool boot_hears(const Card& card, long baud) { return boot_speed(card) == baud; }

// A packet of the wrong size, or one sent while the card is not receiving, gets no answer at all.
// Layout: 4-byte big-endian number, data, then an 8-bit sum over the data bytes only.
std::vector<Bytes> boot_packet(Card& card, const Bytes& pk) {
    std::vector<Bytes> out;
    BootLoader& b = card.boot;
    const size_t len = b.packet;
    if (!boot_takes_packets(card) || pk.size() != len) return out;
    uint32_t n = (uint32_t)pk[0] << 24 | (uint32_t)pk[1] << 16 | (uint32_t)pk[2] << 8 | pk[3];
    uint8_t sum = 0;
    for (size_t i = 4; i < len - 1; ++i) sum = (uint8_t)(sum + pk[i]);
    // A resend of the last accepted packet is acknowledged again but not stored a second time.
    if (n + 1 == b.next) {  // sent again after an answer that did not arrive: taken once
        out.push_back(ack(k_done, pk));
        return out;
    }
    if (n != b.next) {
        sim_log("card %d: packet %u out of order (expected %u)", card.slot, n, b.next);
        out.push_back(ack(k_wrong, pk));
        return out;
    }
    if (sum != pk[len - 1]) {
        sim_log("card %d: packet %u sum %02X, carries %02X", card.slot, n, sum, pk[len - 1]);
        out.push_back(ack(k_failed, pk));
        return out;
    }
    // The nak fault refuses packet fault_n up to fault_count times, then accepts it. The count is
    // reset by file information and by boot_fault_changed.
    if (card.fault == Fault::nak && n == (uint32_t)card.fault_n && b.naks < (unsigned)card.fault_count) {
        ++b.naks;
        sim_log("card %d: packet %u refused (fault, %u of %ld)", card.slot, n, b.naks, card.fault_count);
        out.push_back(ack(k_failed, pk));
        return out;
    }
    // Only the data bytes are stored: 512-byte packets carry 507, and 4101-byte packets carry
    // 4096.
    b.data.insert(b.data.end(), pk.begin() + 4, pk.end() - 1);
    ++b.next;
    if (card.fault == Fault::ack_lost && n == (uint32_t)card.fault_n)
        sim_log("card %d: acknowledgement of packet %u lost (fault)", card.slot, n);
    else
        out.push_back(ack(k_done, pk));
    // Once next reaches fault_n, the card goes silent. The transfer stays open until power loss or
    // a fault change.
    if (card.fault == Fault::mute_after && b.next >= (uint32_t)card.fault_n) {
        sim_log("card %d: silent after %u packets (fault)", card.slot, b.next);
        b.muted = true;
        return out;
    }
    // Example: size 1000 with 507-byte chunks. After packet 0 the buffer holds 507 bytes; after
    // packet 1 it holds 1014, which is then trimmed to 1000 before the verdict.
    if (b.data.size() < b.size) return out;

    // The whole file is in: check it against the announced sum.
    b.data.resize(b.size);
    // A 16-bit wrapping sum of every received byte, compared with the sum announced in the file
    // information.
    uint16_t total = 0;
    for (uint8_t v : b.data) total = (uint16_t)(total + v);
    if (card.fault == Fault::no_verdict) {
        // The bytes are in but the card never judges them: nothing runs from them.
        sim_log("card %d: all %u bytes in, no verdict (fault)", card.slot, b.size);
        if (b.chip) b.chip_done = false;
        drop_transfer(card);
        return out;
    }
    // The verdict fault fails the check even when the sums match.
    bool pass = total == b.sum && card.fault != Fault::verdict;
    sim_log("card %d: verdict over %u bytes: sum %04X, announced %04X%s: %s", card.slot, b.size, total, b.sum,
            card.fault == Fault::verdict ? " (fault)" : "", pass ? "passed" : "failed");
    // A passed chip transfer marks chip_done, so the chip reset answers, and it writes a .chip
    // file; the card's own image and validity stay untouched. A passed main transfer installs the
    // image as valid and fresh. A failed main transfer leaves app_valid false, as file information
    // set it.
    if (pass && b.chip) {
        b.chip_done = true;
        if (!g_chassis.state_dir.empty()) write_state(state_path(g_chassis.state_dir, card, ".chip"), b.data);
    } else if (pass) {
        b.image.swap(b.data);
        b.app_valid = true;
        b.fresh = true;
        save(card);
    }
    drop_transfer(card);
    // The verdict answers no request, so it always ends with 0x0F.
    out.push_back(frame({0x02, pass ? k_done : k_failed, 0x00}, 0x0F));
    return out;
}

void boot_power_loss(Card& card) {
    // Power loss clears the mute and restores the line speed to 19200 and the chip packet size to
    // 4101. A valid application starts, applying a fresh image; otherwise the card sits in its
    // boot loader.
    BootLoader& b = card.boot;
    if (b.running || b.receiving || b.muted) sim_log("card %d: power lost in its boot loader", card.slot);
    b.muted = false;
    end_chip_session(card);
    b.speed_id = k_normal_speed_id;
    b.chip_packet = 4101;
    if (b.app_valid) start_application(card);
    else {
        drop_transfer(card);
        b.running = true;
    }
}

// A new fault starts from scratch: the mute and the nak count are cleared, while any open transfer
// is kept.
void boot_fault_changed(Card& card) {
    card.boot.muted = false;
    card.boot.naks = 0;
}

// Cards that are not defined are skipped. A non-empty saved image sets the attributes as
// apply_image does, but it is not marked fresh and does not set app_valid. The .invalid marker
// alone decides whether the card starts in its boot loader.
void boot_load_state(Chassis& c) {
    if (c.state_dir.empty()) return;
    for (auto& card : c.cards) {
        if (!card.defined) continue;
        Bytes im;
        if (read_state(state_path(c.state_dir, card, ".img"), im) && !im.empty()) {
            card.boot.image = std::move(im);
            const Bytes& b = card.boot.image;
            if (b.size() >= 4) card.type = b[0], card.version = b[1], card.mcu = (uint8_t)(b[2] & 0xFE), card.build = b[3];
            chassis_card_reset(c, card);
        }
        if (access(state_path(c.state_dir, card, ".invalid").c_str(), F_OK) == 0) {
            card.boot.app_valid = false;
            card.boot.running = true;
            sim_log("card %d: application invalid, starts in its boot loader", card.slot);
        }
    }
}
