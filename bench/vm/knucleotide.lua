-- Counting substrings in a table keyed by strings, in the style of the
-- k-nucleotide benchmark: a text of 300,000 letters a, c, g and t drawn by
-- a linear congruential generator; for each length k of 1, 2, 3, 4, 6, 12
-- and 18 every substring of k letters is counted in a fresh table keyed by
-- the substring, a key read as 0 while it is absent; then the table's keys
-- are counted by a traversal and the counts of one chosen substring of
-- each length are read. Returns the sum of the key counts and the chosen
-- counts.
local N = 300000
local letters = {"a", "c", "g", "t"}
local parts = {}
local seed = 42
for i = 1, N do
  seed = (seed * 3877 + 29573) % 139968
  parts[i] = letters[(seed - seed % 34992) / 34992 + 1]
end
local text = table.concat(parts)
local sub = string.sub
local total = 0
local chosen = {"g", "gt", "ggt", "ggta", "ggtatt", "ggtattttaatt", "ggtattttaatttatagt"}
local lengths = {1, 2, 3, 4, 6, 12, 18}
for j = 1, 7 do
  local k = lengths[j]
  local freq = {}
  for i = 1, N - k + 1 do
    local s = sub(text, i, i + k - 1)
    freq[s] = (freq[s] or 0) + 1
  end
  local keys = 0
  for _ in pairs(freq) do keys = keys + 1 end
  total = total + keys + (freq[chosen[j]] or 0)
end
return total
