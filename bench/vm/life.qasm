; A game of life on a 64 x 64 board of nested tables, as life.lua (rows and
; cells from 0): R0 the board, R1 the other board, R2-R4 the generations,
; R5-R7 the rows, R8-R10 the cells, R11-R14 the rows above, at, below and
; written, R15 and R16 the cells left and right, R17 the neighbours.
    NEWTABLE 0, 49, 0
    NEWTABLE 1, 49, 0
    LOADCONST 5, #-1
    LOADNUM 6, 63
    LOADNUM 7, 1
    JUMP iy_t
iy_b: NEWTABLE 11, 49, 0
    NEWTABLE 12, 49, 0
    LOADCONST 8, #-1
    LOADNUM 9, 63
    LOADNUM 10, 1
    JUMP ix_t
ix_b: ADD 18, 8, #1               ; (x * x + y * 3) % 7 < 2, x and y from 1
    MUL 18, 18, 18
    ADD 19, 5, #1
    MUL 19, 19, #3
    ADD 18, 18, 19
    MOD 18, 18, #7
    LT 1, 18, #2
    JUMP alive
    SETTABLE 11, 8, #0
    JUMP icell
alive: SETTABLE 11, 8, #1
icell: SETTABLE 12, 8, #0
ix_t: FORLOOP 8, ix_b
    SETTABLE 0, 5, 11
    SETTABLE 1, 5, 12
iy_t: FORLOOP 5, iy_b
    LOADNUM 2, 0
    LOADCONST 3, #600
    LOADNUM 4, 1
    JUMP g_t
g_b: LOADCONST 5, #-1
    LOADNUM 6, 63
    LOADNUM 7, 1
    JUMP y_t
y_b: ADD 18, 5, #63
    MOD 18, 18, #64
    GETTABLE 11, 0, 18
    GETTABLE 12, 0, 5
    ADD 18, 5, #1
    MOD 18, 18, #64
    GETTABLE 13, 0, 18
    GETTABLE 14, 1, 5
    LOADCONST 8, #-1
    LOADNUM 9, 63
    LOADNUM 10, 1
    JUMP x_t
x_b: ADD 15, 8, #63
    MOD 15, 15, #64
    ADD 16, 8, #1
    MOD 16, 16, #64
    GETTABLE 17, 11, 15
    GETTABLE 18, 11, 8
    ADD 17, 17, 18
    GETTABLE 18, 11, 16
    ADD 17, 17, 18
    GETTABLE 18, 12, 15
    ADD 17, 17, 18
    GETTABLE 18, 12, 16
    ADD 17, 17, 18
    GETTABLE 18, 13, 15
    ADD 17, 17, 18
    GETTABLE 18, 13, 8
    ADD 17, 17, 18
    GETTABLE 18, 13, 16
    ADD 17, 17, 18
    EQ 1, 17, #3
    JUMP born
    EQ 0, 17, #2
    JUMP dead
    GETTABLE 18, 12, 8
    EQ 1, 18, #1
    JUMP born
dead: SETTABLE 14, 8, #0
    JUMP x_t
born: SETTABLE 14, 8, #1
x_t: FORLOOP 8, x_b
y_t: FORLOOP 5, y_b
    MOVE 18, 0
    MOVE 0, 1
    MOVE 1, 18
g_t: FORLOOP 2, g_b
    LOADNUM 17, 0
    LOADCONST 5, #-1
    LOADNUM 6, 63
    LOADNUM 7, 1
    JUMP cy_t
cy_b: GETTABLE 12, 0, 5
    LOADCONST 8, #-1
    LOADNUM 9, 63
    LOADNUM 10, 1
    JUMP cx_t
cx_b: GETTABLE 18, 12, 8
    ADD 17, 17, 18
cx_t: FORLOOP 8, cx_b
cy_t: FORLOOP 5, cy_b
    RETURN 17, 2
