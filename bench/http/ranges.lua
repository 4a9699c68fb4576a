-- 1 MiB ranges at random places of /session.wav; WAV_SIZE is the file's size.
local total = tonumber(os.getenv("WAV_SIZE"))
local span = 1048576
math.randomseed(7)

request = function()
  local first = math.random(0, total - span - 1)
  return wrk.format("GET", "/session.wav", {["Range"] = "bytes=" .. first .. "-" .. (first + span - 1)})
end
