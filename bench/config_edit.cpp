// One route change reflected in the description file: the in-place edit and
// its flush, against writing the whole file again (beside, then renamed over
// it) for the same change, on the file of a 64x64 box. Card reads, which a
// real rebuild would add, are left out, so the ratio is a lower bound.
//
//   bench_config_edit [changes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mox_mmapjson.h"

namespace {

// Box size for the whole run. It sets how many output entries the routing loop changes, and it is
// passed to both mox_mmapjson_update_portlist and mox_mmapjson_init.
const int k_box = 64;

// Formats with "%2d", so 1 to 9 become " 1" to " 9" and 10 to 64 stay two digits. Every route this
// program writes therefore takes exactly two characters.
std::string in2(int v)
{
    char b[8];
    snprintf(b, sizeof b, "%2d", v);
    return b;
}

// The file of a fully populated 64x64 box in the writer's layout.
std::string file_text(const std::vector<int>& routes)
{
    std::string s =
        "{\"filename\":\"matrix configuration\",\"fileversion\":\"1.0.0\","
        "\"manufacturer\":\"Velmar Electronics Ltd.\",\"force-setting\":0,\"data\":{"
        "\"matrix\":{\"type\":64,\"model\":\"XQ-6464\",\"name\":\"bench\",\"version\":\"6.6.1\"},"
        "\"communication\":{\"Ethernet\":[{\"ifname\":\"eth0\",\"mac\":\"00-AA-BB-CC-DD-EE\","
        "\"ip\":\"192.168.001.039\",\"mask\":\"255.255.000.000\",\"gate\":\"000.000.000.000\","
        "\"dhcp\":0,\"tcp\":5000,\"udp\":50000}],\"serial\":[{\"ifname\":\"serial0\","
        "\"type\":\"RS232\",\"speed\":115200,\"databits\":8,\"stopbits\":1,\"parity\":0}]},"
        "\"switch\":{\"routing\":[";
    // Outputs are numbered from 1 in the text, so entry o of routes is written as output o + 1.
    for (size_t o = 0; o < routes.size(); o++)
        s += std::string(o ? "," : "") + "{\"type\":\"v\",\"out\":" + std::to_string(o + 1) +
             ",\"in\":" + in2(routes[o]) + "}";
    s += "],\"presets\":[]},\"card\":[";
    for (int slot = 1; slot <= 17; slot++)
        s += std::string(slot > 1 ? "," : "") + "{\"slot\":" + std::to_string(slot) +
             ",\"type\":41,\"name\":\"HDMI2-IN\",\"fw_info\":[{\"type\":\"cpu\",\"version\":"
             "\"1.0.3\"}],\"portnumber\":8,\"dlink\":0,\"Ethernet\":[]}";
    s += "],\"port\":{";
    // The port list is computed for the box before its per-side counts and indices are read in the
    // loop below.
    mox_mmapjson_update_portlist(k_box);
    for (int side = 0; side < 2; side++) {
        // Side 0 opens the "in" array. Side 1 closes it and opens "out", so the two lists come out
        // in that order.
        s += side ? "],\"out\":[" : "\"in\":[";
        for (int k = 1; k <= mox_mmapjson_get_portlist_total_number(side); k++) {
            int idx = mox_mmapjson_get_portlist_index(side, k);
            s += std::string(k > 1 ? "," : "") + "{\"index\":" + std::to_string(idx) +
                 ",\"dir\":\"" + (side ? "out" : "in") + "\",\"type\":\"v\",\"typeid\":" +
                 std::to_string(k) + ",\"EDID\":{\"sid\":300,\"value\":\"" + std::string(512, 'F') +
                 "\"},\"Volume\":{\"sid\":81,\"value\":20},\"AudioMute\":{\"sid\":91,\"value\":0}}";
        }
    }
    // Closes the out array, the port, data and root objects, then appends CR LF and 16 * 512 =
    // 8192 spaces after the JSON.
    return s + "]}}}\r\n" + std::string(16 * 512, ' ');
}

// Writes path + ".new" with one write call and then renames it over path. A short write, a failed
// close or a failed rename all give false; on failure the ".new" file stays behind.
bool write_beside(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for a non-numeric argument, so that case and any value below 1 fall back to
    // 2000 changes.
    int n = argc > 1 ? atoi(argv[1]) : 2000;
    if (n < 1)
        n = 2000;
    // mkdtemp rewrites the six X characters in place, which is why the template is a writable
    // array and not a literal pointer.
    char tmpl[] = "/tmp/config_edit.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/configuration.json";
    // Holds k_box + 1 = 65 entries, and entry o starts as input o + 1. Only the first 64 entries
    // are changed below.
    std::vector<int> routes(k_box + 1);
    for (size_t o = 0; o < routes.size(); o++)
        routes[o] = static_cast<int>(o + 1);
    std::string text = file_text(routes);
    if (!write_beside(path, text) || mox_mmapjson_init(path.c_str(), k_box) != 0) {
        fprintf(stderr, "cannot make %s\n", path.c_str());
        return 1;
    }

    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        // One entry per iteration, cycling over entries 0 to 63. The value (i * 7) % 64 + 1 stays
        // in 1..64; for example, i = 10 sets entry 10 to 71 % 64 + 1 = 8.
        routes[static_cast<size_t>(i % k_box)] = (i * 7) % k_box + 1;
        mox_mmapjson_update_switch_routing(routes.data(), static_cast<int>(routes.size()));
        mox_mmapjson_sync();
    }
    double in_place = seconds_since(t);
    // The mapping is released before the second loop starts renaming new files over the same path.
    mox_mmapjson_destroy();

    t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        routes[static_cast<size_t>(i % k_box)] = (i * 5) % k_box + 1;
        // Each change costs a full text build plus a write and a rename. The result is not checked
        // here.
        write_beside(path, file_text(routes));
    }
    double rebuild = seconds_since(t);

    // The size reported is that of the first file written, before any change.
    printf("file: %zu bytes, %d route changes each way\n", text.size(), n);
    printf("in place + flush: %.1f us per change\n", in_place / n * 1e6);
    printf("whole file again: %.1f us per change\n", rebuild / n * 1e6);
    printf("ratio (rebuild / in place): %.1f\n", rebuild / in_place);
    // The directory name from mkdtemp is wrapped in single quotes for the shell. A failed removal
    // makes the exit status 1.
    std::string cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
