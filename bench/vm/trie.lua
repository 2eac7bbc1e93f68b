-- A trie of 100,000 words: words of 3 to 10 letters from the first twelve
-- of the alphabet (drawn by a linear congruential generator, so that many
-- share their first letters) go into a trie of nested tables keyed by
-- single letters, each letter cut out of its word; a word's last node
-- holds "$". Then 100,000 more words, of the first thirteen letters, are
-- looked up, and the words found counted. Returns the nodes made plus the
-- words found.
local letters = {}
for i = 0, 12 do letters[i] = string.char(97 + i) end
local seed = 5
local floor = math.floor
local function nextrand(n)
  seed = (seed * 3877 + 29573) % 139968
  return floor(seed * n / 139968)
end
local function word(kinds)
  local w = ""
  for i = 1, 3 + nextrand(8) do w = w .. letters[nextrand(kinds)] end
  return w
end
local sub = string.sub
local root, nodes = {}, 0
for k = 1, 100000 do
  local w = word(12)
  local node = root
  for i = 1, #w do
    local ch = sub(w, i, i)
    local nxt = node[ch]
    if nxt == nil then
      nxt = {}
      node[ch] = nxt
      nodes = nodes + 1
    end
    node = nxt
  end
  node["$"] = 1
end
local found = 0
for k = 1, 100000 do
  local w = word(13)
  local node = root
  for i = 1, #w do
    local ch = sub(w, i, i)
    node = node[ch]
    if node == nil then break end
  end
  if node ~= nil and node["$"] ~= nil then found = found + 1 end
end
return nodes + found
