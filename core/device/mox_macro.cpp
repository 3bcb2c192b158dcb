/*
 * Keeps one shared working record that every preset operation fills, saves, loads or reads under
 * the recursive presets lock. Writers build the record and end in mox_mac_swmac_save, which writes
 * it as hex text to the macro table and, on success, marks the description file. Readers go
 * through mox_mac_swmac_load, which empties the record first. Recall loads the record and queues
 * its routes into one switch batch under the switching lock, taken after the presets lock.
 */
#include "mox_macro.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mox_dbase.h"
#include "mox_device.h"
#include "mox_devswitch.h"
#include "mox_devupdate.h"
#include "mox_basetool.h"
#include "mox_log.h"

namespace {

// Working record: byte 0 is the flag (1 = the preset holds routes), byte k is the input of output
// k, and 0xFF marks an output outside the preset.
uint8_t m_mac_value[MOX_MAC_RECORD_LEN];
// Outputs kept per preset: 65 until init, and at most MOX_MAC_RECORD_LEN - 1 (71).
int m_mac_outport_number = 65;
// Number of presets: 0 before init or when the count query fails, and then every id is refused.
int m_mac_number_max = 0;
// Recursive because the public functions call one another while holding it: using calls is_active,
// which calls load, and the writers call save.
std::recursive_mutex m_mac_mutex;

using Guard = std::lock_guard<std::recursive_mutex>;

bool valid(int id)
{
    return id >= 1 && id <= m_mac_number_max;
}

void reset_record()
{
    // The empty preset: flag 0 and every output 0xFF.
    m_mac_value[0] = 0;
    memset(m_mac_value + 1, 0xFF, sizeof m_mac_value - 1);
}

// Bytes of the stored form: flag and one per output.
int stored_len()
{
    // With 65 outputs this is 66 bytes, stored as 132 hex characters.
    return m_mac_outport_number + 1;
}

}  // namespace

int mox_mac_class_init(int outputs)
{
    Guard g(m_mac_mutex);
    // Example: outputs 0 or 1 give 65, and 128 outputs are cut to 71 just below.
    m_mac_outport_number = outputs <= 1 ? 65 : outputs;
    if (m_mac_outport_number > MOX_MAC_RECORD_LEN - 1)
        m_mac_outport_number = MOX_MAC_RECORD_LEN - 1;
    reset_record();
    int n = 0;
    m_mac_number_max = mox_db_query_recored_number(em_db_t_macro, &n) == 0 && n > 0 ? n : 0;
    return 0;
}

void mox_mac_class_destroy()
{
    Guard g(m_mac_mutex);
    m_mac_number_max = 0;
    reset_record();
}

int mox_mac_swmac_get_macro_number_video()
{
    Guard g(m_mac_mutex);
    return m_mac_number_max;
}

int mox_mac_swmac_save(int id, int kind)
{
    Guard g(m_mac_mutex);
    if (!valid(id) || kind != MOX_MAC_KIND_VIDEO)
        return 1;
    // Sized for the largest record, 72 bytes as 144 hex digits plus the terminator; each
    // snprintf's NUL is overwritten by the next pair.
    char text[2 * MOX_MAC_RECORD_LEN + 1];
    for (int k = 0; k < stored_len(); k++)
        snprintf(text + 2 * k, 3, "%02X", m_mac_value[k]);
    text[2 * stored_len()] = '\0';
    int r = mox_db_update_string(em_db_t_macro, MOX_DB_F_MACRO_VIDEO, text, id);
    if (r == 0)
        mox_dup_cfgfile_set(MOX_DUP_CFG_PRESET, id, nullptr);
    return r;
}

int mox_mac_swmac_load(int id, int kind)
{
    Guard g(m_mac_mutex);
    if (!valid(id) || kind != MOX_MAC_KIND_VIDEO)
        return 1;
    // The reset comes before the read, so every failure below leaves the working record empty
    // (flag 0) and is_active reports 0.
    reset_record();
    char text[MOX_DB_TEXT_MAX + 2];
    if (mox_db_query_string(em_db_t_macro, MOX_DB_F_MACRO_VIDEO, id, text, sizeof text) != 0)
        return 1;
    size_t n = strlen(text);
    if (n % 2 != 0)
        return 2;
    // A longer text (a preset stored on a bigger box) is read only as far as
    // this box's record goes.
    uint8_t tmp[MOX_MAC_RECORD_LEN];
    // Parsing goes into a copy of the empty record, so a bad pair commits nothing and outputs past
    // the text stay 0xFF; e.g. text "0103" gives flag 1, output 1 <- 3, the rest 0xFF.
    memcpy(tmp, m_mac_value, sizeof tmp);
    size_t bytes = n / 2;
    if (bytes > static_cast<size_t>(stored_len()))
        bytes = static_cast<size_t>(stored_len());
    for (size_t k = 0; k < bytes; k++) {
        char v = 0;
        if (mox_btool_str2hex(text + 2 * k, 2, &v) != 0)
            return 2;
        tmp[k] = static_cast<uint8_t>(v);
    }
    memcpy(m_mac_value, tmp, sizeof tmp);
    return 0;
}

int mox_mac_swmac_is_active_video(int id)
{
    Guard g(m_mac_mutex);
    return mox_mac_swmac_load(id, MOX_MAC_KIND_VIDEO) == 0 && m_mac_value[0] == 1 ? 1 : 0;
}

int mox_mac_swmac_using(int id)
{
    Guard g(m_mac_mutex);
    if (!valid(id))
        return 1;
    // is_active has already loaded the record; a failed load and an empty preset both answer 2
    // here.
    if (mox_mac_swmac_is_active_video(id) != 1)
        return 2;
    int outs = dev_get_total_active_number_out();
    // The switching lock spans queue and batch: no other port's routes mix in.
    MoxSwitchLock lock;
    // Only active outputs inside the record are queued, and 0xFF entries are skipped; e.g. with 16
    // active outputs at most 16 pairs are queued even though the record holds 71.
    for (int out = 1; out <= outs && out < MOX_MAC_RECORD_LEN; out++)
        if (m_mac_value[out] != 0xFF)
            ex_mox_dsw_pair_ready(static_cast<uint8_t>(out), m_mac_value[out]);
    // One batch sends everything queued while the switching lock still keeps other queuers out.
    ex_mox_dsw_pair_update_fast();
    return 0;
}

int mox_mac_swmac_setusing(int id)
{
    Guard g(m_mac_mutex);
    if (!valid(id))
        return 1;
    reset_record();
    m_mac_value[0] = 1;
    int outs = dev_get_total_active_number_out();
    for (int out = 1; out <= outs && out < MOX_MAC_RECORD_LEN; out++) {
        uint8_t in = 0;
        // An output whose route cannot be read is stored as 0xFF. Outputs above the active count
        // keep 0xFF from the reset.
        m_mac_value[out] = mox_dev_outport_get_sw_phy_inid(static_cast<uint8_t>(out), &in) == 0 ? in : 0xFF;
    }
    return mox_mac_swmac_save(id, MOX_MAC_KIND_VIDEO);
}

int mox_mac_swmac_set(int id, const uint8_t* buf, int len)
{
    Guard g(m_mac_mutex);
    if (!valid(id) || buf == nullptr || len < 0)
        return 1;
    // Outputs beyond len are not part of the preset (not left over from an
    // earlier operation on the shared record).
    reset_record();
    m_mac_value[0] = 1;
    // At most one input per kept output is copied. len 0 stores a preset with flag 1 and no
    // routes.
    int n = len < m_mac_outport_number ? len : m_mac_outport_number;
    memcpy(m_mac_value + 1, buf, static_cast<size_t>(n));
    return mox_mac_swmac_save(id, MOX_MAC_KIND_VIDEO);
}

int mox_mac_swmac_set_map(int id, const uint8_t* buf, int len)
{
    Guard g(m_mac_mutex);
    if (!valid(id) || buf == nullptr || len < 0)
        return 1;
    // A preset that does not load is merged into the empty record instead.
    if (mox_mac_swmac_load(id, MOX_MAC_KIND_VIDEO) != 0)
        reset_record();
    int outs = dev_get_total_active_number_out();
    int n = len < outs ? len : outs;
    // Example: stored output 2 <- 5 and buf {3, 0xFF} give output 1 <- 3, and output 2 keeps 5.
    for (int o = 0; o < n && o + 1 < MOX_MAC_RECORD_LEN; o++)
        if (buf[o] != 0xFF)
            m_mac_value[o + 1] = buf[o];
    m_mac_value[0] = 1;
    return mox_mac_swmac_save(id, MOX_MAC_KIND_VIDEO);
}

int mox_mac_swmac_setdef(int id)
{
    Guard g(m_mac_mutex);
    if (!valid(id))
        return 1;
    reset_record();
    // Stored as flag 00 followed by FF pairs, so a later recall answers 2.
    return mox_mac_swmac_save(id, MOX_MAC_KIND_VIDEO);
}

int mox_mac_swmac_get(int id, uint8_t* buf, int size, int* len)
{
    Guard g(m_mac_mutex);
    // Zeroed before any check, so every failure reports no routes.
    if (len != nullptr)
        *len = 0;
    if (!valid(id) || buf == nullptr || len == nullptr)
        return 1;
    int outs = dev_get_total_active_number_out();
    if (outs >= MOX_MAC_RECORD_LEN)
        outs = MOX_MAC_RECORD_LEN - 1;
    // buf must hold one byte per active output (capped at 71); this is checked before the load.
    if (size < outs)
        return 1;
    int r = mox_mac_swmac_load(id, MOX_MAC_KIND_VIDEO);
    if (r != 0)
        return r;
    memcpy(buf, m_mac_value + 1, static_cast<size_t>(outs));
    *len = outs;
    return 0;
}

int mox_mac_swmac_cfgfile_text(int id, char* buf, int buflen)
{
    Guard g(m_mac_mutex);
    if (buf == nullptr || mox_mac_swmac_load(id, MOX_MAC_KIND_VIDEO) != 0)
        return -1;
    std::string s = "{\"id\":" + std::to_string(id) + ",\"value\":[";
    for (int o = 1; o <= m_mac_outport_number; o++) {
        // Inputs above the kept output count, 0xFF among them, are written as 0.
        int in = m_mac_value[o] > m_mac_outport_number ? 0 : m_mac_value[o];
        if (o > 1)
            s += ",";
        s += "{\"type\":\"v\",\"out\":" + std::to_string(o) + ",\"in\":" + std::to_string(in) + "}";
    }
    s += "]}";
    // Every preset except the last (id equal to the count) gets a comma, so the elements join into
    // one list.
    if (id < m_mac_number_max)
        s += ",";
    // The text must fit together with its terminator; otherwise -1 is returned and buf is
    // untouched.
    if (static_cast<int>(s.size()) >= buflen)
        return -1;
    memcpy(buf, s.c_str(), s.size() + 1);
    return static_cast<int>(s.size());
}
