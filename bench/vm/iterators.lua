-- Iterators and generators made of closures: a generator of 1..n over an
-- upvalue it counts up, one that maps another generator's values through
-- a function, and one that passes on only the values a predicate accepts;
-- 300 rounds of a generic for over filter(notThird, map(double,
-- range(5000))). Returns the sum of the values the loops saw.
local function range(n)
  local i = 0
  return function()
    i = i + 1
    if i <= n then return i end
  end
end
local function map(f, gen)
  return function()
    local v = gen()
    if v ~= nil then return f(v) end
  end
end
local function filter(p, gen)
  return function()
    local v = gen()
    while v ~= nil and not p(v) do v = gen() end
    return v
  end
end
local function notThird(x) return x % 3 ~= 0 end
local function double(x) return x * 2 end
local total = 0
for round = 1, 300 do
  for v in filter(notThird, map(double, range(5000))) do total = total + v end
end
return total
