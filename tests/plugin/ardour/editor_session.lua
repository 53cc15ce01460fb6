-- Run by ardour7-lua on the JACK server the caller started: the session that the editor
-- walkthrough opens in Ardour's window. One stereo track with the known test signal (left a hash of
-- the sample count, right the count itself) feeding Tidewarden, as LV2 (by its URI) or VST3 (by
-- its name). TW_ARDOUR_SESSION is where; TW_PLUGIN_TYPE is LV2 or VST3.
local dir = assert(os.getenv("TW_ARDOUR_SESSION"), "TW_ARDOUR_SESSION not set")
local kind = os.getenv("TW_PLUGIN_TYPE") or "LV2"
assert(AudioEngine:set_backend("JACK", "", ""), "no JACK backend")
local s = assert(create_session(dir, "tidewarden", 48000), "could not create a session")
local t = s:new_audio_track(2, 2, nil, 1, "Tidewarden", ARDOUR.PresentationInfo.max_order,
  ARDOUR.TrackMode.Normal, true):front()

local function add(p, at, what)
  assert(not p:isnil(), what .. ": not found")
  assert(t:add_processor_by_index(p, at, nil, true) == 0, what .. ": not added")
  return p
end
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
