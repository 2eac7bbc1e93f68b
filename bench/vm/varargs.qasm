; Calls with variable arguments, as varargs.lua: 3,000,000 calls of a
; function that takes its arguments as `...` (a table of them, from index
; 0) and adds the three it was given.
.function add3
.vararg
    GETTABLE 1, 0, #0
    GETTABLE 2, 0, #1
    GETTABLE 3, 0, #2
    ADD 1, 1, 2
    ADD 1, 1, 3
    RETURN 1, 2
.end
    CLOSURE 0, add3
    LOADNUM 1, 0
    LOADNUM 2, 0
    LOADCONST 3, #3000000
    LOADNUM 4, 1
    JUMP test
body: MOVE 5, 0
    MOVE 6, 2
    LOADNUM 7, 1
    LOADNUM 8, 2
    CALL 5, 4, 2
    ADD 1, 1, 5
test: FORLOOP 2, body
    RETURN 1, 2
