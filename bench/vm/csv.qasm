; A CSV parser, as csv.lua: a text of 50,000 lines of six fields (a
; number, a name from a list of eight, a quantity, a price in cents, a code
; and a flag), drawn by a linear congruential generator and joined with
; Concat, is cut into its lines with SplitStr and each line into its fields
; with SplitStr; the quantities times the prices (read with Val) are summed
; and the lines of one name counted. Returns the sum plus the count plus
; the number of fields. R0 the names, R1 the seed, R2 nextrand, R3 the
; rows, R4-R6 the lines, R7 the text, R8 and R9 the lines and their count,
; R10 the sum, R11 the count of one name, R12 the fields, R13 the fields of
; a line, R14 their count.
.function nextrand              ; nextrand(n): upvalue seed
.params 1
.upvalues 1
    GETUPVAL 1, 0
    MUL 1, 1, #3877
    ADD 1, 1, #29573
    MOD 1, 1, #139968
    SETUPVAL 1, 0
    MUL 1, 1, 0
    INTDIV 1, 1, #139968
    RETURN 1, 2
.end
    NEWTABLE 0, 12, 0
    LOADCONST 1, "alpha"
    LOADCONST 2, "bravo"
    LOADCONST 3, "charlie"
    LOADCONST 4, "delta"
    LOADCONST 5, "echo"
    LOADCONST 6, "foxtrot"
    LOADCONST 7, "golf"
    LOADCONST 8, "hotel"
    SETLIST 0, 7
    LOADNUM 1, 3
    CLOSURE 2, nextrand
    MOVE 0, 1
    NEWTABLE 3, 0, 0
    LOADNUM 4, 0                ; i = 1 .. 50000
    LOADCONST 5, #50000
    LOADNUM 6, 1
    JUMP tr
br: MOVE 7, 4                   ; i
    LOADCONST 8, ","
    MOVE 9, 2                   ; names[nextrand(8)]
    LOADNUM 10, 8
    CALL 9, 2, 2
    GETTABLE 9, 0, 9
    LOADCONST 10, ","
    MOVE 11, 2                  ; nextrand(100)
    LOADNUM 12, 100
    CALL 11, 2, 2
    LOADCONST 12, ","
    MOVE 13, 2                  ; 100 + nextrand(9900)
    LOADCONST 14, #9900
    CALL 13, 2, 2
    ADD 13, 13, #100
    LOADCONST 14, ",C"
    MOVE 15, 2                  ; nextrand(1000)
    LOADCONST 16, #1000
    CALL 15, 2, 2
    LOADCONST 16, ","
    MOVE 17, 2                  ; nextrand(2)
    LOADNUM 18, 2
    CALL 17, 2, 2
    CONCAT 7, 7, 17
    SUB 8, 4, #1
    SETTABLE 3, 8, 7
tr: FORLOOP 4, br
    GETGLOBAL 7, "concat"       ; the text
    MOVE 8, 3
    LOADCONST 9, "\n"
    CALL 7, 3, 2
    GETGLOBAL 8, "splitstr"     ; its lines
    MOVE 9, 7
    LOADCONST 10, "\n"
    CALL 8, 3, 3
    LOADNUM 10, 0
    LOADNUM 11, 0
    LOADNUM 12, 0
    LOADCONST 4, #-1            ; i = 0 .. count - 1
    SUB 5, 9, #1
    LOADNUM 6, 1
    JUMP tl
bl: GETGLOBAL 13, "splitstr"    ; f, n = SplitStr(lines[i], ",")
    GETTABLE 14, 8, 4
    LOADCONST 15, ","
    CALL 13, 3, 3
    GETGLOBAL 15, "val"         ; Val(f[2]) * Val(f[3])
    GETTABLE 16, 13, #2
    CALL 15, 2, 2
    GETGLOBAL 16, "val"
    GETTABLE 17, 13, #3
    CALL 16, 2, 2
    MUL 15, 15, 16
    ADD 10, 10, 15
    GETTABLE 15, 13, #1
    EQ 0, 15, "echo"
    JUMP other
    ADD 11, 11, #1
other: ADD 12, 12, 14
tl: FORLOOP 4, bl
    ADD 10, 10, 11
    ADD 10, 10, 12
    RETURN 10, 2
