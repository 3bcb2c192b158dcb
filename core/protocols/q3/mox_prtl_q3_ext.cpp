/*
 * Answers two extension queries: the description file's state as a number, and the commit record
 * sent between READY and OK.
 */
#include "mox_prtl_q3_ext.h"

#include <cstdio>
#include <memory>
#include <syslog.h>

#include "mox_devupdate.h"
#include "mox_prtl_q3.h"

void mox_prtl_q3_get_cfgfilestates(PORT_PARAM* port)
{
    mox_prtl_q3_reply_fmt(port, "%d", mox_dup_get_cfgfile_state());
}

void mox_prtl_q3_get_ext_commit(PORT_PARAM* port)
{
    struct Closer {
        void operator()(FILE* f) const { fclose(f); }
    };
    std::unique_ptr<FILE, Closer> f(fopen(MOX_Q3_COMMIT_INFO_PATH, "re"));
    if (!f) {
        syslog(LOG_ERR, "open %s failed", MOX_Q3_COMMIT_INFO_PATH);
        return mox_prtl_q3_reply_err(port, em_q3_err_no_file);
    }
    mox_prtl_q3_s_back(port, "READY");
    char buf[MOX_Q3_COMMIT_PIECE];
    size_t n;
    // The record goes out unchanged in pieces of at most MOX_Q3_COMMIT_PIECE bytes; the Closer
    // closes the file on every return path.
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0)
        mox_prtl_q3_write(port, buf, static_cast<int>(n));
    mox_prtl_q3_s_back(port, "OK");
}
