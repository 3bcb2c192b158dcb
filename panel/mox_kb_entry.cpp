/*
 * Turns board key reports into switch-mode actions: MoxKbDecoder drops repeats of a held key, and
 * MoxSwEntry::key steps a stage machine through an output number, an input number and, in take
 * mode, a queue of pairs. Each call returns a MoxSwAct for the caller to carry out, while window
 * keeps the first output the caller shows.
 */
#include "mox_kb_entry.h"

#include "mox_display.h"

// LOCK held for three reports gives true, then true with *held set, then false.
bool MoxKbDecoder::accept(int code, int digit, bool* held)
{
    *held = false;
    if (code < 0)
        return false;  // two keys at once: wait for the next report
    // A digit counts as a repeat only with the same digit, so 1 then 2 are both accepted.
    const bool repeat = code == last_code && (code != em_key_digit || digit == last_digit);
    last_code = code;
    if (code == em_key_release) {
        last_digit = 10;
        lock_done = false;
        return false;
    }
    if (code == em_key_digit)
        last_digit = digit;
    if (code == em_key_lock && repeat) {
        if (lock_done)
            return false;  // the same hold already acted
        lock_done = true;
        *held = true;
        return true;
    }
    if (code == em_key_lock)
        lock_done = false;
    return !repeat;
}

// With n_out 32, output 10 gives 3 and output 25 is clamped to n_out - 13 = 19; under 14 outputs
// the window stays 0.
int mox_sw_startposition(int output, int n_out)
{
    if (output < 8 || n_out < 14)
        return 0;
    if (output > n_out - 13)
        return n_out - 13;
    return output - 7;
}

namespace {
// Completes the pair being typed once its input number is accepted.
MoxSwAct complete(MoxSwEntry& e, bool take_mode, int n_out)
{
    if (!take_mode) {
        e.window = mox_sw_startposition(e.pair[e.count].out, n_out);
        e.stage = em_sw_idle;
        return MoxSwAct::route;
    }
    // A 21st pair drops the oldest; pair has one spare slot, so index 20 is valid during the
    // shift.
    if (++e.count > MOX_SW_PAIRS_MAX) {
        for (int i = 0; i < MOX_SW_PAIRS_MAX; ++i)
            e.pair[i] = e.pair[i + 1];
        e.count = MOX_SW_PAIRS_MAX;
    }
    e.stage = em_sw_queued;
    return MoxSwAct::none;
}

bool output_ok(MoxSwEntry& e, int out, int n_out)
{
    if (out < 1 || out > n_out)
        return false;  // the digit is not taken: the entry waits for another
    e.pair[e.count].out = static_cast<uint8_t>(out);
    e.window = out < 5 ? 0 : out - 5;
    e.stage = em_sw_out_done;
    return true;
}
}  // namespace

MoxSwAct MoxSwEntry::key(int code, int digit, int n_in, int n_out, bool take_mode)
{
    // p is bound before the switch, so the case that may reset count writes pair[count] directly.
    MoxSwPair& p = pair[count];
    switch (code) {
    case em_key_digit:
        switch (stage) {
        case em_sw_idle:
        case em_sw_queued:
        case em_sw_discard:
            if (stage == em_sw_idle)
                count = 0;
            // Tens are stored times ten: 1 then 2 makes output 12; a rejected units digit keeps
            // the tens for another try.
            pair[count].out = static_cast<uint8_t>(10 * digit);
            stage = em_sw_out_tens;
            return MoxSwAct::none;
        case em_sw_out_tens:
            output_ok(*this, p.out + digit, n_out);
            return MoxSwAct::none;
        case em_sw_out_done:
            p.in = static_cast<uint8_t>(10 * digit);
            stage = em_sw_in_tens;
            return MoxSwAct::none;
        case em_sw_in_tens:
            if (p.in + digit > n_in)
                return MoxSwAct::none;
            p.in = static_cast<uint8_t>(p.in + digit);
            return complete(*this, take_mode, n_out);
        }
        return MoxSwAct::none;
    case em_key_enter:
        if (stage == em_sw_out_tens) {
            output_ok(*this, p.out / 10, n_out);
        } else if (stage == em_sw_in_tens && p.in / 10 <= n_in) {
            p.in = static_cast<uint8_t>(p.in / 10);
            return complete(*this, take_mode, n_out);
        }
        return MoxSwAct::none;
    case em_key_esc:
        // Stages up to em_sw_in_tens are typing; with nothing queued, one ESC leaves, otherwise
        // the first ESC only asks to discard and a second leaves.
        if (stage == em_sw_idle || (stage <= em_sw_in_tens && count == 0)) {
            reset();
            return MoxSwAct::leave;
        }
        if (stage == em_sw_discard) {
            reset();
            return MoxSwAct::leave;
        }
        stage = em_sw_discard;
        return MoxSwAct::none;
    case em_key_take:
        if (stage == em_sw_queued || stage == em_sw_discard) {
            window = mox_sw_startposition(pair[0].out, n_out);
            stage = em_sw_idle;
            return MoxSwAct::send_queue;  // the caller empties the queue after sending
        }
        return count == 0 ? MoxSwAct::toggle_take : MoxSwAct::none;
    case em_key_menu:
        reset();
        return MoxSwAct::menu;
    case em_key_default:
        reset();
        return MoxSwAct::recall;
    case em_key_lock:
    case em_key_exit:
        stage = em_sw_idle;
        count = 0;
        window = n_out > 13 ? (window > n_out - 13 ? n_out - 13 : window) : 0;
        return MoxSwAct::lock;
    default:
        return MoxSwAct::none;
    }
}
