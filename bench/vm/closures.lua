-- Closures and upvalues: a chain of eight callbacks, each a closure over
-- its step, the next callback and a count of its calls, called 1,500,000
-- times; 600,000 rounds that each make a callback over two locals of the
-- round (one of which it updates) and hand it to a function that calls it
-- ten times; and 150,000 countdowns from 20 in continuation-passing style,
-- each step a tail call with a new continuation over the one before, the
-- last one calling the chain of 20 continuations. Returns the sum of
-- everything the callbacks returned.
local function link(step, nextf)
  local calls = 0
  return function(x)
    calls = calls + 1
    return nextf(x + step) + calls
  end
end
local function identity(x) return x end
local chain = identity
for step = 1, 8 do chain = link(step, chain) end
local total = 0
for i = 1, 1500000 do total = total + chain(i) end
local function each(n, f)
  for i = 1, n do f(i) end
end
for round = 1, 600000 do
  local sum = 0
  each(10, function(i) sum = sum + i * round end)
  total = total + sum
end
local function countdown(n, k)
  if n == 0 then return k(0) end
  return countdown(n - 1, function(v) return k(v + n) end)
end
for r = 1, 150000 do total = total + countdown(20, identity) end
return total
