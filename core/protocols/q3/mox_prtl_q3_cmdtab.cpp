// The Q3 command table, one row per command id.
//
// Rows whose handler is null belong to commands built with their own
// handler modules; until then they answer ~NN@ ERR 002 (see the dispatcher).
#include "mox_prtl_q3_cmdtab.h"

#include <cstring>

#include "mox_prtl_q3.h"
#include "mox_prtl_q3_net.h"
#include "mox_prtl_q3_proto.h"
#include "mox_prtl_q3_edid.h"
#include "mox_prtl_q3_packet.h"
#include "mox_prtl_q3_module.h"
#include "mox_prtl_q3_param.h"
#include "mox_prtl_q3_route.h"
#include "mox_prtl_q3_sys.h"

namespace {
// clang-format off
const MOX_STRUCT_Q3_CMD_ARRAY m_mox_prtl_q3_cmd_tag[MOX_Q3_CMD_NUM] = {
    {e_mox_prtl_q3_set_fct_model, "FCT-MODEL ", mox_prtl_q3_set_fct_model, "", ""},
    {e_mox_prtl_q3_set_fct_sn, "FCT-SN ", mox_prtl_q3_set_fct_sn, "", ""},
    {e_mox_prtl_q3_set_fct_mac, "FCT-MAC ", mox_prtl_q3_set_net_mac, "", ""},
    {e_mox_prtl_q3_set_fct_io, "FCT-IO ", mox_prtl_q3_set_fct_ionum, "", ""},
    {e_mox_prtl_q3_get_module_help, "MODULE-HELP? ", mox_prtl_q3_get_module_help, "", ""},
    {e_mox_prtl_q3_set_module_dbg, "MODULE-DBG ", mox_prtl_q3_get_module_dbg, "", ""},
    {e_mox_prtl_q3_set_module_reg, "MODULE-REG ", mox_prtl_q3_set_module_reg, "", ""},
    {e_mox_prtl_q3_get_load_info, "LOAD-INFO? ", mox_prtl_q3_get_load_info, "", "", em_q3_params_any, 0},
    {e_mox_prtl_q3_get_ok, "# ", mox_prtl_q3_get_ok, "Protocol handshaking", "", em_q3_params_any, 0, MOX_Q3_REPLY_OWN, false, true},
    {e_mox_prtl_q3_get_model, "MODEL? ", mox_prtl_q3_get_model, "Get device model", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_name, "NAME? ", mox_prtl_q3_get_name, "Get machine (DNS) name", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_set_name, "NAME ", mox_prtl_q3_set_name, "Set machine (DNS) name", "<machine_name>"},
    {e_mox_prtl_q3_set_name_rst, "NAME-RST ", mox_prtl_q3_set_defname, "Reset machine (DNS) name to factory default", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_build_date, "BUILD-DATE? ", mox_prtl_q3_get_build_date, "Get device build date", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_version, "VERSION? ", mox_prtl_q3_get_version, "Get firmware version number", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_prot_ver, "PROT-VER? ", mox_prtl_q3_get_prot_version, "Get device protocol version", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_sn, "SN? ", mox_prtl_q3_get_sn, "Get device serial number", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_time, "TIME? ", mox_prtl_q3_get_time, "Get device's time and date", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_set_time, "TIME ", mox_prtl_q3_set_time, "Set device's time and date", "<day_of_week>,<date>,<time>"},
    {e_mox_prtl_q3_get_hdcp_mod, "HDCP-MOD? ", mox_prtl_q3_get_hdcp_mode, "Get HDCP mode", "<input_port_id>"},
    {e_mox_prtl_q3_set_hdcp_mod, "HDCP-MOD ", mox_prtl_q3_set_hdcp_mode, "Set HDCP mode", "<input_port_id>,<mode>"},
    {e_mox_prtl_q3_get_hdcp_stat, "HDCP-STAT? ", mox_prtl_q3_get_hdcp_state, "Get HDCP signal status", "<stage>,<stage_id>"},
    {e_mox_prtl_q3_get_info_io, "INFO-IO? ", mox_prtl_q3_get_info_io, "Get input and output port count", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_info_prst, "INFO-PRST? ", mox_prtl_q3_get_info_prest, "Get maximum preset coun", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_prst_lst, "PRST-LST? ", mox_prtl_q3_get_prst_lst, "Get saved preset list", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_plst, "PLST? ", mox_prtl_q3_get_prst_lst, "this is the abbreviation of the command 'PRST-LST?'", "", em_q3_params_none, em_q3_err_form, e_mox_prtl_q3_get_prst_lst},
    {e_mox_prtl_q3_set_prst_sto, "PRST-STO ", mox_prtl_q3_set_prst_sto, "Store current connections,volumes and modes in preset", "<preset>"},
    {e_mox_prtl_q3_set_psto, "PSTO ", mox_prtl_q3_set_prst_sto, "this is the abbreviation of the command 'PRST-STO'", "", em_q3_params_any, 0, e_mox_prtl_q3_set_prst_sto},
    {e_mox_prtl_q3_set_prst_rcl, "PRST-RCL ", mox_prtl_q3_set_prst_rcl, "Recall saved preset list", "<preset>"},
    {e_mox_prtl_q3_set_prcl, "PRCL ", mox_prtl_q3_set_prst_rcl, "this is the abbreviation of the command 'PRST-RCL'", "", em_q3_params_any, 0, e_mox_prtl_q3_set_prst_rcl},
    {e_mox_prtl_q3_get_prst_vid, "PRST-VID? ", mox_prtl_q3_get_prst_vid, "Get video connections from saved preset", ""},
    {e_mox_prtl_q3_get_pvid, "PVID? ", mox_prtl_q3_get_prst_vid, "this is the abbreviation of PRST-VID?", "", em_q3_params_any, 0, e_mox_prtl_q3_get_prst_vid},
    {e_mox_prtl_q3_get_vid, "VID? ", mox_prtl_q3_get_vid_or_aud, "Get video switch state", "<out> or '*'"},
    {e_mox_prtl_q3_set_vid, "VID ", mox_prtl_q3_set_vid_or_aud_or_av, "Set video switch state", "<in> > <out> or '*'", em_q3_params_needed, em_q3_err_form},
    {e_mox_prtl_q3_get_v, "V? ", mox_prtl_q3_get_vid_or_aud, "this is the abbreviation of the command 'VID?'", "", em_q3_params_any, 0, e_mox_prtl_q3_get_vid},
    {e_mox_prtl_q3_set_v, "V ", mox_prtl_q3_set_vid_or_aud_or_av, "this is the abbreviation of the command 'VID'", "", em_q3_params_needed, em_q3_err_form, e_mox_prtl_q3_set_vid},
    {e_mox_prtl_q3_get_route, "ROUTE? ", mox_prtl_q3_get_route, "Get layer routing", "<layer>,<dest>"},
    {e_mox_prtl_q3_set_route, "ROUTE ", mox_prtl_q3_set_route, "Set layer routing", "<layer>,<dest>,<src>"},
    {e_mox_prtl_q3_get_signal, "SIGNAL? ", mox_prtl_q3_get_signal, "Get input signal lock status", "<input_port_id>"},
    {e_mox_prtl_q3_get_display, "DISPLAY? ", mox_prtl_q3_get_display, "Get output HPD status", "<output_port_id>"},
    {e_mox_prtl_q3_get_module_info, "MODULE-INFO? ", mox_prtl_q3_get_module_info, "Get module information", "<slot_id>"},
    {e_mox_prtl_q3_set_gedid, "GEDID ", mox_prtl_q3_set_gedid, "Read EDID data", "<IO_flag 0-in,1-out,2-default>,<id>", em_q3_params_needed, em_q3_err_unknown},
    {e_mox_prtl_q3_set_cpedid, "CPEDID ", mox_prtl_q3_set_cpedid, "Copy EDID data from the output to the input", "<src_io 0-in,1-out,2-default>,<src_id>,<dst_type>,<dest_bitmap>", em_q3_params_needed, em_q3_err_form},
    {e_mox_prtl_q3_set_ldedid, "LDEDID ", mox_prtl_q3_set_ldedid, "Load EDID data", "<dst_io 0-in,1-out>,<dest_bitmask>,<size>,<safe>", em_q3_params_needed, em_q3_err_range},
    {e_mox_prtl_q3_set_baud, "BAUD ", mox_prtl_q3_set_uart_baud, "Set protocol serial port baud rate", "<baud_param>"},
    {e_mox_prtl_q3_get_baud, "BAUD? ", mox_prtl_q3_get_uart_baud, "Get protocol serial port baud rate", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_set_load, "LOAD ", mox_prtl_q3_set_load, "Load file to device", "<file_name>,<size>", em_q3_params_needed, em_q3_err_range, MOX_Q3_REPLY_OWN, true},
    {e_mox_prtl_q3_set_module_load, "MODULE-LOAD ", mox_prtl_q3_set_update_file, "Load file to device", "<file_name>,<size>", em_q3_params_needed, em_q3_err_range, MOX_Q3_REPLY_OWN, true},
    {e_mox_prtl_q3_set_reset, "RESET ", mox_prtl_q3_set_reset, "Reset device", "", em_q3_params_any, 0, MOX_Q3_REPLY_OWN, false, true},
    {e_mox_prtl_q3_set_factory, "FACTORY ", mox_prtl_q3_set_factory, "Reset to factory default configuration", ""},
    {e_mox_prtl_q3_get_lock_fp, "LOCK-FP? ", mox_prtl_q3_get_lock_fp, "Get front panel lock state", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_set_lock_fp, "LOCK-FP ", mox_prtl_q3_set_lock_fp, "Set front panel lock state", "<lock_mode 0-off,1-on>"},
    {e_mox_prtl_q3_get_aud_lvl, "AUD-LVL? ", mox_prtl_q3_get_subfun, "Get audio level in specific amplifier stage", "<stage>,<channel>"},
    {e_mox_prtl_q3_set_aud_lvl, "AUD-LVL ", mox_prtl_q3_set_subfun, "Set audio level in specific amplifier stage", "<stage>,<channel>,<volume>"},
    {e_mox_prtl_q3_get_volume, "VOLUME? ", mox_prtl_q3_get_subfun, "Get simple audio volume", "<out_channel>"},
    {e_mox_prtl_q3_set_volume, "VOLUME ", mox_prtl_q3_set_subfun, "Set simple audio volume", "<out_channel>,<volume>"},
    {e_mox_prtl_q3_get_balance, "BALANCE? ", mox_prtl_q3_get_subfun, "Get balance level", "<out_channel>"},
    {e_mox_prtl_q3_set_balance, "BALANCE ", mox_prtl_q3_set_subfun, "Set balance level", "<out_channel>,<level>"},
    {e_mox_prtl_q3_get_bass, "BASS? ", mox_prtl_q3_get_subfun, "Get audio bass level", "<channel>"},
    {e_mox_prtl_q3_set_bass, "BASS ", mox_prtl_q3_set_subfun, "Set audio bass level", "<channel>,<bass_lev>"},
    {e_mox_prtl_q3_get_adb, "ADB? ", mox_prtl_q3_get_subfun, "this is the abbreviation of the command 'BASS?'", "<channel>", em_q3_params_any, 0, e_mox_prtl_q3_get_bass},
    {e_mox_prtl_q3_set_adb, "ADB ", mox_prtl_q3_set_subfun, "this is the abbreviation of the command 'BASS'", "<channel>,<bass_lev>", em_q3_params_any, 0, e_mox_prtl_q3_set_bass},
    {e_mox_prtl_q3_get_adl, "ADL? ", mox_prtl_q3_get_subfun, "this is the abbreviation of the command 'AUD-LVL?'", "<stage>,<channel>", em_q3_params_any, 0, e_mox_prtl_q3_get_volume},
    {e_mox_prtl_q3_set_adl, "ADL ", mox_prtl_q3_set_subfun, "this is the abbreviation of the command 'AUD-LVL'", "<stage>,<channel>,<volume>", em_q3_params_any, 0, e_mox_prtl_q3_set_volume},
    {e_mox_prtl_q3_get_treble, "TREBLE? ", mox_prtl_q3_get_subfun, "Get audio treble level", "<channel>,<level>"},
    {e_mox_prtl_q3_set_treble, "TREBLE ", mox_prtl_q3_set_subfun, "Set audio treble level", "<channel>,<level>"},
    {e_mox_prtl_q3_get_adt, "ADT? ", mox_prtl_q3_get_subfun, "this is the abbreviation of the command 'TREBLE?'", "<channel>,<level>", em_q3_params_any, 0, e_mox_prtl_q3_get_treble},
    {e_mox_prtl_q3_set_adt, "ADT ", mox_prtl_q3_set_subfun, "this is the abbreviation of the command 'TREBLE?'", "<channel>,<level>", em_q3_params_any, 0, e_mox_prtl_q3_set_treble},
    {e_mox_prtl_q3_get_mute, "MUTE? ", mox_prtl_q3_get_subfun, "Get audio mute stat", "<channel>"},
    {e_mox_prtl_q3_set_mute, "MUTE ", mox_prtl_q3_set_subfun, "Set audio mute", "<channel>,<mute_mod>"},
    {e_mox_prtl_q3_get_mix, "MIX? ", mox_prtl_q3_get_subfun, "Get audio MIX", "<channel>"},
    {e_mox_prtl_q3_set_mix, "MIX ", mox_prtl_q3_set_subfun, "Set audio MIX", "<channel>,<mix_mode>"},
    {e_mox_prtl_q3_get_h_phase, "H-PHASE? ", mox_prtl_q3_get_subfun, "Get H-phase", "<stage 1-in,2-out>,<channel>"},
    {e_mox_prtl_q3_set_h_phase, "H-PHASE ", mox_prtl_q3_set_subfun, "Set H-phase", "<stage 1-in,2-out>,<channel>,<value>"},
    {e_mox_prtl_q3_get_brightness, "BRIGHTNESS? ", mox_prtl_q3_get_subfun, "Get window brightness", "<win_num>"},
    {e_mox_prtl_q3_set_brightness, "BRIGHTNESS ", mox_prtl_q3_set_subfun, "Set window brightness", "<win_num>,<value>"},
    {e_mox_prtl_q3_get_contrast, "CONTRAST? ", mox_prtl_q3_get_subfun, "Get window contract", "<win_num>"},
    {e_mox_prtl_q3_set_contrast, "CONTRAST ", mox_prtl_q3_set_subfun, "Set window contract", "<win_num>,<value>"},
    {e_mox_prtl_q3_set_detail_timing, "DETAIL-TIMING ", mox_prtl_q3_set_detail_timing, "Set detail timing parameters", "<param>,<channel>,<valu num,--,++>"},
    {e_mox_prtl_q3_get_detail_timing, "DETAIL-TIMING? ", mox_prtl_q3_get_detail_timing, "Get detail timing parameters", "<param>,<channel>"},
    {e_mox_prtl_q3_get_net_gate, "NET-GATE? ", mox_prtl_q3_get_net_gate, "Get gateway IP", ""},
    {e_mox_prtl_q3_set_net_gate, "NET-GATE ", mox_prtl_q3_set_net_gate, "Set gateway IP", "<gateway_ip>"},
    {e_mox_prtl_q3_get_net_mask, "NET-MASK? ", mox_prtl_q3_get_net_mask, "Get subnet mask", ""},
    {e_mox_prtl_q3_set_net_mask, "NET-MASK ", mox_prtl_q3_set_net_mask, "Set subnet mask", "<net_mask>"},
    {e_mox_prtl_q3_get_net_ip, "NET-IP? ", mox_prtl_q3_get_net_ip, "Get IP address", ""},
    {e_mox_prtl_q3_set_net_ip, "NET-IP ", mox_prtl_q3_set_net_ip, "Set IP address", "<ip_address>"},
    {e_mox_prtl_q3_get_net_mac, "NET-MAC? ", mox_prtl_q3_get_net_mac, "Get MAC address", ""},
    {e_mox_prtl_q3_get_net_dhcp, "NET-DHCP? ", mox_prtl_q3_get_net_dhcp, "Get DHCP mode", ""},
    {e_mox_prtl_q3_set_net_dhcp, "NET-DHCP ", mox_prtl_q3_set_net_dhcp, "Set DHCP mode", "<mode 0-off,1-on>"},
    {e_mox_prtl_q3_get_eth_port, "ETH-PORT? ", mox_prtl_q3_get_eth_port, "Get Ethernet port protocol", "<portType TCP,UDP>"},
    {e_mox_prtl_q3_set_eth_port, "ETH-PORT ", mox_prtl_q3_set_eth_port, "Set Ethernet port protocol", "<portType TCP,UDP>,<ETHPort>"},
    {e_mox_prtl_q3_get_net_config, "NET-CONFIG? ", mox_prtl_q3_get_net_cfg, "Get Ethernet IP and MASK and Gateway", "<ID>"},
    {e_mox_prtl_q3_set_net_config, "NET-CONFIG ", mox_prtl_q3_set_net_cfg, "Set Ethernet IP and MASK and Gateway", "<ID>,<IP>,<mask>,<gateway>"},
    {e_mox_prtl_q3_set_idv, "IDV ", mox_prtl_q3_set_idv, "Set visual indication from device", ""},
    {e_mox_prtl_q3_set_module_isp, "MODULE-ISP ", mox_prtl_q3_set_fct_isp, "Into isp mode", "<slot_id>,<buad>,<databit>,<parity>,<stop>,<wait>", em_q3_params_any, 0, MOX_Q3_REPLY_OWN, false, true},
    {e_mox_prtl_q3_get_module_type, "MODULE-TYPE? ", mox_prtl_q3_get_module_type, "Get module type", "<slot_id>"},
    {e_mox_prtl_q3_get_module_ver, "MODULE-VER? ", mox_prtl_q3_get_module_ver, "Get module version", "<slot_id>"},
    {e_mox_prtl_q3_get_getfile, "GET ", mox_prtl_q3_get_getfile, "get configuration file", "", em_q3_params_needed, em_q3_err_no_file},
    {e_mox_prtl_q3_set_p6000, "P6000 ", mox_prtl_q3_set_p6000, "Switch protocol", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_hw_temp, "HW-TEMP? ", mox_prtl_q3_get_hwtemp, "Get temperature of a specific region of the hardware", ""},
    {e_mox_prtl_q3_get_ext_cfgfile, "EXT-CFGFILE? ", mox_prtl_q3_get_cfgfilestates, "Get configuration file status", " ", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_log_tail, "LOG-TAIL? ", mox_prtl_q3_get_ext_log, "Get syslog file <n> line ", "<line>"},
    {e_mox_prtl_q3_get_eq_lvl, "EQ-LVL? ", mox_prtl_q3_get_eq_lvl, "Get equalization level", "<stage>,<channel>,<EqType>"},
    {e_mox_prtl_q3_set_eq_lvl, "EQ-LVL ", mox_prtl_q3_set_eq_lvl, "Set equalization level", "<stage>,<channel>,<EqType>,<level>"},
    {e_mox_prtl_q3_get_module_func, "MODULE-FUNC? ", mox_prtl_q3_get_module_func, "Get or Echo the value of parameter for modular device in-system", "<sid>,<ioflag>,<port_id>"},
    {e_mox_prtl_q3_set_module_func, "MODULE-FUNC ", mox_prtl_q3_set_module_func, "Set the value of parameter for modular device in-system", "<sid>,<ioflag>,<port_id>,<value>"},
    {e_mox_prtl_q3_get_x_mute, "X-MUTE? ", mox_prtl_q3_get_xcmd_operation_signal_id, "Get audio mute", "<signal_id>"},
    {e_mox_prtl_q3_set_x_mute, "X-MUTE ", mox_prtl_q3_set_xcmd_operation_signal_id, "Set audio mute", "<signal_id>,<OFF/ON>"},
    {e_mox_prtl_q3_get_help, "HELP ", mox_prtl_q3_get_help, "", "", em_q3_params_none, em_q3_err_range},
    {e_mox_prtl_q3_get_ext_commit, "EXT-COMMIT? ", mox_prtl_q3_get_ext_commit, "", ""},
    {e_mox_prtl_q3_set_fct_factory, "FCT-FACTORY ", mox_prtl_q3_set_fct_factory, "", ""},
    {e_mox_prtl_q3_set_pmoxa, "PMOXA ", mox_prtl_q3_set_pmoxa, "", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_w_hue, "W-HUE? ", mox_prtl_q3_get_subfun, "", ""},
    {e_mox_prtl_q3_set_w_hue, "W-HUE ", mox_prtl_q3_set_subfun, "", ""},
    {e_mox_prtl_q3_set_module_into, "MODULE-INTO ", mox_prtl_q3_set_module_into, "", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_debug_help_num, "DEBUG-HELP-NUM? ", mox_prtl_q3_get_debug_help_num, "", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_set_ext_dev_dbgmode, "EXT-DEV-DBGMODE ", mox_prtl_q3_set_dev_dbgmode, "", ""},
    {e_mox_prtl_q3_get_ext_eth_port, "EXT-ETH-PORT? ", mox_prtl_q3_get_ext_eth_port, "", ""},
    {e_mox_prtl_q3_set_ext_eth_port, "EXT-ETH-PORT ", mox_prtl_q3_set_ext_eth_port, "", ""},
    {e_mox_prtl_q3_set_ext_reset_swchip, "EXT-RESET-SWCHIP ", mox_prtl_q3_set_reset_swchip, "", ""},
    {e_mox_prtl_q3_set_ext_log, "EXT-LOG ", mox_prtl_q3_set_ext_log, "", ""},
    {e_mox_prtl_q3_get_ext_kernel_info, "EXT-KERNEL-INFO? ", mox_prtl_q3_get_ext_kernel_info, "", "", em_q3_params_none, em_q3_err_range},
    {e_mox_prtl_q3_set_ext_ping, "EXT-PING ", mox_prtl_q3_get_ext_ping, "", ""},
    {e_mox_prtl_q3_set_ext_port_power, "EXT-PORT-POWER ", mox_prtl_q3_set_ext_port_power, "", ""},
    {e_mox_prtl_q3_get_module_uart, "MODULE-UART? ", mox_prtl_q3_get_module_uart, "", ""},
    {e_mox_prtl_q3_get_ext_net_static, "EXT-NET-STATIC? ", mox_prtl_Q3_get_ext_net_static, "", "", em_q3_params_none, em_q3_err_form},
    {e_mox_prtl_q3_get_gedid_cs, "GEDID-CS? ", mox_prtl_q3_get_gedid_cs, "", "", em_q3_params_needed, em_q3_err_unknown},
    {e_mox_prtl_q3_set_ext_telnetd, "EXT-TELNETD ", mox_prtl_q3_ext_telnetd, "", ""},
    {e_mox_prtl_q3_end_of_list, "end_of_list ", mox_prtl_q3_unknown, "", ""},
};
// clang-format on
}  // namespace

// Rows are indexed directly by id, so the table's row order must follow the id numbering. Any id
// outside 0..MOX_Q3_CMD_NUM-1 gives null, and the end_of_list row is returned like any other.
const MOX_STRUCT_Q3_CMD_ARRAY* mox_prtl_q3_cmd_entry(int id)
{
    if (id < 0 || id >= MOX_Q3_CMD_NUM)
        return nullptr;
    return &m_mox_prtl_q3_cmd_tag[id];
}

// Matches by prefix: the first row, in table order, whose name begins with the given text wins.
// Names from the line splitter end in one space, and every table name does too, so a full name
// such as "VID " skips "VID? " and hits "VID ". Text without its space matches early rows instead:
// "NAME" lands on "NAME? ".
int mox_prtl_q3_cmd_lookup(const char* name)
{
    // Null or empty text resolves to the unknown row, not to the first row, which an empty prefix
    // would otherwise match.
    if (name == nullptr)
        return e_mox_prtl_q3_end_of_list;
    size_t len = strlen(name);
    if (len == 0)
        return e_mox_prtl_q3_end_of_list;
    // The last entry stands for "unknown" and is never matched by name.
    for (int id = 0; id < e_mox_prtl_q3_end_of_list; ++id)
        if (strncmp(m_mox_prtl_q3_cmd_tag[id].cmdname, name, len) == 0)
            return id;
    // With no match, the caller gets the last row, whose handler answers "~NN@ ERR 002".
    return e_mox_prtl_q3_end_of_list;
}
