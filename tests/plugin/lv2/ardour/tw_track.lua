-- Loaded by the session scripts beside it (dofile): a new session at `dir` on the audio backend
-- named, with one stereo track; returns the session, the track and `add(processor, index, what)`,
-- which puts a processor on the track at that index or fails naming `what`.
return function(dir, backend)
  assert(AudioEngine:set_backend(backend, "", ""), "no " .. backend .. " backend")
  local s = assert(create_session(dir, "tidewarden", 48000), "could not create a session")
  local t = s:new_audio_track(2, 2, nil, 1, "Tidewarden", ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, true):front()
  local function add(p, at, what)
    assert(not p:isnil(), what .. ": not found")
    assert(t:add_processor_by_index(p, at, nil, true) == 0, what .. ": not added")
    return p
  end
  return s, t, add
end
