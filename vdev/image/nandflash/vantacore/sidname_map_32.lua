-- Names of the port parameters in configuration.json (32-port chassis).
--
-- jsonfile_get_sidname(sid, board_type, side) returns the member name of a
-- card sub-function (side 0 input, 1 output), or nil to keep the name built
-- into the firmware. Edit the tables to rename; the core reads this file
-- when it builds the description file.

-- Same name on both sides.
local common = {
  [20] = "Brightness",
  [21] = "Contrast",
  [22] = "Hue",
  [23] = "Saturation",
  [24] = "Sharpness",
  [81] = "Volume",
  [84] = "AudioBalance",
  [87] = "AudioBass",
  [88] = "AudioTreble",
  [91] = "AudioMute",
  [94] = "AudioMixMode",
}

-- Names that differ by side.
local by_side = {
  [0] = { [110] = "InHDCPVersion" },
  [1] = { [8] = "OutHDCPVersion" },
}

function jsonfile_get_sidname(sid, board_type, side)
  local own = by_side[side]
  if own and own[sid] then
    return own[sid]
  end
  return common[sid]
end
