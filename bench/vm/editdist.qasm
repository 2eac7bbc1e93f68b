; Edit distance, as editdist.lua: 48 pairs of texts of 300 letters (drawn
; by a linear congruential generator from a, c, g and t), each cut into its
; letters with MidStr, and the Levenshtein distance of each pair computed
; with two rows of a table. Returns the sum of the distances. R0 the
; letters, R1 the seed, R2 the sum, R3-R5 the pairs, R6 and R7 the two
; texts' letters, R8 and R9 the rows, R10-R12 the first text's positions
; (the two texts while they are made, into the table in R18), R13-R15 the
; second's, R17 the letter of the first, R18 the cost, R19 j - 1, R20 and
; R21 the candidates.
    NEWTABLE 0, 4, 0
    LOADCONST 1, "a"
    LOADCONST 2, "c"
    LOADCONST 3, "g"
    LOADCONST 4, "t"
    SETLIST 0, 3
    LOADNUM 1, 11
    LOADNUM 2, 0
    LOADNUM 3, 0                ; pair = 1 .. 48
    LOADNUM 4, 48
    LOADNUM 5, 1
    JUMP tp
bp: NEWTABLE 18, 2, 0           ; the two texts' letters
    LOADCONST 10, #-1
    LOADNUM 11, 1
    LOADNUM 12, 1
    JUMP tk
bk: NEWTABLE 21, 0, 0
    LOADCONST 13, ""            ; the text, a letter at a time
    LOADNUM 14, 0
    LOADNUM 15, 300
    LOADNUM 16, 1
    JUMP ts
bs: MUL 1, 1, #3877
    ADD 1, 1, #29573
    MOD 1, 1, #139968
    MOD 17, 1, #34992
    SUB 17, 1, 17
    DIV 17, 17, #34992
    GETTABLE 17, 0, 17
    MOVE 22, 13
    MOVE 23, 17
    CONCAT 13, 22, 23
ts: FORLOOP 14, bs
    LOADCONST 14, #-1           ; its letters, cut out with MidStr
    LOADNUM 15, 299
    LOADNUM 16, 1
    JUMP tc
bc: GETGLOBAL 22, "midstr"
    MOVE 23, 13
    MOVE 24, 14
    LOADNUM 25, 1
    CALL 22, 4, 2
    SETTABLE 21, 14, 22
tc: FORLOOP 14, bc
    SETTABLE 18, 10, 21
tk: FORLOOP 10, bk
    GETTABLE 6, 18, #0
    GETTABLE 7, 18, #1
    NEWTABLE 8, 0, 0            ; prev[j] = j
    NEWTABLE 9, 0, 0
    LOADCONST 14, #-1
    LOADNUM 15, 300
    LOADNUM 16, 1
    JUMP tz
bz: SETTABLE 8, 14, 14
tz: FORLOOP 14, bz
    LOADNUM 10, 0               ; i = 1 .. 300
    LOADNUM 11, 300
    LOADNUM 12, 1
    JUMP ti
bi: SETTABLE 9, #0, 10
    SUB 17, 10, #1
    GETTABLE 17, 6, 17
    LOADNUM 13, 0               ; j = 1 .. 300
    LOADNUM 14, 300
    LOADNUM 15, 1
    JUMP tj
bj: LOADNUM 18, 1
    SUB 19, 13, #1
    GETTABLE 20, 7, 19
    EQ 0, 17, 20
    JUMP differ
    LOADNUM 18, 0
differ: GETTABLE 20, 8, 13      ; v = prev[j] + 1
    ADD 20, 20, #1
    GETTABLE 21, 9, 19          ; w = cur[j - 1] + 1
    ADD 21, 21, #1
    LT 0, 21, 20
    JUMP keep1
    MOVE 20, 21
keep1: GETTABLE 21, 8, 19       ; w = prev[j - 1] + cost
    ADD 21, 21, 18
    LT 0, 21, 20
    JUMP keep2
    MOVE 20, 21
keep2: SETTABLE 9, 13, 20
tj: FORLOOP 13, bj
    MOVE 19, 8
    MOVE 8, 9
    MOVE 9, 19
ti: FORLOOP 10, bi
    GETTABLE 17, 8, #300
    ADD 2, 2, 17
tp: FORLOOP 3, bp
    RETURN 2, 2
