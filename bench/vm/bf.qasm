; A Brainfuck interpreter, as bf.lua: the program's text is read into a
; list of instruction codes (each character cut out with MidStr and looked
; up with RawGet), its brackets matched through a stack, and it runs on a
; tape of 30,000 cells that wrap at 256. The program runs nested counting
; loops (about 13 million instructions) and prints bytes. Returns the
; instructions run plus the bytes printed plus the sum of the tape. R0 the
; text, R1 the codes, R2 the program, R3 its length, R4 the jumps, R5 the
; stack, R6 its depth, R7 the tape, R8 pc, R9 ptr, R10 steps, R11 bytes
; printed, R12 the instruction, R13 a cell.
    LOADCONST 0, "++++++++++++++++++++++++++++++++++++++++[>++++++++++++++++++++++++++++++++++++++++++++++++++[>++++++++++++++++++++++++++++++++++++++++[>++++++++++++++++[>+>++<<-]<-]>.<<-]<-]>>>>[-<<+>>]<<[->+<]>>>>++++++++++[<++++++++++>-]<[-<+>]<[->>+<<]"
    NEWTABLE 1, 0, 3
    SETTABLE 1, "+", #1
    SETTABLE 1, "-", #2
    SETTABLE 1, ">", #3
    SETTABLE 1, "<", #4
    SETTABLE 1, "[", #5
    SETTABLE 1, "]", #6
    SETTABLE 1, ".", #7
    NEWTABLE 2, 0, 0
    LOADNUM 3, 0
    LOADCONST 14, #-1           ; i = 0 .. StrLen(text) - 1
    GETGLOBAL 15, "strlen"
    MOVE 16, 0
    CALL 15, 2, 2
    SUB 15, 15, #1
    LOADNUM 16, 1
    JUMP tp
bp: GETGLOBAL 17, "rawget"      ; op = RawGet(codes, MidStr(text, i, 1))
    MOVE 18, 1
    GETGLOBAL 19, "midstr"
    MOVE 20, 0
    MOVE 21, 14
    LOADNUM 22, 1
    CALL 19, 4, 2
    CALL 17, 3, 2
    EQ 1, 17, nil
    JUMP tp
    SETTABLE 2, 3, 17
    ADD 3, 3, #1
tp: FORLOOP 14, bp
    NEWTABLE 4, 0, 0
    NEWTABLE 5, 0, 0
    LOADNUM 6, 0
    LOADCONST 14, #-1           ; i = 0 .. n - 1
    SUB 15, 3, #1
    LOADNUM 16, 1
    JUMP tj
bj: GETTABLE 17, 2, 14
    EQ 0, 17, #5
    JUMP close
    SETTABLE 5, 6, 14
    ADD 6, 6, #1
    JUMP tj
close: EQ 0, 17, #6
    JUMP plain
    SUB 6, 6, #1
    GETTABLE 18, 5, 6
    SETTABLE 4, 18, 14
    SETTABLE 4, 14, 18
    JUMP tj
plain: SETTABLE 4, 14, #0
tj: FORLOOP 14, bj
    NEWTABLE 7, 0, 0
    LOADCONST 14, #-1
    LOADCONST 15, #29999
    LOADNUM 16, 1
    JUMP tt
bt: SETTABLE 7, 14, #0
tt: FORLOOP 14, bt
    LOADNUM 8, 0
    LOADNUM 9, 0
    LOADNUM 10, 0
    LOADNUM 11, 0
run: LT 1, 8, 3                 ; while pc < n
    JUMP step
    JUMP done
step: GETTABLE 12, 2, 8
    ADD 10, 10, #1
    EQ 0, 12, #1
    JUMP op2
    GETTABLE 13, 7, 9
    ADD 13, 13, #1
    EQ 0, 13, #256
    JUMP put1
    LOADNUM 13, 0
put1: SETTABLE 7, 9, 13
    JUMP next
op2: EQ 0, 12, #2
    JUMP op3
    GETTABLE 13, 7, 9
    SUB 13, 13, #1
    LT 0, 13, #0
    JUMP put2
    LOADNUM 13, 255
put2: SETTABLE 7, 9, 13
    JUMP next
op3: EQ 0, 12, #3
    JUMP op4
    ADD 9, 9, #1
    JUMP next
op4: EQ 0, 12, #4
    JUMP op5
    SUB 9, 9, #1
    JUMP next
op5: EQ 0, 12, #5
    JUMP op6
    GETTABLE 13, 7, 9
    EQ 0, 13, #0
    JUMP next
    GETTABLE 8, 4, 8
    JUMP next
op6: EQ 0, 12, #6
    JUMP op7
    GETTABLE 13, 7, 9
    EQ 1, 13, #0
    JUMP next
    GETTABLE 8, 4, 8
    JUMP next
op7: ADD 11, 11, #1
next: ADD 8, 8, #1
    JUMP run
done: LOADNUM 13, 0
    LOADCONST 14, #-1
    LOADCONST 15, #29999
    LOADNUM 16, 1
    JUMP ts
bs: GETTABLE 17, 7, 14
    ADD 13, 13, 17
ts: FORLOOP 14, bs
    ADD 10, 10, 11
    ADD 10, 10, 13
    RETURN 10, 2
