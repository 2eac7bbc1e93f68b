-- Closures made each round and called through: ten adders composed into
-- one function (each composition a closure over the two before it), and
-- a counter pair sharing one upvalue; 200,000 rounds. Returns the sum of
-- what the composed functions and the counters gave.
local function adder(k) return function(x) return x + k end end
local function compose(f, g) return function(x) return g(f(x)) end end
local function counter()
  local n = 0
  return function() n = n + 1 return n end, function() return n end
end
local total = 0
for r = 1, 200000 do
  local f = adder(1)
  for k = 2, 10 do f = compose(f, adder(k)) end
  local inc, get = counter()
  inc()
  inc()
  total = total + f(r) + get()
end
return total
