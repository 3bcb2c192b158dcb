/*
 * Each route operation checks its request, switches through the switching layer, and only then
 * runs routes_changed. That call stores the changed outputs, calls the config layer's hook, and
 * announces unless the echo is silent. Preset operations hand off to the preset record: recall
 * reuses routes_changed, and store only announces. Port parameter operations forward to the card
 * command service and refresh or store only after a zero result.
 */
#include "mox_matrix.h"

#include <atomic>

#include "mox_dbase.h"
#include "mox_device.h"
#include "mox_devstate_cmd.h"
#include "mox_devswitch.h"
#include "mox_devupdate.h"
#include "mox_macro.h"

namespace {

// Atomic because the config layer may install the hook while operations read it; null until
// installed.
std::atomic<MOX_MTX_CFGFILE_FN> m_mox_mtx_cfg_fn{nullptr};

// Steps 2 to 4 of a route change; the switch (step 1) is done. Every output
// whose route differs from the stored one is stored, so a route another
// path left unstored is caught up too.
template <typename Announce>
int routes_changed(MTX_ECHO echo, Announce announce)
{
    mox_dup_db_update_outport(em_outp_dbup_swv, 0);
    // Read once, so a store between the check and the call cannot leave a null to call.
    MOX_MTX_CFGFILE_FN fn = m_mox_mtx_cfg_fn.load();
    if (fn != nullptr)
        fn(MOX_MTX_CFG_ROUTES);
    if (echo != em_mtx_echo_silent)
        announce();
    // Always 0, which the route operations return as done.
    return 0;
}

// The queue's own rule (ex_mox_dsw_pair_ready): a row outside the tables is
// never queued.
bool routable(uint8_t out, uint8_t in)
{
    // Example: with 64 rows, (65, 1) and (1, 65) are refused, while input 0 passes.
    int rows = mox_dsw_get_row_number();
    return out >= 1 && out <= rows && in <= rows && out <= MOX_DSW_QUEUE_LEN;
}

}  // namespace

void mox_mtx_set_cfgfile_fn(MOX_MTX_CFGFILE_FN fn)
{
    m_mox_mtx_cfg_fn.store(fn);
}

int mox_mtx_route_one(uint8_t out, uint8_t in, MTX_ECHO echo)
{
    // Only a bad row refuses. Any other result, including a route already set, goes on to be
    // stored and announced.
    if (mox_dsw_pair(out, in) == MOX_DSW_BAD_ROW)
        return MOX_MTX_REFUSED;
    return routes_changed(echo, [&] { mox_dup_bcast_switch_OnetoOne(in, out); });
}

int mox_mtx_route_all(uint8_t in, MTX_ECHO echo)
{
    // Input 0 passes this check.
    if (in > dev_get_total_active_number_in())
        return MOX_MTX_REFUSED;
    mox_dsw_all(in);
    return routes_changed(echo, [&] { mox_dup_bcast_switch_ALL(in); });
}

int mox_mtx_route_many(const uint8_t* pairs, int len, const char* text, MTX_ECHO echo)
{
    if (len < 0 || len % 2 != 0 || (len > 0 && pairs == nullptr))
        return MOX_MTX_REFUSED;
    // Every pair is checked before any is switched, so one bad pair refuses the whole list with
    // nothing changed; e.g. {1,2,3,99} with 64 rows is refused.
    for (int k = 0; k < len; k += 2)
        if (!routable(pairs[k], pairs[k + 1]))
            return MOX_MTX_REFUSED;
    if (len > 0)
        mox_dsw_npair(pairs, len);
    return routes_changed(echo, [&] {
        if (text != nullptr)
            mox_dup_bcast_switch_Buffer(text);
        else
            mox_dup_bcast_switch_Mutil(pairs, len);
    });
}

int mox_mtx_preset_recall(int id, MTX_ECHO echo)
{
    int r = mox_mac_swmac_using(id);
    // Results 1 and 2 return before routes_changed, so nothing is stored or announced.
    if (r != 0)
        return r;
    return routes_changed(echo, [&] { mox_dup_bcast_prst(em_macro_load, id); });
}

int mox_mtx_preset_store(int id, MTX_ECHO echo)
{
    int r = mox_mac_swmac_setusing(id);
    if (r != 0)
        return r;
    // No routes_changed here: no route moved, and the record's save has already marked the file.
    if (echo != em_mtx_echo_silent)
        mox_dup_bcast_prst(em_macro_save, id);
    return 0;
}

int mox_mtx_preset_write(int id, const uint8_t* routes, int len, bool merge)
{
    return merge ? mox_mac_swmac_set_map(id, routes, len) : mox_mac_swmac_set(id, routes, len);
}

int mox_mtx_preset_clear(int id)
{
    return mox_mac_swmac_setdef(id);
}

int mox_mtx_route_keep(uint8_t out, uint8_t in)
{
    // Keyed by the output's row; only the database changes.
    return mox_db_update_int(em_db_t_outport, MOX_DB_F_OUT_VIDEOIN, in, out);
}

int mox_mtx_port_param(uint8_t io, uint8_t phy, uint8_t fun, const uint8_t* value, int vlen,
                       MTX_PARAM_AFTER after)
{
    int r = mox_dst_user_cmd80_03(io, phy, fun, value, vlen);
    if (r != 0)
        return r;
    // em_mtx_after_none matches neither branch, so nothing follows the card's result.
    if (after == em_mtx_after_factory)
        mox_dst_port_reset_factory(io, phy);
    else if (after == em_mtx_after_refresh)
        mox_dst_port_check_update_json(io, phy, fun);
    return 0;
}

int mox_mtx_port_param_step(uint8_t io, uint8_t phy, uint8_t fun, uint8_t bAdd)
{
    return mox_dst_user_cmd80_07(io, phy, fun, bAdd);
}

int mox_mtx_out_delay(uint8_t out, uint8_t level)
{
    int r = mox_dst_set_outport_time_black(out, level);
    if (r != 0)
        return r;
    // Stored for this output only, and only after the card took the level.
    mox_dup_db_update_outport(em_outp_dbup_dtime, out);
    return 0;
}

int mox_mtx_out_hdcp(uint8_t out, uint8_t mode)
{
    return mox_dst_set_outport_HDCP(out, mode);
}

int mox_mtx_in_hdcp(uint8_t in, uint8_t mode)
{
    int r = mox_dst_set_inport_HDCP(in, mode);
    if (r != 0)
        return r;
    // Stored only after the card took the mode.
    mox_dup_db_update_inport(em_inp_dbup_hdcp, in);
    return 0;
}
