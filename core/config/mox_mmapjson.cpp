/*
 * Maps the device's JSON configuration file read-write and reads or rewrites single values in it,
 * found by plain text search, not by parsing. A key is a '|'-separated path such as data|port|5|3
 * or data|switch|routing|2|in, which mox_mmapjson_locate resolves in two steps: first the section
 * between fixed start and end texts, then the element and member inside it. Edits overwrite in
 * place, shift the content's tail into the space padding after the closing mark, or rewrite the
 * whole file and map it again. A single mutex guards the mapping, its descriptor, length and path;
 * locate takes no lock and works on any buffer. The port list is a separate table built by
 * update_portlist under the same lock and read by the getters without it.
 */
#include "mox_mmapjson.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "mox_file.h"

namespace {

// A descriptor that closes itself.
struct Fd {
    // -1 means no descriptor is held.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    // Closes the descriptor it holds before taking the new one.
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
    // Hands the descriptor to the caller so the destructor will not close it.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Taken by every public function that touches the mapping; the *_locked helpers expect the caller
// to hold it.
std::mutex m_mox_mmap_mutex;
std::string m_mox_mmap_path;
int m_mox_mmap_fd = -1;
char* m_mox_mmap_text = nullptr;
size_t m_mox_mmap_len = 0;
int m_mox_mmap_boxtype = 0;
// Set to (boxtype + 1) * 2 by init, e.g. boxtype 3 gives 8.
int m_mox_mmap_box_portnumber = 0;

// Inputs [0] and outputs [1]: count at [side][0], indices from [side][1].
int m_mox_mmap_portlist[2][MOX_MMAPJSON_PORTLIST_MAX + 1] = {};

// With nothing mapped it only resets the fields; the caller holds the mutex.
void unmap_locked()
{
    if (m_mox_mmap_text != nullptr)
        munmap(m_mox_mmap_text, m_mox_mmap_len);
    m_mox_mmap_text = nullptr;
    m_mox_mmap_len = 0;
    if (m_mox_mmap_fd >= 0)
        close(m_mox_mmap_fd);
    m_mox_mmap_fd = -1;
}

// Expects nothing mapped, since it overwrites the globals; on any failure the Fd closes the
// descriptor and the globals stay unchanged.
int map_locked(const std::string& path)
{
    Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0)
        return -1;
    struct stat st;
    // mmap cannot map zero bytes, so an empty file fails here; O_NOFOLLOW already made a symbolic
    // link at the path fail in open.
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return -1;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd.fd, 0);
    if (p == MAP_FAILED)
        return -1;
    m_mox_mmap_text = static_cast<char*>(p);
    m_mox_mmap_len = static_cast<size_t>(st.st_size);
    m_mox_mmap_fd = fd.release();
    return 0;
}

// "data|port|5|3" gives {"data","port","5","3"}; the result always has at least one field, so f[0]
// exists even for a key with no '|'.
std::vector<std::string> split(const std::string& key)
{
    std::vector<std::string> f;
    size_t s = 0;
    for (;;) {
        size_t p = key.find('|', s);
        f.push_back(key.substr(s, p == std::string::npos ? std::string::npos : p - s));
        if (p == std::string::npos)
            return f;
        s = p + 1;
    }
}

// Half-open byte range [b, e) in whole-text offsets.
struct Range {
    size_t b = 0;
    size_t e = 0;
};

// First occurrence of needle in [r.b, r.e), or npos.
size_t find_in(std::string_view t, Range r, std::string_view needle)
{
    if (r.e > t.size() || r.b >= r.e)
        return std::string_view::npos;
    // Cutting the view at r.e keeps a match from running past the range; the returned offset is
    // still in whole-text coordinates.
    size_t p = t.substr(0, r.e).find(needle, r.b);
    return p;
}

// The part from the first start text to the first end text after it.
bool part(std::string_view t, Range within, std::string_view start, std::string_view end,
          Range* out)
{
    size_t s = find_in(t, within, start);
    if (s == std::string_view::npos)
        return false;
    size_t e = find_in(t, Range{s + start.size(), within.e}, end);
    if (e == std::string_view::npos)
        return false;
    *out = Range{s, e + end.size()};
    return true;
}

// The value of the member key inside r: after the colon up to the next
// delimiter; a quoted value without its quotes.
bool member(std::string_view t, Range r, const std::string& key, Range* out)
{
    // The pattern has no space after the colon, so only compactly written members match; the first
    // match inside r wins.
    std::string pat = "\"" + key + "\":";
    size_t p = find_in(t, r, pat);
    if (p == std::string_view::npos)
        return false;
    size_t v = p + pat.size();
    if (v < r.e && t[v] == '"') {
        size_t q = find_in(t, Range{v + 1, r.e}, "\"");
        if (q == std::string_view::npos)
            return false;
        *out = Range{v + 1, q};
        return true;
    }
    size_t e = v;
    while (e < r.e && t[e] != ',' && t[e] != ']' && t[e] != '}')
        e++;
    // An unquoted value with no delimiter before r.e is rejected.
    if (e >= r.e)
        return false;
    *out = Range{v, e};
    return true;
}

bool to_int(const std::string& s, int* v)
{
    // Digits only and at most nine of them, so atoi stays within int; a sign or an empty text
    // fails.
    if (s.empty() || s.size() > 9)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    *v = atoi(s.c_str());
    return true;
}

// The element of port index, its braces included.
bool port_element(std::string_view t, int index, Range* el)
{
    Range pr;
    if (index < 0 || index > 130 ||
        !part(t, Range{0, t.size()}, MOX_MMAPJSON_PORT_PART_START, MOX_MMAPJSON_PORT_PART_END, &pr))
        return false;
    // The comma after the number keeps index 1 from matching the element of index 12.
    std::string start = "{\"index\":" + std::to_string(index) + ",";
    size_t s = find_in(t, pr, start);
    if (s == std::string_view::npos)
        return false;
    // The element ends where the next element of either side, or the port
    // part, begins; none of these texts occurs inside an element.
    size_t e = std::string_view::npos;
    for (const char* next : {"},{\"index\":", "}],\"out\":[", "}]}}}"})
        e = std::min(e, find_in(t, Range{s + 1, t.size()}, next));
    if (e == std::string_view::npos)
        return false;
    *el = Range{s, e + 1};
    return true;
}

// For data|port|N|S, a positive S names the sid entry and its "value" member is taken; any other S
// is used as a member name of the element.
int locate_port(std::string_view t, const std::vector<std::string>& f, Range* out)
{
    int index = 0;
    Range el;
    if (f.size() < 4 || !to_int(f[2], &index) || !port_element(t, index, &el))
        return -1;
    int sid = 0;
    if (to_int(f[3], &sid) && sid > 0) {
        std::string pat = "\"sid\":" + std::to_string(sid) + ",";
        size_t p = find_in(t, el, pat);
        if (p == std::string_view::npos)
            return -1;
        // The search runs to the element's end, so the first "value" after the sid entry is taken.
        return member(t, Range{p, el.e}, "value", out) ? 0 : -1;
    }
    return member(t, el, f[3], out) ? 0 : -1;
}

// Routing keys are data|switch|routing|out|member; preset keys data|switch|presets|id select a
// whole preset element.
int locate_switch(std::string_view t, Range sw, const std::vector<std::string>& f, Range* out)
{
    int n = 0;
    if (f.size() < 4 || !to_int(f[3], &n))
        return -1;
    if (f[2] == "routing") {
        Range rr;
        if (f.size() < 5 ||
            !part(t, sw, MOX_MMAPJSON_ROUTING_PART_START, MOX_MMAPJSON_ROUTING_PART_END, &rr))
            return -1;
        std::string start = "{\"type\":\"v\",\"out\":" + std::to_string(n) + ",";
        size_t s = find_in(t, rr, start);
        if (s == std::string_view::npos)
            return -1;
        return member(t, Range{s, rr.e}, f[4], out) ? 0 : -1;
    }
    if (f[2] == "presets") {
        Range pr;
        if (!part(t, sw, MOX_MMAPJSON_PRESETS_PART_START, MOX_MMAPJSON_PRESETS_PART_END, &pr))
            return -1;
        size_t s = find_in(t, pr, "{\"id\":" + std::to_string(n) + ",");
        if (s == std::string_view::npos)
            return -1;
        // A preset ends where the next id starts; when id n + 1 is missing only n of 60 or more is
        // accepted, and the element then runs to just before the presets end text.
        size_t e = find_in(t, Range{s, pr.e}, "{\"id\":" + std::to_string(n + 1) + ",");
        if (e == std::string_view::npos) {
            if (n < 60)
                return -1;
            e = pr.e - strlen(MOX_MMAPJSON_PRESETS_PART_END);
        }
        *out = Range{s, e};
        return 0;
    }
    return -1;
}

// Keys are data|card|slot|member or data|card|slot|cpu|member; the slot's element ends at the next
// "{\"slot\":" or at the card section's end.
int locate_card(std::string_view t, Range cr, const std::vector<std::string>& f, Range* out)
{
    int slot = 0;
    if (f.size() < 4 || !to_int(f[2], &slot))
        return -1;
    size_t s = find_in(t, cr, "{\"slot\":" + std::to_string(slot) + ",");
    if (s == std::string_view::npos)
        return -1;
    size_t e = find_in(t, Range{s + 1, cr.e}, "{\"slot\":");
    Range el{s, e == std::string_view::npos ? cr.e : e};
    const std::string& key = (f[3] == "cpu" && f.size() > 4) ? f[4] : f[3];
    return member(t, el, key, out) ? 0 : -1;
}

}  // namespace

// Returns 0 and the value's range, -2 for bad arguments, -1 when a text is not found or the key is
// too short, and -4 for an unknown top level or section, or data with under three fields.
int mox_mmapjson_locate(const char* text, size_t len, const std::string& key, size_t* begin,
                        size_t* end)
{
    if (text == nullptr || begin == nullptr || end == nullptr || key.empty())
        return -2;
    std::string_view t(text, len);
    Range whole{0, len};
    std::vector<std::string> f = split(key);
    Range v;
    int r = -4;
    if (f[0] == "header") {
        Range hr;
        if (f.size() < 2)
            return -1;
        size_t e = find_in(t, whole, MOX_MMAPJSON_HEADER_PART_END);
        if (e == std::string_view::npos)
            return -1;
        // The header range ends one byte past the first header end text's start.
        hr = Range{0, e + 1};
        r = member(t, hr, f[1], &v) ? 0 : -1;
    } else if (f[0] == "data" && f.size() >= 3) {
        Range pr;
        const std::string& p = f[1];
        if (p == "matrix") {
            if (!part(t, whole, MOX_MMAPJSON_MATRIX_PART_START, MOX_MMAPJSON_MATRIX_PART_END, &pr))
                return -1;
            r = member(t, pr, f[2], &v) ? 0 : -1;
        } else if (p == "communication") {
            if (f.size() < 5)
                return -1;
            Range sub;
            bool eth = f[2] == "Ethernet";
            if (!eth && f[2] != "serial")
                return -1;
            if (!(eth ? part(t, whole, MOX_MMAPJSON_ETH_PART_START, MOX_MMAPJSON_ETH_PART_END, &sub)
                      : part(t, whole, MOX_MMAPJSON_SERIAL_PART_START, MOX_MMAPJSON_SERIAL_PART_END,
                             &sub)))
                return -1;
            int n = 0;
            if (!to_int(f[3], &n))
                return -1;
            // For data|communication|Ethernet|0|ip the element starts at {"ifname":"eth0"; serial
            // keys look for serial plus the number.
            size_t s = find_in(t, sub,
                               std::string("{\"ifname\":\"") + (eth ? "eth" : "serial") + f[3] + "\"");
            if (s == std::string_view::npos)
                return -1;
            r = member(t, Range{s, sub.e}, f[4], &v) ? 0 : -1;
        } else if (p == "switch") {
            if (!part(t, whole, MOX_MMAPJSON_SWITCH_PART_START, MOX_MMAPJSON_SWITCH_PART_END, &pr))
                return -1;
            r = locate_switch(t, pr, f, &v);
        } else if (p == "card") {
            if (!part(t, whole, MOX_MMAPJSON_CARD_PART_START, MOX_MMAPJSON_CARD_PART_END, &pr))
                return -1;
            r = locate_card(t, pr, f, &v);
        } else if (p == "port") {
            r = locate_port(t, f, &v);
        }
    }
    if (r != 0)
        return r;
    *begin = v.b;
    *end = v.e;
    return 0;
}

// Any earlier mapping is dropped first, even when path is null; the path is kept even if mapping
// then fails.
int mox_mmapjson_init(const char* path, int boxtype)
{
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    unmap_locked();
    if (path == nullptr)
        return -1;
    m_mox_mmap_path = path;
    m_mox_mmap_boxtype = boxtype;
    m_mox_mmap_box_portnumber = (boxtype + 1) * 2;
    return map_locked(m_mox_mmap_path);
}

void mox_mmapjson_destroy()
{
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    unmap_locked();
}

int mox_mmapjson_is_mapped()
{
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    return m_mox_mmap_text != nullptr ? 1 : 0;
}

int mox_mmapjson_sync()
{
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    if (m_mox_mmap_text == nullptr)
        return -3;
    msync(m_mox_mmap_text, m_mox_mmap_len, MS_ASYNC);
    // A null time list stamps the file's access and modification times with the current time.
    futimens(m_mox_mmap_fd, nullptr);
    return 0;
}

int mox_mmapjson_get_string(const char* key, char* buf, int size)
{
    if (key == nullptr || buf == nullptr || size <= 0)
        return -2;
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    if (m_mox_mmap_text == nullptr)
        return -3;
    size_t b = 0, e = 0;
    int r = mox_mmapjson_locate(m_mox_mmap_text, m_mox_mmap_len, key, &b, &e);
    if (r != 0)
        return r;
    // Longer values are cut to size - 1 bytes and the copy is always NUL-terminated; a value of 8
    // bytes with size 5 gives 4 bytes and returns 4.
    size_t n = std::min(e - b, static_cast<size_t>(size - 1));
    memcpy(buf, m_mox_mmap_text + b, n);
    buf[n] = 0;
    return static_cast<int>(n);
}

namespace {

// End of the content: just after the CR LF that closes the object. A mark
// before `from` (the end of the value being edited) closes nothing in a
// damaged file: then there is no padding to tell, and the whole mapping counts.
size_t content_end_locked(size_t from)
{
    std::string_view t(m_mox_mmap_text, m_mox_mmap_len);
    size_t p = t.rfind("}}}\r\n");
    // For a 10000-byte mapping with the mark at 7000 the content ends at 7005, leaving 2995 bytes
    // of padding.
    return p == std::string_view::npos || p + 5 < from ? m_mox_mmap_len : p + 5;
}

// The file with [b, e) replaced by text, written beside with padding as
// large as before the edit and renamed over the old one; then mapped anew.
// A reader sees either the old or the new complete file.
int rebuild_locked(size_t b, size_t e, const std::string& text)
{
    size_t cend = content_end_locked(e);
    std::string out(m_mox_mmap_text, b);
    out += text;
    out.append(m_mox_mmap_text + e, cend - e);
    size_t pad = m_mox_mmap_len - cend;
    // The new padding keeps the old amount but is never below 16 * 320 spaces.
    out.append(pad < 16 * 320 ? 16 * 320 : pad, ' ');
    msync(m_mox_mmap_text, m_mox_mmap_len, MS_SYNC);
    // On failure the old mapping stays in place and -5 is returned.
    if (mox_file_replace(m_mox_mmap_path.c_str(), out.data(), out.size(), 0644) != em_file_ok)
        return -5;
    unmap_locked();
    syslog(LOG_NOTICE, "configuration file rebuilt: padding used up");
    // If mapping the new file fails, nothing stays mapped and later calls get -3.
    return map_locked(m_mox_mmap_path) == 0 ? 0 : -5;
}

// Declared ahead because set_locked uses it.
int replace_locked(size_t b, size_t e, const std::string& text, int force);

int set_locked(const std::string& key, const std::string& text, int force)
{
    if (m_mox_mmap_text == nullptr)
        return -3;
    size_t b = 0, e = 0;
    int r = mox_mmapjson_locate(m_mox_mmap_text, m_mox_mmap_len, key, &b, &e);
    if (r != 0)
        return r;
    return replace_locked(b, e, text, force);
}

// Puts text in place of [b, e): over the old bytes when it fits, else by
// moving the tail into the padding, else by rebuilding the file.
int replace_locked(size_t b, size_t e, const std::string& text, int force)
{
    // Returns the new length on success. Without force a value of equal or smaller length is
    // written over the old one and the leftover bytes become spaces, so no other byte moves.
    int r = 0;
    size_t oldlen = e - b;
    size_t newlen = text.size();
    if (newlen <= oldlen && force == 0) {
        memcpy(m_mox_mmap_text + b, text.data(), newlen);
        memset(m_mox_mmap_text + b + newlen, ' ', oldlen - newlen);
        return static_cast<int>(newlen);
    }
    size_t cend = content_end_locked(e);
    // Growth beyond the padding rewrites the file; with no closing mark cend is the whole mapping,
    // so any growth does.
    if (newlen > oldlen && cend + (newlen - oldlen) > m_mox_mmap_len) {
        r = rebuild_locked(b, e, text);
        return r == 0 ? static_cast<int>(newlen) : r;
    }
    // Example: old 2 bytes, new 5, content end 7005: the tail shifts 3 bytes right and the content
    // now ends at 7008.
    memmove(m_mox_mmap_text + b + newlen, m_mox_mmap_text + e, cend - e);
    memcpy(m_mox_mmap_text + b, text.data(), newlen);
    if (newlen < oldlen)
        memset(m_mox_mmap_text + cend - (oldlen - newlen), ' ', oldlen - newlen);
    return static_cast<int>(newlen);
}

}  // namespace

int mox_mmapjson_set_string(const char* key, const char* text, int force)
{
    if (key == nullptr || text == nullptr)
        return -2;
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    int r = set_locked(key, text, force);
    // A missing mapping (-3) is returned without a log entry.
    if (r < 0 && r != -3)
        syslog(LOG_WARNING, "configuration file: key %s not written (%d)", key, r);
    return r;
}

// Replaces the whole element, braces included, and forces the tail to close up or open so no
// spaces are left inside; indices outside 0 to 130 give -1.
int mox_mmapjson_set_port_element(int index, const char* text)
{
    if (text == nullptr || text[0] != '{')
        return -2;
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    if (m_mox_mmap_text == nullptr)
        return -3;
    Range el;
    if (!port_element(std::string_view(m_mox_mmap_text, m_mox_mmap_len), index, &el))
        return -1;
    return replace_locked(el.b, el.e, text, 1);
}

int mox_mmapjson_set_presets(const char* text)
{
    if (text == nullptr)
        return -2;
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    if (m_mox_mmap_text == nullptr)
        return -3;
    Range pr;
    if (!part(std::string_view(m_mox_mmap_text, m_mox_mmap_len), Range{0, m_mox_mmap_len},
              MOX_MMAPJSON_PRESETS_PART_START, MOX_MMAPJSON_PRESETS_PART_END, &pr))
        return -1;
    // The list ends with its closing bracket right before the end text.
    size_t b = pr.b + strlen(MOX_MMAPJSON_PRESETS_PART_START);
    size_t e = pr.e - strlen(MOX_MMAPJSON_PRESETS_PART_END);
    if (e <= b || m_mox_mmap_text[e - 1] != ']')
        return -1;
    // Replaces everything from after the start text up to, not including, the ']' before the end
    // text.
    return replace_locked(b, e - 1, text, 1);
}

int mox_mmapjson_update_switch_routing(const int* ins, int n)
{
    if (ins == nullptr || n < 0)
        return -2;
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    if (m_mox_mmap_text == nullptr)
        return -3;
    int changed = 0;
    char val[16];
    // ins[o - 1] is the input for output o; outputs without a routing entry are skipped.
    for (int o = 1; o <= n; o++) {
        std::string key = "data|switch|routing|" + std::to_string(o) + "|in";
        size_t b = 0, e = 0;
        if (mox_mmapjson_locate(m_mox_mmap_text, m_mox_mmap_len, key, &b, &e) != 0)
            continue;
        // "%2d" writes 3 as " 3", the same width as two-digit inputs; a value already equal as
        // text is not rewritten, and the count of outputs written is returned.
        snprintf(val, sizeof val, "%2d", ins[o - 1]);
        if (std::string_view(m_mox_mmap_text + b, e - b) == val)
            continue;
        if (set_locked(key, val, 0) >= 0)
            changed++;
    }
    return changed;
}

void mox_mmapjson_update_portlist(int n)
{
    std::lock_guard<std::mutex> g(m_mox_mmap_mutex);
    memset(m_mox_mmap_portlist, 0, sizeof m_mox_mmap_portlist);
    // Ports alternate between sides in blocks of n / 2 (2 to the power k); other values of n leave
    // both lists empty.
    int k = n == 16 ? 3 : n == 32 ? 4 : n == 64 ? 5 : -1;
    if (k < 0)
        return;
    // For n = 16: 1-8 and 17-24 are inputs, 9-16 and 25-32 outputs; 33 is then added to the inputs
    // and 34 to the outputs.
    for (int i = 1; i <= 2 * n; i++) {
        int side = ((i - 1) >> k) & 1;
        m_mox_mmap_portlist[side][++m_mox_mmap_portlist[side][0]] = i;
    }
    m_mox_mmap_portlist[0][++m_mox_mmap_portlist[0][0]] = 2 * n + 1;
    m_mox_mmap_portlist[1][++m_mox_mmap_portlist[1][0]] = 2 * n + 2;
}

int mox_mmapjson_get_portlist_total_number(int side)
{
    if (side != 0 && side != 1)
        return -1;
    // The getters read the table without taking the mutex.
    return m_mox_mmap_portlist[side][0];
}

int mox_mmapjson_get_portlist_index(int side, int position)
{
    if (side != 0 && side != 1)
        return -1;
    // Positions count from 1; -2 when outside the side's count.
    if (position < 1 || position > m_mox_mmap_portlist[side][0])
        return -2;
    return m_mox_mmap_portlist[side][position];
}

// Returns the index after the given one on its side, 0 for the last one, -1 when it is listed on
// no side; for n = 16, 24 gives 33 and 33 gives 0.
int mox_mmapjson_get_portlist_next_index(int index)
{
    for (int side = 0; side < 2; side++)
        for (int p = 1; p <= m_mox_mmap_portlist[side][0]; p++)
            if (m_mox_mmap_portlist[side][p] == index)
                return p < m_mox_mmap_portlist[side][0] ? m_mox_mmap_portlist[side][p + 1] : 0;
    return -1;
}
