-- A CSV parser: a text of 50,000 lines of six fields (a number, a name
-- from a list of eight, a quantity, a price in cents, a code and a flag),
-- drawn by a linear congruential generator and joined, is cut into its
-- lines and each line into its fields (a list of them per line, from 0,
-- as a split gives); the quantities times the prices are summed and the
-- lines of one name counted. Returns the sum plus the count plus the
-- number of fields.
local names = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"}
local seed = 3
local floor = math.floor
local function nextrand(n)
  seed = (seed * 3877 + 29573) % 139968
  return floor(seed * n / 139968)
end
local rows = {}
for i = 1, 50000 do
  rows[i] = i .. "," .. names[nextrand(8) + 1] .. "," .. nextrand(100) .. "," ..
            (100 + nextrand(9900)) .. ",C" .. nextrand(1000) .. "," .. nextrand(2)
end
local text = table.concat(rows, "\n")
local gmatch = string.gmatch
local lines, nl = {}, 0
for line in gmatch(text, "[^\n]+") do
  lines[nl] = line
  nl = nl + 1
end
local sum, echoes, fields = 0, 0, 0
for i = 0, nl - 1 do
  local f, n = {}, 0
  for p in gmatch(lines[i], "[^,]+") do
    f[n] = p
    n = n + 1
  end
  sum = sum + tonumber(f[2]) * tonumber(f[3])
  if f[1] == "echo" then echoes = echoes + 1 end
  fields = fields + n
end
return sum + echoes + fields
