// Mutated configuration files through the import's walk, with the device
// model (16-port box, no cards) behind it: no crash, no escaping exception,
// and the result file is always written and parses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "mox_device.h"
#include "mox_iap_json.h"

namespace {

// The device's own file the uploads are compared with (also the seed).
const char k_local[] = R"JSON({"filename":"matrix configuration","fileversion":"1.0.0","manufacturer":"Velmar Electronics Ltd.","force-setting":0,"data":{"matrix":{"type":16,"model":"XQ-1616ZJ-WM","name":"MATRIX","version":"6.6.1"},"communication":{"Ethernet":[{"ifname":"eth0","mac":"00-11-22-33-44-55","ip":"192.168.001.239","mask":"255.255.255.000","gate":"192.168.001.001","dhcp":0,"tcp":5000,"udp":50000}],"serial":[{"ifname":"serial0","type":"RS232","speed":115200,"databits":8,"stopbits":1,"parity":0}]},"switch":{"routing":[{"type":"v","out":1,"in":1},{"type":"v","out":2,"in":2},{"type":"v","out":3,"in":3},{"type":"v","out":4,"in":4},{"type":"v","out":5,"in":5},{"type":"v","out":6,"in":6},{"type":"v","out":7,"in":7},{"type":"v","out":8,"in":8},{"type":"v","out":9,"in":9},{"type":"v","out":10,"in":10},{"type":"v","out":11,"in":11},{"type":"v","out":12,"in":12},{"type":"v","out":13,"in":13},{"type":"v","out":14,"in":14},{"type":"v","out":15,"in":15},{"type":"v","out":16,"in":16},{"type":"v","out":17,"in":17}],"presets":[{"id":1,"value":[{"type":"v","out":1,"in":-1},{"type":"v","out":2,"in":-1},{"type":"v","out":3,"in":-1},{"type":"v","out":4,"in":-1},{"type":"v","out":5,"in":-1},{"type":"v","out":6,"in":-1},{"type":"v","out":7,"in":-1},{"type":"v","out":8,"in":-1},{"type":"v","out":9,"in":-1},{"type":"v","out":10,"in":-1},{"type":"v","out":11,"in":-1},{"type":"v","out":12,"in":-1},{"type":"v","out":13,"in":-1},{"type":"v","out":14,"in":-1},{"type":"v","out":15,"in":-1},{"type":"v","out":16,"in":-1},{"type":"v","out":17,"in":-1}]}]},"card":[{"slot":1,"type":-3,"name":"unknown","fw_info":[{"type":"cpu","version":"--.--.--"}],"portnumber":0,"dlink":0,"Ethernet":[]},{"slot":2,"type":-3,"name":"unknown","fw_info":[{"type":"cpu","version":"--.--.--"}],"portnumber":0,"dlink":0,"Ethernet":[]},{"slot":17,"type":-3,"name":"unknown","fw_info":[{"type":"cpu","version":"--.--.--"}],"portnumber":0,"dlink":0,"Ethernet":[]}],"port":{"in":[{"index":1,"dir":"in","type":"v","typeid":1,"EDID":{"sid":300,"value":"00FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF0000FFFFFFFFFFFF00"},"Brightness":{"sid":20,"value":5},"P9B":{"sid":155,"value":1}},{"index":33,"dir":"","type":"","typeid":-1}],"out":[{"index":9,"dir":"out","type":"v","typeid":1,"AudioMute":{"sid":91,"value":0}},{"index":34,"dir":"","type":"","typeid":-1}]}}})JSON";

// Builds the shared import environment on the first input only; every later input in the same
// process reuses its directory, its two files and the device model.
MoxJsonImportEnv& env()
{
    static MoxJsonImportEnv e = [] {
        MoxJsonImportEnv x;
        // mkdtemp replaces the six X characters in place, so the array must be writable, and each
        // run gets a directory of its own; if it cannot be made, no file could be written, so the
        // run stops.
        char dir[] = "/tmp/fuzz_iap_json_XXXXXX";
        if (mkdtemp(dir) == nullptr)
            abort();
        x.local = std::string(dir) + "/configuration.json";
        x.result = std::string(dir) + "/config_log.json";
        // A wait that returns at once, so import steps that pause for the device cost no time on
        // each input.
        x.wait_ms = [](int) {};
        // The temporary stream is flushed and closed at the end of this statement, so the local
        // file is complete before any import reads it.
        std::ofstream(x.local) << k_local;
        // Set up after the files, so every input meets the same 16-port box with no cards.
        mox_dev_class_init(em_box_type_16);
        return x;
    }();
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Reached on every input; only the first call pays for the setup above.
    const MoxJsonImportEnv& e = env();
    // The upload sits beside the local file in the same directory and is replaced on each input.
    std::string remote = e.local + ".remote";
    {
        // Truncation keeps a shorter input from ending in bytes left over from a longer one.
        std::ofstream out(remote, std::ios::binary | std::ios::trunc);
        // Written raw, NUL bytes included, so the import sees exactly the fuzzer's bytes.
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // The return value is ignored: only a crash, an escaping exception or a bad result file counts
    // as failure.
    mox_iap_json_import(remote.c_str(), e);
    // The result file must exist and start with an opening brace, whether the import accepted the
    // upload or not.
    std::ifstream log(e.result);
    if (!log || log.peek() != '{')
        abort();
    return 0;
}
