ardour { ["type"] = "dsp", name = "TW Test Signal", category = "Utility", license = "MIT", author = "Tidewarden tests",
  description = "A known stereo signal: left a hash of the sample count, right the count itself" }
function dsp_ioconfig () return { { audio_in = 2, audio_out = 2 } } end
local k = 0
function dsp_run (ins, outs, n_samples)
  local l, r = outs[1]:array(), outs[2]:array()
  for i = 1, n_samples do
    local c = k % 16777216
    l[i] = ((c * 2654435761) % 16777216 - 8388608) / 8388608
    r[i] = c / 8388608 - 1
    k = k + 1
  end
end
