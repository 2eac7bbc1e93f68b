-- Edit distance: 48 pairs of texts of 300 letters (drawn by a linear
-- congruential generator from a, c, g and t), each cut into its letters,
-- and the Levenshtein distance of each pair computed with two rows of a
-- table. Returns the sum of the distances.
local letters = {"a", "c", "g", "t"}
local seed = 11
local function text(n)
  local s = ""
  for i = 1, n do
    seed = (seed * 3877 + 29573) % 139968
    s = s .. letters[(seed - seed % 34992) / 34992 + 1]
  end
  return s
end
local function chars(s)
  local t = {}
  for i = 1, #s do t[i] = string.sub(s, i, i) end
  return t
end
local total = 0
for pair = 1, 48 do
  local a, b = chars(text(300)), chars(text(300))
  local n, m = #a, #b
  local prev, cur = {}, {}
  for j = 0, m do prev[j] = j end
  for i = 1, n do
    cur[0] = i
    local ca = a[i]
    for j = 1, m do
      local cost = 1
      if ca == b[j] then cost = 0 end
      local v = prev[j] + 1
      local w = cur[j - 1] + 1
      if w < v then v = w end
      w = prev[j - 1] + cost
      if w < v then v = w end
      cur[j] = v
    end
    prev, cur = cur, prev
  end
  total = total + prev[m]
end
return total
