-- Small strings: 2000 rounds that each build a string of 1000 bytes by
-- appending one byte at a time (s = s .. "x"). Returns the total length.
local total = 0
for r = 1, 2000 do
  local s = ""
  for i = 1, 1000 do s = s .. "x" end
  total = total + #s
end
return total
