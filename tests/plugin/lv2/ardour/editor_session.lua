-- Run by ardour7-lua on the JACK server the caller started: the session that the editor
-- walkthrough opens in Ardour's window. One stereo track with the known test signal (left a hash of
-- the sample count, right the count itself) feeding Tidewarden, as LV2 (by its URI) or VST3 (by
-- its name). TW_ARDOUR_SESSION is where; TW_PLUGIN_TYPE is LV2 or VST3.
local dir = assert(os.getenv("TW_ARDOUR_SESSION"), "TW_ARDOUR_SESSION not set")
local kind = os.getenv("TW_PLUGIN_TYPE") or "LV2"
local new_track_session = dofile(debug.getinfo(1, "S").source:sub(2):match("^(.*)/") .. "/tw_track.lua")
local s, _, add = new_track_session(dir, "JACK")
add(ARDOUR.LuaAPI.new_luaproc(s, "TW Test Signal"), 0, "test signal")
local tw
if kind == "VST3" then
  tw = add(ARDOUR.LuaAPI.new_plugin(s, "Tidewarden", ARDOUR.PluginType.VST3, ""), 1, "Tidewarden (VST3)")
else
  tw = add(ARDOUR.LuaAPI.new_plugin(s, "https://tidewarden.app/plugins/tidewarden", ARDOUR.PluginType.LV2, ""), 1,
    "Tidewarden (LV2)")
end
print(string.format("PLUGIN %s %s", kind, tw:to_insert():plugin(0):name()))
s:save_state("", false, false, false, false, false)
close_session()
quit()
