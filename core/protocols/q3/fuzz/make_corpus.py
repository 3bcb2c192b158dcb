#!/usr/bin/python3
"""Writes the Q3 line fuzzer's seed corpus from the command table: one file per
command (corpus/cmd-NAME, a line with plausible parameters) and one file with
every command, one line each (corpus/all-commands). Run it again when a row is
added to mox_prtl_q3_cmdtab.cpp."""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "mox_prtl_q3_cmdtab.cpp")
CORPUS = os.path.join(HERE, "corpus")

# Parameters that reach past a handler's own parsing; others get "1" per
# placeholder of the table's usage text, or none.
PARAMS = {
    "FCT-MODEL": "VS-1616", "FCT-SN": "1234567890123", "FCT-MAC": "00-11-22-33-44-55",
    "FCT-IO": "16X16", "MODULE-DBG": "1,0x10,0x01", "MODULE-REG": "R,0X100,0X2",
    "NAME": "ROOM-1", "TIME": "MON,01-02-2026,10:20:30", "HDCP-STAT": "1,1",
    "PRST-STO": "1", "PSTO": "1", "PRST-RCL": "1", "PRCL": "1", "PRST-VID": "1,*",
    "PVID": "1,*", "VID": "1>2,3>4", "V": "1>*", "VID?": "*", "V?": "2",
    "ROUTE": "1,1,2", "ROUTE?": "1,*", "SIGNAL?": "*", "DISPLAY?": "*",
    "GEDID": "1,1", "CPEDID": "1,1,0,0x3", "LDEDID": "0,0x1,256,1", "BAUD": "115200",
    "LOAD": "a.bin,10", "MODULE-LOAD": "a.bin,10", "LOCK-FP": "ON",
    "AUD-LVL": "1,1,20", "ADL": "1,1,20", "VOLUME": "1,30", "BALANCE": "1,-3",
    "BASS": "1,5", "ADB": "1,5", "TREBLE": "1,5", "ADT": "1,5", "MUTE": "1,ON",
    "MIX": "1,1", "H-PHASE": "1,1,3", "BRIGHTNESS": "1,50", "CONTRAST": "1,50",
    "DETAIL-TIMING": "1,1,++", "NET-GATE": "192.168.0.1", "NET-MASK": "255.255.0.0",
    "NET-IP": "192.168.1.39", "NET-DHCP": "0", "ETH-PORT?": "TCP", "ETH-PORT": "TCP,5000",
    "NET-CONFIG": "0,192.168.1.39,255.255.0.0,192.168.0.1", "NET-CONFIG?": "0",
    "MODULE-ISP": "1,115200,8,0,1,5", "GET": "configuration.json", "LOG-TAIL?": "5",
    "EQ-LVL?": "1,1,1", "EQ-LVL": "1,1,1,3", "MODULE-FUNC?": "42,0,1",
    "MODULE-FUNC": "42,0,1,1", "X-MUTE?": "O.AN.1.AU.1", "X-MUTE": "O.AN.1.AU.1,ON",
    "W-HUE?": "1", "W-HUE": "1,50", "EXT-DEV-DBGMODE": "1", "EXT-ETH-PORT?": "TCP",
    "EXT-ETH-PORT": "TCP,5000", "EXT-LOG": "1", "EXT-PING": "127.0.0.1",
    "EXT-PORT-POWER": "1,1", "MODULE-UART?": "1", "GEDID-CS?": "1,1", "EXT-TELNETD": "1",
    "HDCP-MOD": "1,1", "HDCP-MOD?": "1", "MODULE-INFO?": "1", "MODULE-TYPE?": "1",
    "MODULE-VER?": "1", "HELP": "", "LOAD-INFO?": "",
}


def rows():
    text = open(TABLE).read()
    for m in re.finditer(r'\{e_mox_prtl_q3_\w+, "([^"]*) ", \w+, "[^"]*", "([^"]*)"', text):
        name, usage = m.group(1), m.group(2)
        if name in ("end_of_list", "#"):
            continue
        yield name, usage


def line(name, usage):
    params = PARAMS.get(name)
    if params is None:
        params = ",".join("1" for _ in re.findall(r"<[^>]*>", usage))
    return "#%s %s" % (name, params) if params else "#%s" % name


def main():
    os.makedirs(CORPUS, exist_ok=True)
    lines = ["#"]
    for name, usage in rows():
        text = line(name, usage)
        lines.append(text)
        safe = re.sub(r"[^A-Za-z0-9-]", "_", name).lower()
        with open(os.path.join(CORPUS, "cmd-" + safe), "w") as f:
            f.write(text + "\r")
    with open(os.path.join(CORPUS, "all-commands"), "w") as f:
        f.write("\r".join(lines) + "\r")
    print("%d commands" % (len(lines) - 1))


if __name__ == "__main__":
    main()
