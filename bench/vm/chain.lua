-- A chain of closures built once and called through many times: eleven
-- adders composed into one function (each composition a closure over the
-- two before it, so that a call goes down through upvalues that hold
-- closures), and a counter closure over one upvalue; 2,000,000 calls of
-- each. Returns the sum of what they gave.
local function adder(k) return function(x) return x + k end end
local function compose(f, g) return function(x) return g(f(x)) end end
local function counter()
  local n = 0
  return function() n = n + 1 return n end
end
local f = adder(1)
for k = 2, 11 do f = compose(f, adder(k)) end
local count = counter()
local total = 0
for i = 1, 2000000 do
  total = total + f(i) + count()
end
return total
