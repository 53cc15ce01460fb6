ardour { ["type"] = "dsp", name = "TW Test Check", category = "Utility", license = "MIT", author = "Tidewarden tests",
  description = "Counts samples of the TW Test Signal that arrive unchanged and changed" }
function dsp_ioconfig () return { { audio_in = 2, audio_out = 2 } } end
function dsp_init (rate)
  self:shmem():allocate(2)
  self:shmem():clear()
end
function dsp_run (ins, outs, n_samples)
  local l, r = ins[1]:array(), ins[2]:array()
  local shm = self:shmem():to_int(0):array()
  local bad = 0
  for i = 1, n_samples do
    local c = math.floor((r[i] + 1) * 8388608 + 0.5)
    local expected = ((c * 2654435761) % 16777216 - 8388608) / 8388608
    if l[i] ~= expected or r[i] ~= c / 8388608 - 1 then bad = bad + 1 end
  end
  shm[1] = shm[1] + n_samples
  shm[2] = shm[2] + bad
  for c = 1, 2 do
    if ins[c] ~= outs[c] then ARDOUR.DSP.copy_vector(outs[c], ins[c], n_samples) end
  end
end
