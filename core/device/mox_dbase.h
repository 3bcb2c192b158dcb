// The system database "/nandflash/vantacore/db/mox_system.db": single-cell
// reads and updates addressed by table number, field number and record key.
// The only code that talks to SQLite.
//
// The file with its tables and records ships with the firmware (the factory
// database built from core/device/db); this module never creates it, a table
// or a record. Values always travel as bound statement parameters; table and
// field names come from this module's own tables.
//
// Every update is durable when it returns (the connection runs with
// synchronous=FULL, so the journal and the file are flushed to the medium).
//
// Results: 0 success; 1 database not open or table number out of range;
// 2 bad field number, null pointer, or text too long (for the buffer or the
// column); 3 table/field combination not supported, SQL error on update, or
// no row found; 4 query failed (typed getters).
//
// Concurrency: every statement runs under one plain mutex; no operation calls
// another while holding it.
#pragma once

#define MOX_DB_FILE "/nandflash/vantacore/db/mox_system.db"
// Longest text a cell may take.
#define MOX_DB_TEXT_MAX 230

typedef enum MOX_ENUM_DB_TABLE {
    em_db_t_deviceobj = 0,
    em_db_t_inport = 1,
    em_db_t_outport = 2,
    em_db_t_macro = 3,
    em_db_t_sysconf = 4,
    em_db_t_helpcmd = 5,
    em_db_t_threadinfo = 6,
} DB_TABLE_FLAG;

int mox_db_class_init();
// Same on another file (tools and tests).
int mox_db_class_init_file(const char* path);
void mox_db_class_destroy();
// 1 while the database is open.
int mox_db_is_active();

// Program-written SQL fragments only (sel: a column list or expression,
// where: a condition); never outside input. The first cell of the first row
// goes into out (outsize bytes, terminated). No row or column 3, a cell that
// does not fit 2, an SQLite error its code.
int mox_db_query(int table, const char* sel, const char* where, char* out, int outsize);
// Program-written SQL fragments only; both required (2). SQL error 3.
int mox_db_update(int table, const char* set, const char* where);

int mox_db_query_int(int table, int field, int key, int* value);
int mox_db_update_int(int table, int field, int value, int key);
// out holds outsize bytes; a cell longer than outsize - 1 gives 2 and leaves
// out untouched.
int mox_db_query_string(int table, int field, int key, char* out, int outsize);
int mox_db_update_string(int table, int field, const char* text, int key);
int mox_db_query_recored_number(int table, int* n);
