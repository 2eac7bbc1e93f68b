; Closures and upvalues, as closures.lua: a chain of eight callbacks, each
; a closure over its step, the next callback and a count of its calls,
; called 1,500,000 times; 600,000 rounds that each make a callback over
; two locals of the round (one of which it updates) and hand it to a
; function that calls it ten times; and 150,000 countdowns from 20 in
; continuation-passing style, each step a tail call with a new
; continuation over the one before, the last one calling the chain of 20
; continuations. Returns the sum of everything the callbacks returned.
.function link                  ; link(step, nextf)
.params 2
.function callback              ; function(x)
.params 1
.upvalues 3                     ; calls, nextf, step
    GETUPVAL 1, 0
    ADD 1, 1, #1
    SETUPVAL 1, 0
    GETUPVAL 1, 1
    GETUPVAL 2, 2
    ADD 2, 0, 2
    CALL 1, 2, 2
    GETUPVAL 2, 0
    ADD 1, 1, 2
    RETURN 1, 2
.end
    LOADNUM 2, 0                ; calls
    CLOSURE 3, callback
    MOVE 0, 2
    MOVE 0, 1
    MOVE 0, 0
    RETURN 3, 2
.end
.function identity
.params 1
    RETURN 0, 2
.end
.function each                  ; each(n, f)
.params 2
    LOADNUM 2, 0
    MOVE 3, 0
    LOADNUM 4, 1
    JUMP test
body: MOVE 5, 1
    MOVE 6, 2
    CALL 5, 2, 1
test: FORLOOP 2, body
    RETURN 0, 1
.end
.function add                   ; function(i): sum = sum + i * round
.params 1
.upvalues 2                     ; sum, round
    GETUPVAL 1, 1
    MUL 1, 0, 1
    GETUPVAL 2, 0
    ADD 2, 2, 1
    SETUPVAL 2, 0
    RETURN 0, 1
.end
.function countdown             ; countdown(n, k)
.params 2
.upvalues 1                     ; countdown
.function continuation          ; function(v) return k(v + n) end
.params 1
.upvalues 2                     ; k, n
    GETUPVAL 1, 0
    GETUPVAL 2, 1
    ADD 2, 0, 2
    TAILCALL 1, 2, 0
    RETURN 1, 0
.end
    EQ 1, 0, #0
    JUMP last
    GETUPVAL 2, 0
    SUB 3, 0, #1
    CLOSURE 4, continuation
    MOVE 0, 1
    MOVE 0, 0
    TAILCALL 2, 3, 0
    RETURN 2, 0
last: MOVE 2, 1
    LOADNUM 3, 0
    TAILCALL 2, 2, 0
    RETURN 2, 0
.end
    CLOSURE 0, link
    CLOSURE 1, identity
    MOVE 6, 1                   ; chain
    LOADNUM 2, 0                ; step = 1 .. 8
    LOADNUM 3, 8
    LOADNUM 4, 1
    JUMP t1
b1: MOVE 9, 0
    MOVE 10, 2
    MOVE 11, 6
    CALL 9, 3, 2
    MOVE 6, 9
t1: FORLOOP 2, b1
    LOADNUM 5, 0                ; total
    LOADNUM 2, 0
    LOADCONST 3, #1500000
    LOADNUM 4, 1
    JUMP t2
b2: MOVE 9, 6
    MOVE 10, 2
    CALL 9, 2, 2
    ADD 5, 5, 9
t2: FORLOOP 2, b2
    CLOSURE 7, each
    LOADNUM 2, 0
    LOADCONST 3, #600000
    LOADNUM 4, 1
    JUMP t3
b3: MOVE 9, 2                   ; round
    LOADNUM 10, 0               ; sum
    MOVE 11, 7
    LOADNUM 12, 10
    CLOSURE 13, add
    MOVE 0, 10
    MOVE 0, 9
    CALL 11, 3, 1
    ADD 5, 5, 10
    CLOSE 9
t3: FORLOOP 2, b3
    CLOSURE 8, countdown
    MOVE 0, 8
    LOADNUM 2, 0
    LOADCONST 3, #150000
    LOADNUM 4, 1
    JUMP t4
b4: MOVE 9, 8
    LOADNUM 10, 20
    MOVE 11, 1
    CALL 9, 3, 2
    ADD 5, 5, 9
t4: FORLOOP 2, b4
    RETURN 5, 2
