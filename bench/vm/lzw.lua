-- LZW compression of a text of 1,000,000 bytes: words from a list of
-- sixteen, drawn by a linear congruential generator and joined by spaces,
-- compressed with a dictionary keyed by strings that starts with the 256
-- texts of one byte and grows by one entry per code given out; each byte
-- is cut out of the text in turn. Returns the number of codes plus the
-- dictionary's size.
local words = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
               "pack", "my", "box", "with", "five", "dozen", "liquor", "jugs"}
local seed = 17
local floor = math.floor
local function nextrand(n)
  seed = (seed * 3877 + 29573) % 139968
  return floor(seed * n / 139968)
end
local parts, size, k = {}, 0, 0
while size < 1000000 do
  k = k + 1
  parts[k] = words[nextrand(16) + 1]
  size = size + #parts[k] + 1
end
local text = string.sub(table.concat(parts, " "), 1, 1000000)
local dict, entries = {}, 256
for i = 0, 255 do dict[string.char(i)] = i end
local sub = string.sub
local out, codes = {}, 0
local w = ""
for i = 1, #text do
  local c = sub(text, i, i)
  local wc = w .. c
  if dict[wc] ~= nil then
    w = wc
  else
    out[codes] = dict[w]
    codes = codes + 1
    dict[wc] = entries
    entries = entries + 1
    w = c
  end
end
out[codes] = dict[w]
codes = codes + 1
return codes + entries
