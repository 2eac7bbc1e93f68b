-- A Brainfuck interpreter: the program's text is read into a list of
-- instruction codes, its brackets matched through a stack, and it runs on
-- a tape of 30,000 cells that wrap at 256. The program runs nested
-- counting loops (about 13 million instructions) and prints bytes.
-- Returns the instructions run plus the bytes printed plus the sum of
-- the tape.
local source = "++++++++++++++++++++++++++++++++++++++++[>" ..
               "++++++++++++++++++++++++++++++++++++++++++++++++++[>" ..
               "++++++++++++++++++++++++++++++++++++++++[>++++++++++++++++" ..
               "[>+>++<<-]<-]>.<<-]<-]>>>>[-<<+>>]<<[->+<]>>>>++++++++++" ..
               "[<++++++++++>-]<[-<+>]<[->>+<<]"
local codes = {["+"] = 1, ["-"] = 2, [">"] = 3, ["<"] = 4, ["["] = 5, ["]"] = 6, ["."] = 7}
local prog, n = {}, 0
for i = 1, #source do
  local op = codes[string.sub(source, i, i)]
  if op ~= nil then
    prog[n] = op
    n = n + 1
  end
end
local jump, stack, depth = {}, {}, 0
for i = 0, n - 1 do
  if prog[i] == 5 then
    stack[depth] = i
    depth = depth + 1
  elseif prog[i] == 6 then
    depth = depth - 1
    local open = stack[depth]
    jump[open] = i
    jump[i] = open
  else
    jump[i] = 0
  end
end
local tape = {}
for i = 0, 29999 do tape[i] = 0 end
local pc, ptr, steps, printed = 0, 0, 0, 0
while pc < n do
  local op = prog[pc]
  steps = steps + 1
  if op == 1 then
    local v = tape[ptr] + 1
    if v == 256 then v = 0 end
    tape[ptr] = v
  elseif op == 2 then
    local v = tape[ptr] - 1
    if v < 0 then v = 255 end
    tape[ptr] = v
  elseif op == 3 then
    ptr = ptr + 1
  elseif op == 4 then
    ptr = ptr - 1
  elseif op == 5 then
    if tape[ptr] == 0 then pc = jump[pc] end
  elseif op == 6 then
    if tape[ptr] ~= 0 then pc = jump[pc] end
  else
    printed = printed + 1
  end
  pc = pc + 1
end
local sum = 0
for i = 0, 29999 do sum = sum + tape[i] end
return steps + printed + sum
