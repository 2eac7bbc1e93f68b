-- N-queens: the solutions of 12 queens on a 12 x 12 board counted by a
-- recursive search that marks the taken columns and diagonals in three
-- tables. Returns the count (14200).
local N = 12
local cols, up, down = {}, {}, {}
for i = 0, 2 * N do cols[i], up[i], down[i] = 0, 0, 0 end
local function place(row)
  if row == N then return 1 end
  local count = 0
  for c = 0, N - 1 do
    if cols[c] == 0 and up[row + c] == 0 and down[row - c + N] == 0 then
      cols[c], up[row + c], down[row - c + N] = 1, 1, 1
      count = count + place(row + 1)
      cols[c], up[row + c], down[row - c + N] = 0, 0, 0
    end
  end
  return count
end
return place(0)
