; Iterators and generators made of closures, as iterators.lua: range,
; map and filter each return a generator over upvalues; 300 rounds of a
; generic for over filter(notThird, map(double, range(5000))).
.function range
.params 1
.function rstep                 ; upvalues: i, n
.upvalues 2
    GETUPVAL 0, 0
    ADD 0, 0, #1
    SETUPVAL 0, 0
    GETUPVAL 1, 1
    LE 1, 0, 1                  ; i <= n
    JUMP rret
    LOADNIL 0, 0
rret: RETURN 0, 2
.end
    LOADNUM 1, 0
    CLOSURE 2, rstep
    MOVE 0, 1
    MOVE 0, 0
    RETURN 2, 2
.end
.function map
.params 2
.function mstep                 ; upvalues: f, gen
.upvalues 2
    GETUPVAL 0, 1
    CALL 0, 1, 2                ; v = gen()
    EQ 1, 0, #Nil
    JUMP mnone
    GETUPVAL 1, 0
    MOVE 2, 0
    CALL 1, 2, 2
    RETURN 1, 2
mnone: RETURN 0, 2
.end
    CLOSURE 2, mstep
    MOVE 0, 0
    MOVE 0, 1
    RETURN 2, 2
.end
.function filter
.params 2
.function fstep                 ; upvalues: p, gen
.upvalues 2
    GETUPVAL 0, 1
    CALL 0, 1, 2                ; v = gen()
floop: EQ 1, 0, #Nil
    JUMP fret
    GETUPVAL 1, 0
    MOVE 2, 0
    CALL 1, 2, 2                ; p(v)
    TESTSET 3, 1, 1             ; accepted: v goes out
    JUMP fret
    GETUPVAL 0, 1
    CALL 0, 1, 2
    JUMP floop
fret: RETURN 0, 2
.end
    CLOSURE 2, fstep
    MOVE 0, 0
    MOVE 0, 1
    RETURN 2, 2
.end
.function notthird
.params 1
    MOD 1, 0, #3
    EQ 0, 1, #0
    JUMP yes
    LOADNUM 1, 0
    RETURN 1, 2
yes: LOADNUM 1, 1
    RETURN 1, 2
.end
.function double
.params 1
    MUL 1, 0, #2
    RETURN 1, 2
.end
    LOADNUM 0, 0                ; total
    CLOSURE 1, notthird
    CLOSURE 2, double
    CLOSURE 3, filter
    CLOSURE 4, map
    CLOSURE 5, range
    LOADNUM 6, 0
    LOADCONST 7, #300
    LOADNUM 8, 1
    JUMP rt
rb: MOVE 10, 3
    MOVE 11, 1
    MOVE 12, 4
    MOVE 13, 2
    MOVE 14, 5
    LOADCONST 15, #5000
    CALL 14, 2, 2               ; range(5000)
    CALL 12, 3, 2               ; map(double, that)
    CALL 10, 3, 2               ; filter(notThird, that)
    LOADNIL 11, 12
    JUMP it
ib: ADD 0, 0, 12
it: ITERLOOP 10, 0
    JUMP ib
rt: FORLOOP 6, rb
    RETURN 0, 2
