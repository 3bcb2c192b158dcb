/*
 * Wraps one SQLite connection for a fixed set of tables whose column names live in a local table,
 * so callers address cells by table index, field number and key rather than SQL. Init opens an
 * existing file only and marks the connection active; every call checks that flag under the one
 * mutex that also covers the connection. Cell calls check the field against per-table rules, build
 * a statement keyed on field 1, bind value and key, and map SQLite results to small status codes.
 * The free-form query and update calls splice the caller's text into SQL as given.
 */
#include "mox_dbase.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sqlite3.h>
#include <string>

#include "mox_log.h"

namespace {

struct TableDef {
    const char* name;
    // Field n is fields[n - 1]; select_cell and update_cell index it that way.
    const char* fields[10];  // field 1 first: the record key
    int nfields;
};

const TableDef kTables[] = {
    {"deviceobj",
     {"sid", "devname", "devsn", "devaddr", "avopt", "cmdopt", "actinnum", "actoutnum", "devmanu",
      "entest"},
     10},
    {"inportstate", {"phyid", "lgcid", "edidsource", "hdcptype", "signal"}, 5},
    {"outportstate",
     {"phyid", "lgcid", "videoinid", "audioinid", "avopt", "hdcptype", "blacktime", "loading"},
     8},
    {"vamacro", {"macid", "vmacro", "amacro"}, 3},
    {"sysconf", {"scid", "name", "param1", "param2", "param3", "param4", "param5"}, 7},
    {"helpcmd", {"hcid", "cmdname", "describe"}, 3},
    {"threadinfo", {"porttype", "portparam1", "portparam2"}, 3},
};
// Number of rows of kTables; table indexes 0 to this minus one are valid.
const int kTableCount = sizeof kTables / sizeof kTables[0];
// Another program (the panel's sqlite3 tool) may hold the file for a moment.
const int kBusyWaitMs = 2000;

sqlite3* m_mox_sql_db = nullptr;
// Set only by a successful open; each query and update call returns 1 while it is false.
bool m_mox_sql_active = false;
std::mutex m_mox_sql_mutex;

bool table_ok(int table)
{
    return table >= 0 && table < kTableCount;
}

// Field rules of the integer cells: deviceobj's two texts are not integers.
int int_field_rule(int table, int field)
{
    // 0 allows the field, 2 rejects its number, 3 rejects the table; for deviceobj only fields 1
    // and 4 to 10 pass.
    switch (table) {
    case em_db_t_deviceobj:
        return (field < 1 || field == 2 || field == 3 || field > 10) ? 2 : 0;
    case em_db_t_inport:
        return (field < 1 || field > 5) ? 2 : 0;
    case em_db_t_outport:
        return (field < 1 || field > 8) ? 2 : 0;
    default:
        return 3;
    }
}

int query_string_rule(int table, int field)
{
    switch (table) {
    case em_db_t_deviceobj:
        // Only fields 2 and 3 of deviceobj are text here; tables without a case give 3.
        return (field == 2 || field == 3) ? 0 : 2;
    case em_db_t_macro:
    case em_db_t_helpcmd:
    case em_db_t_threadinfo:
        return (field < 1 || field > 3) ? 2 : 0;
    case em_db_t_sysconf:
        return (field < 1 || field > 7) ? 2 : 0;
    default:
        return 3;
    }
}

// The same text cells, but the help table is read-only.
int update_string_rule(int table, int field)
{
    return table == em_db_t_helpcmd ? 3 : query_string_rule(table, field);
}

struct Stmt {
    // Finalizes on every return path; finalizing null is a no-op in SQLite.
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

// Caller holds the mutex. "select <field> from <table> where <key>=?".
int select_cell(int table, int field, int key, std::string* text)
{
    const TableDef& t = kTables[table];
    // For the outportstate row, field 3 and key 5 prepare "select videoinid from outportstate
    // where phyid=?;" with 5 bound.
    std::string sql = std::string("select ") + t.fields[field - 1] + " from " + t.name + " where " +
                      t.fields[0] + "=?;";
    Stmt st;
    if (sqlite3_prepare_v2(m_mox_sql_db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) {
        MOX_LOG_ERR("dbtool", "%s: %s\n", sql.c_str(), sqlite3_errmsg(m_mox_sql_db));
        return 4;
    }
    sqlite3_bind_int(st.s, 1, key);
    int r = sqlite3_step(st.s);
    // No matching record and a NULL cell both give 3; a prepare or step error gives 4.
    if (r == SQLITE_DONE)
        return 3;
    if (r != SQLITE_ROW) {
        MOX_LOG_ERR("dbtool", "%s: %s\n", sql.c_str(), sqlite3_errmsg(m_mox_sql_db));
        return 4;
    }
    const unsigned char* v = sqlite3_column_text(st.s, 0);
    if (v == nullptr)
        return 3;
    // Copies by the reported byte count rather than up to the first zero.
    text->assign(reinterpret_cast<const char*>(v),
                 static_cast<size_t>(sqlite3_column_bytes(st.s, 0)));
    return 0;
}

// Caller holds the mutex. bind sets parameter 1 (the value). 3 on an SQL
// error or when no record carries the key (nothing was stored).
template <typename Bind>
int update_cell(int table, int field, int key, Bind bind)
{
    const TableDef& t = kTables[table];
    // The value is parameter 1 and the key parameter 2, so the bind callback fills only parameter
    // 1.
    std::string sql = std::string("update ") + t.name + " set " + t.fields[field - 1] +
                      "=? where " + t.fields[0] + "=?;";
    Stmt st;
    if (sqlite3_prepare_v2(m_mox_sql_db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) {
        MOX_LOG_ERR("dbtool", "%s: %s\n", sql.c_str(), sqlite3_errmsg(m_mox_sql_db));
        return 3;
    }
    bind(st.s);
    sqlite3_bind_int(st.s, 2, key);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        MOX_LOG_ERR("dbtool", "%s: %s\n", sql.c_str(), sqlite3_errmsg(m_mox_sql_db));
        return 3;
    }
    // A key that matches no row still steps to DONE, so only the change count detects it.
    if (sqlite3_changes(m_mox_sql_db) == 0) {
        MOX_LOG_ERR("dbtool", "%s: no record %d\n", sql.c_str(), key);
        return 3;
    }
    return 0;
}

}  // namespace

int mox_db_class_init_file(const char* path)
{
    std::lock_guard<std::mutex> g(m_mox_sql_mutex);
    // A second init closes the earlier connection first; any failure afterwards leaves the module
    // inactive with no connection.
    if (m_mox_sql_db != nullptr) {
        sqlite3_close(m_mox_sql_db);
        m_mox_sql_db = nullptr;
    }
    m_mox_sql_active = false;
    if (path == nullptr)
        return 1;
    // Never create the file: a daemon started before the factory database is
    // in place must not leave an empty one behind.
    int r = sqlite3_open_v2(path, &m_mox_sql_db, SQLITE_OPEN_READWRITE, nullptr);
    if (r != SQLITE_OK) {
        MOX_LOG_ERR("dbtool", "open %s failed: %s\n", path,
                    m_mox_sql_db ? sqlite3_errmsg(m_mox_sql_db) : sqlite3_errstr(r));
        // sqlite3_open_v2 can return a handle even on failure; closing it frees that handle.
        sqlite3_close(m_mox_sql_db);
        m_mox_sql_db = nullptr;
        return 1;
    }
    sqlite3_busy_timeout(m_mox_sql_db, kBusyWaitMs);
    // Each update reaches the medium before it returns: a power cut leaves the
    // last committed state, without flushing every other file of the system.
    sqlite3_exec(m_mox_sql_db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    m_mox_sql_active = true;
    return 0;
}

int mox_db_class_init()
{
    return mox_db_class_init_file(MOX_DB_FILE);
}

void mox_db_class_destroy()
{
    std::lock_guard<std::mutex> g(m_mox_sql_mutex);
    if (m_mox_sql_db != nullptr)
        sqlite3_close(m_mox_sql_db);
    m_mox_sql_db = nullptr;
    m_mox_sql_active = false;
}

int mox_db_is_active()
{
    std::lock_guard<std::mutex> g(m_mox_sql_mutex);
    return m_mox_sql_active ? 1 : 0;
}

int mox_db_query(int table, const char* sel, const char* where, char* out, int outsize)
{
    if (!table_ok(table))
        return 1;
    if (out == nullptr || outsize <= 0)
        return 2;
    // A null sel selects every column and a null where every row; only the first column of the
    // first row is returned.
    std::string sql = std::string("select ") + (sel ? sel : "*") + " from " + kTables[table].name;
    if (where != nullptr)
        sql += std::string(" where ") + where;
    sql += ";";
    std::lock_guard<std::mutex> g(m_mox_sql_mutex);
    if (!m_mox_sql_active)
        return 1;
    Stmt st;
    int r = sqlite3_prepare_v2(m_mox_sql_db, sql.c_str(), -1, &st.s, nullptr);
    if (r != SQLITE_OK) {
        MOX_LOG_ERR("dbtool", "%s: %s\n", sql.c_str(), sqlite3_errmsg(m_mox_sql_db));
        // Prepare and step failures return the raw SQLite code, not a status of this file.
        return r;
    }
    r = sqlite3_step(st.s);
    if (r == SQLITE_DONE || (r == SQLITE_ROW && sqlite3_column_count(st.s) < 1))
        return 3;
    if (r != SQLITE_ROW)
        return r;
    const unsigned char* v = sqlite3_column_text(st.s, 0);
    if (v == nullptr)
        return 3;
    int n = sqlite3_column_bytes(st.s, 0);
    // The text must fit with its terminator: outsize 8 takes at most 7 bytes, else 2 with out
    // unchanged.
    if (n > outsize - 1)
        return 2;
    memcpy(out, v, static_cast<size_t>(n));
    out[n] = '\0';
    return 0;
}

int mox_db_update(int table, const char* set, const char* where)
{
    if (!table_ok(table))
        return 1;
    // A null where is refused rather than updating every row.
    if (set == nullptr || where == nullptr)
        return 2;
    std::string sql =
        std::string("update ") + kTables[table].name + " set " + set + " where " + where + ";";
    std::lock_guard<std::mutex> g(m_mox_sql_mutex);
    if (!m_mox_sql_active)
        return 1;
    if (sqlite3_exec(m_mox_sql_db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        MOX_LOG_ERR("dbtool", "%s: %s\n", sql.c_str(), sqlite3_errmsg(m_mox_sql_db));
        return 3;
    }
    return 0;
}

int mox_db_query_int(int table, int field, int key, int* value)
{
    if (!table_ok(table))
        return 1;
    int rule = int_field_rule(table, field);
    if (rule != 0)
        return rule;
    if (value == nullptr)
        return 2;
    std::lock_guard<std::mutex> g(m_mox_sql_mutex);
    if (!m_mox_sql_active)
        return 1;
    std::string text;
    // The cell comes back as text and is parsed by strtol, which stops at the first non-digit:
    // "12abc" reads 12, non-numeric text reads 0.
    int r = select_cell(table, field, key, &text);
    if (r != 0)
        return r;
    *value = static_cast<int>(strtol(text.c_str(), nullptr, 10));
    return 0;
}

int mox_db_update_int(int table, int field, int value, int key)
{
    if (!table_ok(table))
        return 1;
    int rule = int_field_rule(table, field);
    if (rule != 0)
        return rule;
    std::lock_guard<std::mutex> g(m_mox_sql_mutex);
    if (!m_mox_sql_active)
        return 1;
    // The lambda binds the value as parameter 1; update_cell binds the key.
    return update_cell(table, field, key, [value](sqlite3_stmt* s) { sqlite3_bind_int(s, 1, value); });
}

int mox_db_query_string(int table, int field, int key, char* out, int outsize)
{
    if (!table_ok(table))
        return 1;
    int rule = query_string_rule(table, field);
    if (rule != 0)
        return rule;
    if (out == nullptr || outsize <= 0)
        return 2;
    std::lock_guard<std::mutex> g(m_mox_sql_mutex);
    if (!m_mox_sql_active)
        return 1;
    std::string text;
    int r = select_cell(table, field, key, &text);
    if (r != 0)
        return r;
    // Same fit rule as mox_db_query: the cell's length must be below outsize.
    if (text.size() > static_cast<size_t>(outsize - 1))
        return 2;
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return 0;
}

int mox_db_update_string(int table, int field, const char* text, int key)
{
    if (!table_ok(table))
        return 1;
    int rule = update_string_rule(table, field);
    if (rule != 0)
        return rule;
    // Text longer than MOX_DB_TEXT_MAX is refused with 2 before the lock is taken.
    if (text == nullptr || strlen(text) > MOX_DB_TEXT_MAX)
        return 2;
    std::lock_guard<std::mutex> g(m_mox_sql_mutex);
    if (!m_mox_sql_active)
        return 1;
    return update_cell(table, field, key, [text](sqlite3_stmt* s) {
        // SQLITE_TRANSIENT makes SQLite copy the text, since the caller's buffer is not kept after
        // the call.
        sqlite3_bind_text(s, 1, text, -1, SQLITE_TRANSIENT);
    });
}

int mox_db_query_recored_number(int table, int* n)
{
    if (!table_ok(table))
        return 1;
    if (n == nullptr)
        return 2;
    char buf[32];
    // Counts rows through the generic query with count(*), so its status codes pass through
    // unchanged.
    int r = mox_db_query(table, "count(*)", nullptr, buf, sizeof buf);
    if (r != 0)
        return r;
    *n = static_cast<int>(strtol(buf, nullptr, 10));
    return 0;
}
