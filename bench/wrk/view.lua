-- GET PREFIX<id> with ids drawn at random from IDS_FILE (one a line); each
-- wrk thread has its own fixed seed, so runs draw the same sequences.
--   wrk ... -s view.lua URL -- IDS_FILE PREFIX
local ids, prefix = {}, ""
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end

function init(args)
  for line in io.lines(args[1]) do
    if line ~= "" then ids[#ids + 1] = line end
  end
  prefix = args[2]
  math.randomseed(seed)
end

function request()
  return wrk.format("GET", prefix .. ids[math.random(#ids)])
end
