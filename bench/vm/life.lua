-- A game of life on a 64 x 64 board of nested tables (a table of rows,
-- each a table of cells 0 and 1), the edges wrapping round: 600
-- generations from the cells where (x * x + y * 3) % 7 is below 2,
-- each written into a second board that then takes the first one's place.
-- Returns the number of live cells at the end. The rows and cells start at
-- 1 here, at 0 in life.qasm.
local W, H = 64, 64
local board, other = {}, {}
for y = 1, H do
  local row, blank = {}, {}
  for x = 1, W do
    row[x] = (x * x + y * 3) % 7 < 2 and 1 or 0
    blank[x] = 0
  end
  board[y], other[y] = row, blank
end
for gen = 1, 600 do
  for y = 1, H do
    local up, row, down = board[(y - 2) % H + 1], board[y], board[y % H + 1]
    local out = other[y]
    for x = 1, W do
      local l, r = (x - 2) % W + 1, x % W + 1
      local n = up[l] + up[x] + up[r] + row[l] + row[r] + down[l] + down[x] + down[r]
      if n == 3 or (n == 2 and row[x] == 1) then out[x] = 1 else out[x] = 0 end
    end
  end
  board, other = other, board
end
local live = 0
for y = 1, H do
  local row = board[y]
  for x = 1, W do live = live + row[x] end
end
return live
