; Counting substrings in a table keyed by strings, in the style of the
; k-nucleotide benchmark, as knucleotide.lua: a text of 300,000 letters a,
; c, g and t drawn by a linear congruential generator; for each length k of
; 1, 2, 3, 4, 6, 12 and 18 every substring of k letters is cut out with
; MidStr and counted in a fresh table keyed by the substring, whose
; metatable's __index reads an absent key as 0 (a field that was never set
; is an error otherwise); then the table's keys are counted by a traversal
; and the counts of one chosen substring of each length are read. Returns
; the sum of the key counts and the chosen counts.
.function zero                  ; __index(t, k): an absent count is 0
.params 2
    LOADNUM 2, 0
    RETURN 2, 2
.end
    NEWTABLE 5, 4, 0            ; letters
    LOADCONST 6, "a"
    LOADCONST 7, "c"
    LOADCONST 8, "g"
    LOADCONST 9, "t"
    SETLIST 5, 3
    NEWTABLE 6, 0, 0            ; parts
    LOADNUM 7, 42               ; seed
    LOADCONST 2, #-1            ; i = 0 .. 299999
    LOADCONST 3, #299999
    LOADNUM 4, 1
    JUMP tg
bg: MUL 7, 7, #3877
    ADD 7, 7, #29573
    MOD 7, 7, #139968
    MOD 8, 7, #34992
    SUB 8, 7, 8
    DIV 8, 8, #34992
    GETTABLE 8, 5, 8
    SETTABLE 6, 2, 8
tg: FORLOOP 2, bg
    GETGLOBAL 0, "concat"       ; text
    MOVE 1, 6
    CALL 0, 2, 2
    GETGLOBAL 8, "midstr"
    NEWTABLE 9, 0, 1            ; the counting tables' metatable
    CLOSURE 10, zero
    SETTABLE 9, "__index", 10
    LOADNUM 1, 0                ; total
    NEWTABLE 10, 7, 0           ; lengths
    LOADNUM 11, 1
    LOADNUM 12, 2
    LOADNUM 13, 3
    LOADNUM 14, 4
    LOADNUM 15, 6
    LOADNUM 16, 12
    LOADNUM 17, 18
    SETLIST 10, 6
    NEWTABLE 11, 7, 0           ; chosen
    LOADCONST 12, "g"
    LOADCONST 13, "gt"
    LOADCONST 14, "ggt"
    LOADCONST 15, "ggta"
    LOADCONST 16, "ggtatt"
    LOADCONST 17, "ggtattttaatt"
    LOADCONST 18, "ggtattttaatttatagt"
    SETLIST 11, 6
    LOADCONST 12, #-1           ; j = 0 .. 6
    LOADNUM 13, 6
    LOADNUM 14, 1
    JUMP tj
bj: GETTABLE 15, 10, 12         ; k
    GETGLOBAL 16, "setmetatable" ; freq
    NEWTABLE 17, 0, 0
    MOVE 18, 9
    CALL 16, 3, 2
    LOADCONST 2, #-1            ; i = 0 .. 300000 - k
    SUB 3, #300000, 15
    LOADNUM 4, 1
    JUMP tc
bc: MOVE 17, 8                  ; s = MidStr(text, i, k)
    MOVE 18, 0
    MOVE 19, 2
    MOVE 20, 15
    CALL 17, 4, 2
    GETTABLE 18, 16, 17         ; freq[s] + 1
    ADD 18, 18, #1
    SETTABLE 16, 17, 18
tc: FORLOOP 2, bc
    LOADNUM 17, 0               ; keys
    MOVE 18, 16
    LOADNIL 20, 20
    ITERPREP 18, tk
bk: ADD 17, 17, #1
tk: ITERLOOP 18, 1
    JUMP bk
    GETTABLE 18, 11, 12         ; freq[chosen[j]]
    GETTABLE 18, 16, 18
    ADD 1, 1, 17
    ADD 1, 1, 18
tj: FORLOOP 12, bj
    RETURN 1, 2
