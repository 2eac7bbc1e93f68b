; N-queens, as nqueens.lua: the solutions of 12 queens on a 12 x 12 board
; counted by a recursive search that marks the taken columns and diagonals
; in three tables, which the search reaches as upvalues. Returns the count
; (14200).
.function place                 ; place(row): upvalues place, cols, up, down, N
.params 1
.upvalues 5
    GETUPVAL 1, 4
    EQ 0, 0, 1
    JUMP search
    LOADNUM 1, 1
    RETURN 1, 2
search: LOADNUM 1, 0            ; count
    LOADCONST 2, #-1            ; c = 0 .. N - 1
    GETUPVAL 3, 4
    SUB 3, 3, #1
    LOADNUM 4, 1
    JUMP tc
bc: GETUPVAL 5, 1               ; cols[c] == 0
    GETTABLE 5, 5, 2
    EQ 0, 5, #0
    JUMP tc
    GETUPVAL 5, 2               ; up[row + c] == 0
    ADD 6, 0, 2
    GETTABLE 5, 5, 6
    EQ 0, 5, #0
    JUMP tc
    GETUPVAL 5, 3               ; down[row - c + N] == 0
    SUB 6, 0, 2
    GETUPVAL 7, 4
    ADD 6, 6, 7
    GETTABLE 5, 5, 6
    EQ 0, 5, #0
    JUMP tc
    GETUPVAL 5, 1
    SETTABLE 5, 2, #1
    GETUPVAL 5, 2
    ADD 6, 0, 2
    SETTABLE 5, 6, #1
    GETUPVAL 5, 3
    SUB 6, 0, 2
    GETUPVAL 7, 4
    ADD 6, 6, 7
    SETTABLE 5, 6, #1
    GETUPVAL 5, 0               ; count = count + place(row + 1)
    ADD 6, 0, #1
    CALL 5, 2, 2
    ADD 1, 1, 5
    GETUPVAL 5, 1
    SETTABLE 5, 2, #0
    GETUPVAL 5, 2
    ADD 6, 0, 2
    SETTABLE 5, 6, #0
    GETUPVAL 5, 3
    SUB 6, 0, 2
    GETUPVAL 7, 4
    ADD 6, 6, 7
    SETTABLE 5, 6, #0
tc: FORLOOP 2, bc
    RETURN 1, 2
.end
    NEWTABLE 1, 0, 0            ; cols, up, down
    NEWTABLE 2, 0, 0
    NEWTABLE 3, 0, 0
    LOADNUM 4, 12               ; N
    LOADCONST 5, #-1            ; i = 0 .. 2 * N
    MUL 6, 4, #2
    LOADNUM 7, 1
    JUMP ti
bi: SETTABLE 1, 5, #0
    SETTABLE 2, 5, #0
    SETTABLE 3, 5, #0
ti: FORLOOP 5, bi
    CLOSURE 0, place
    MOVE 0, 0
    MOVE 0, 1
    MOVE 0, 2
    MOVE 0, 3
    MOVE 0, 4
    MOVE 5, 0
    LOADNUM 6, 0
    CALL 5, 2, 2
    RETURN 5, 2
