; Small strings, as append10k.lua: 200 rounds that each build a string
; of 10000 bytes by appending one byte at a time. Returns the total length.
    LOADNUM 0, 0
    LOADNUM 1, 0
    LOADCONST 2, #200
    LOADNUM 3, 1
    JUMP rounds
round: LOADCONST 4, ""
    LOADNUM 5, 0
    LOADCONST 6, #10000
    LOADNUM 7, 1
    JUMP appends
append: MOVE 8, 4
    LOADCONST 9, "x"
    CONCAT 4, 8, 9
appends: FORLOOP 5, append
    GETGLOBAL 8, "strlen"
    MOVE 9, 4
    CALL 8, 2, 2
    ADD 0, 0, 8
rounds: FORLOOP 1, round
    RETURN 0, 2
