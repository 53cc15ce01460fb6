-- Run by ardour7-lua on the JACK server the caller started: a session of TW_INSTANCES stereo tracks
-- (8 if not set) named "Bus 1", "Bus 2", ..., each with the known test signal feeding its own
-- Tidewarden (LV2 by its URI, or VST3 by its name, as TW_PLUGIN_TYPE says), as a musician sets up
-- one monitor mix per performer. TW_ARDOUR_SESSION is where.
local dir = assert(os.getenv("TW_ARDOUR_SESSION"), "TW_ARDOUR_SESSION not set")
local kind = os.getenv("TW_PLUGIN_TYPE") or "LV2"
local count = tonumber(os.getenv("TW_INSTANCES") or "8")
local new_track_session = dofile(debug.getinfo(1, "S").source:sub(2):match("^(.*)/") .. "/tw_track.lua")
local s, _, add, track = new_track_session(dir, "JACK", "Bus 1")
for i = 1, count do
  if i > 1 then _, add = track("Bus " .. i) end
  add(ARDOUR.LuaAPI.new_luaproc(s, "TW Test Signal"), 0, "test signal " .. i)
  local tw
  if kind == "VST3" then
    tw = add(ARDOUR.LuaAPI.new_plugin(s, "Tidewarden", ARDOUR.PluginType.VST3, ""), 1, "Tidewarden " .. i)
  else
    tw = add(ARDOUR.LuaAPI.new_plugin(s, "https://tidewarden.app/plugins/tidewarden", ARDOUR.PluginType.LV2, ""), 1,
      "Tidewarden " .. i)
  end
  print(string.format("PLUGIN %s %d %s", kind, i, tw:to_insert():plugin(0):name()))
end
s:save_state("", false, false, false, false, false)
close_session()
quit()
