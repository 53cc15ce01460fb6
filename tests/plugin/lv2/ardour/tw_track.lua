-- Loaded by the session scripts beside it (dofile): a new session at `dir` on the audio backend
-- named, with one stereo track (named `name`, "Tidewarden" if not given); returns the session, the
-- track, `add(processor, index, what)`, which puts a processor on the track at that index or fails
-- naming `what`, and `track(name)`, which adds another stereo track and returns it with its own add.
return function(dir, backend, name)
  assert(AudioEngine:set_backend(backend, "", ""), "no " .. backend .. " backend")
  local s = assert(create_session(dir, "tidewarden", 48000), "could not create a session")
  local function track(track_name)
    local t = s:new_audio_track(2, 2, nil, 1, track_name, ARDOUR.PresentationInfo.max_order,
      ARDOUR.TrackMode.Normal, true):front()
    local function add(p, at, what)
      assert(not p:isnil(), what .. ": not found")
      assert(t:add_processor_by_index(p, at, nil, true) == 0, what .. ": not added")
      return p
    end
    return t, add
  end
  local t, add = track(name or "Tidewarden")
  return s, t, add, track
end
