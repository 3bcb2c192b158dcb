-- The system database of the switcher: every table the core daemon reads and
-- updates. The daemon never creates tables or records; the build makes the
-- factory file from this schema and seed.sql.
PRAGMA journal_mode=DELETE;

CREATE TABLE deviceobj (
  sid INTEGER PRIMARY KEY,   -- 0 factory values, 1 current values
  devname TEXT,
  devsn TEXT,
  devaddr INTEGER,
  avopt INTEGER,
  cmdopt INTEGER,
  actinnum INTEGER,
  actoutnum INTEGER,
  devmanu INTEGER,
  entest INTEGER
);

CREATE TABLE inportstate (
  phyid INTEGER PRIMARY KEY,
  lgcid INTEGER,
  edidsource INTEGER,
  hdcptype INTEGER,
  signal INTEGER
);

CREATE TABLE outportstate (
  phyid INTEGER PRIMARY KEY,
  lgcid INTEGER,
  videoinid INTEGER,
  audioinid INTEGER,
  avopt INTEGER,
  hdcptype INTEGER,
  blacktime INTEGER,
  loading INTEGER
);

-- One record per preset; the record count is the number of presets.
CREATE TABLE vamacro (
  macid INTEGER PRIMARY KEY,
  vmacro TEXT,
  amacro TEXT
);

CREATE TABLE sysconf (
  scid INTEGER PRIMARY KEY,
  name TEXT,
  param1 TEXT,
  param2 TEXT,
  param3 TEXT,
  param4 TEXT,
  param5 TEXT
);

CREATE TABLE helpcmd (
  hcid INTEGER PRIMARY KEY,
  cmdname TEXT,
  describe TEXT
);

CREATE TABLE threadinfo (
  porttype INTEGER PRIMARY KEY,
  portparam1 TEXT,
  portparam2 TEXT
);
