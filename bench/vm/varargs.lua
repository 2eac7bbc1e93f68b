-- Calls with variable arguments: 3,000,000 calls of a function that takes
-- its arguments as `...` and adds the three it was given.
local function add3(...)
  local a, b, c = ...
  return a + b + c
end
local total = 0
for i = 1, 3000000 do total = total + add3(i, 1, 2) end
return total
