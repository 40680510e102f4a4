-- POST a password sign-in; IDENTITY and PASSWORD come from the environment.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format('{"identity":"%s","password":"%s"}', os.getenv("IDENTITY"), os.getenv("PASSWORD"))

local statuses = {}
response = function(status)
  statuses[status] = (statuses[status] or 0) + 1
end

done = function()
  for s, n in pairs(statuses) do io.write(string.format("status %d: %d\n", s, n)) end
end
