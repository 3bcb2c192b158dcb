#include "mox_prtl_q3_isp.h"

#include "mox_cfgfile.h"
#include "mox_ctc.h"
#include "mox_device.h"
#include "mox_log.h"
#include "mox_prtl_q3.h"
#include "mox_prtl_q3_args.h"
#include "mox_subisp.h"

#define Q3_TAG "prtl_q3"

namespace {
constexpr long kSlotFirst = 1;
constexpr long kSlotLast = 16;
}  // namespace

int mox_prtl_q3_parse_module_isp(const char* text, MOX_STRUCT_Q3_MODULE_ISP* out)
{
    if (text == nullptr || out == nullptr)
        return em_q3_err_form;
    long v[6];
    const char* p = text;
    for (int k = 0; k < 6; k++) {
        if (k > 0 && *p++ != ',')
            return em_q3_err_form;
        if (!mox_prtl_q3_scan_int(p, &v[k]))
            return em_q3_err_form;
    }
    if (!mox_prtl_q3_at_end(p))
        return em_q3_err_form;
    if (!mox_prtl_q3_in_range(v[0], kSlotFirst, kSlotLast) || !mox_prtl_q3_in_range(v[5], 0, MOX_SUBISP_WAIT_MAX))
        return em_q3_err_range;
    // Only values an enumerator names become one: any other value in an
    // enumeration is undefined, even before the check that would refuse it.
    if ((v[2] != em_uart_param_databits_7 && v[2] != em_uart_param_databits_8) ||
        !mox_prtl_q3_in_range(v[3], em_uart_param_parity_N, em_uart_param_parity_S) ||
        (v[4] != em_uart_param_stopbits_1 && v[4] != em_uart_param_stopbits_2))
        return em_q3_err_range;
    MOX_STRUCT_Q3_MODULE_ISP isp;
    isp.slot = v[0];
    isp.param.speed = v[1];
    isp.param.em_databits = static_cast<UART_SET_PARAM_DATABITS>(v[2]);
    isp.param.em_parity = static_cast<UART_SET_PARAM_PARITY>(v[3]);
    isp.param.em_stopbits = static_cast<UART_SET_PARAM_STOPBITS>(v[4]);
    isp.wait = static_cast<int>(v[5]);
    if (!mox_subisp_param_valid(&isp.param))
        return em_q3_err_range;
    *out = isp;
    return 0;
}

void mox_prtl_q3_module_isp_program(const MOX_Q3_REQ& req, const char* text)
{
    MOX_STRUCT_Q3_MODULE_ISP isp;
    int err = mox_prtl_q3_parse_module_isp(text, &isp);
    if (err != 0)
        return req.err(err);
    uint8_t side = 0, b = 0;
    if (mox_dev_get_board_fromSlot(static_cast<uint8_t>(isp.slot), &side, &b) != 0 ||
        mox_subisp_setcom(static_cast<MOX_ENUM_EXF_BOARD_TYPE>(side), b, &isp.param, isp.wait) != 0)
        return req.err(em_q3_err_range);
    // From here on the card line and the serial port belong to the tool;
    // every protocol is told so before the tool hears its OK.
    mox_ctc_set_busy();
    mox_ctc_set_slotisp();
    req.reply_fmt("%sOK", text);
    mox_cfgfile_closewebserver();
    if (mox_subisp_check() != em_subisp_running)
        mox_subisp_set_into();
    MOX_LOG_NOTICE(Q3_TAG, "card programming of slot %ld\n", isp.slot);
}
