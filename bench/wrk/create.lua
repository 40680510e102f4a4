-- POST PATH with valid JSON bodies taken in turn from BODIES_FILE (one a line).
--   wrk ... -s create.lua URL -- BODIES_FILE PATH
local bodies, path, n = {}, "", 0
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  for line in io.lines(args[1]) do
    if line ~= "" then bodies[#bodies + 1] = line end
  end
  path = args[2]
end

function request()
  n = n % #bodies + 1
  return wrk.format("POST", path, headers, bodies[n])
end
