-- Run by ardour7-lua (Ardour without its window, dummy audio backend): a stereo track with our
-- test signal, Tidewarden (LV2) and the checker, in that order, rolling for a while; every sample
-- must reach the checker unchanged. Then ACE Amplifier at -6 dB goes in after Tidewarden and the
-- checker must see changed samples, so a silent or blind checker cannot pass.
-- Prints "RESULT <what> <samples checked> <samples changed>" lines for the calling script.
local dir = assert(os.getenv("TW_ARDOUR_SESSION"), "TW_ARDOUR_SESSION not set")
local new_track_session = dofile(debug.getinfo(1, "S").source:sub(2):match("^(.*)/") .. "/tw_track.lua")
local s, _, add = new_track_session(dir, "None (Dummy)")
add(ARDOUR.LuaAPI.new_luaproc(s, "TW Test Signal"), 0, "test signal")
local tw = add(ARDOUR.LuaAPI.new_plugin(s, "https://tidewarden.app/plugins/tidewarden", ARDOUR.PluginType.LV2, ""),
  1, "Tidewarden")
local check = add(ARDOUR.LuaAPI.new_luaproc(s, "TW Test Check"), 2, "checker")
local insert = tw:to_insert()
print(string.format("PLUGIN %s %d %d %s", insert:plugin(0):name(), insert:input_streams():n_audio(),
  insert:output_streams():n_audio(), tostring(tw:active())))

local function counts()
  local a = check:to_insert():plugin(0):to_luaproc():shmem():to_int(0):array()
  return a[1], a[2]
end
local function run(what)
  local n0, bad0 = counts()
  ARDOUR.LuaAPI.usleep(1000000)
  local n, bad = counts()
  print(string.format("RESULT %s %d %d", what, n - n0, bad - bad0))
end

s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
run("tidewarden")
local amp = add(ARDOUR.LuaAPI.new_luaproc(s, "ACE Amplifier"), 2, "ACE Amplifier")
ARDOUR.LuaAPI.set_processor_param(amp, 0, -6)
ARDOUR.LuaAPI.usleep(100000)
run("amplifier")
s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
s:save_state("", false, false, false, false, false)
close_session()
quit()
