-- Panel sub-function changes and the Q3 texts that announce them.
--
-- Each row: the card sub-function id a panel edit changes, the Q3 command
-- that reads or sets the same value, and the form of its parameters
-- (side 0 input, 1 output; port is the 1-based port).

version = 1

moxa2q3 = {
  { sid = 81,  cmd = "VOLUME",     form = "%d,%d",  side = 1 },
  { sid = 84,  cmd = "BALANCE",    form = "%d,%d",  side = 1 },
  { sid = 87,  cmd = "BASS",       form = "%d,%d",  side = 1 },
  { sid = 88,  cmd = "TREBLE",     form = "%d,%d",  side = 1 },
  { sid = 91,  cmd = "MUTE",       form = "%d,%d",  side = 1 },
  { sid = 94,  cmd = "MIX",        form = "%d,%d",  side = 1 },
  { sid = 20,  cmd = "BRIGHTNESS", form = "%d,%d,%d", side = nil },
  { sid = 21,  cmd = "CONTRAST",   form = "%d,%d,%d", side = nil },
  { sid = 22,  cmd = "W-HUE",      form = "%d,%d,%d", side = nil },
  { sid = 30,  cmd = "H-PHASE",    form = "%d,%d,%d", side = nil },
  { sid = 110, cmd = "HDCP-MOD",   form = "%d,%d",  side = 0 },
}

-- The Q3 line for a change of sid on a port, or nil when none relates.
function moxa2q3_text(sid, side, port, value)
  for _, row in ipairs(moxa2q3) do
    if row.sid == sid and (row.side == nil or row.side == side) then
      if row.side == nil then
        return string.format("#%s " .. row.form, row.cmd, side, port, value)
      end
      return string.format("#%s " .. row.form, row.cmd, port, value)
    end
  end
  return nil
end

rows = #moxa2q3
