-- Classes three deep: an instance's methods are found through its class,
-- the class's parent and the parent's parent, each a metatable whose
-- __index is the class itself. 3,000,000 calls of run (found in the
-- instance's class), each calling twice (one class up), which calls step
-- (two classes up) twice; step reads the instance's own field k. Returns
-- the sum of the results.
local Base = {}
Base.__index = Base
function Base.step(self, x) return x + self.k end
local Mid = setmetatable({}, Base)
Mid.__index = Mid
function Mid.twice(self, x) return self:step(self:step(x)) end
local Leaf = setmetatable({}, Mid)
Leaf.__index = Leaf
function Leaf.run(self, x) return self:twice(x) - self.k end
local objects = {}
for i = 1, 16 do objects[i] = setmetatable({k = i}, Leaf) end
local total = 0
for i = 1, 3000000 do total = total + objects[i % 16 + 1]:run(i) end
return total
