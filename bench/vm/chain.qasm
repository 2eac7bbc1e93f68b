; A chain of closures built once and called through many times, as
; chain.lua: eleven adders composed into one function (each composition a
; closure over the two before it, so that a call goes down through
; upvalues that hold closures), and a counter closure over one upvalue;
; 2,000,000 calls of each. Returns the sum of what they gave.
.function adder                 ; adder(k)
.params 1
.function add                   ; function(x) return x + k end
.params 1
.upvalues 1                     ; k
    GETUPVAL 1, 0
    ADD 1, 0, 1
    RETURN 1, 2
.end
    CLOSURE 1, add
    MOVE 0, 0
    RETURN 1, 2
.end
.function compose               ; compose(f, g)
.params 2
.function composed              ; function(x) return g(f(x)) end
.params 1
.upvalues 2                     ; f, g
    GETUPVAL 1, 1
    GETUPVAL 2, 0
    MOVE 3, 0
    CALL 2, 2, 2
    TAILCALL 1, 2, 0
    RETURN 1, 0
.end
    CLOSURE 2, composed
    MOVE 0, 0
    MOVE 0, 1
    RETURN 2, 2
.end
.function counter               ; counter() -> count
.function count
.upvalues 1                     ; n
    GETUPVAL 0, 0
    ADD 0, 0, #1
    SETUPVAL 0, 0
    RETURN 0, 2
.end
    LOADNUM 0, 0
    CLOSURE 1, count
    MOVE 0, 0
    RETURN 1, 2
.end
    CLOSURE 0, adder
    CLOSURE 1, compose
    CLOSURE 2, counter
    MOVE 3, 0                   ; f = adder(1)
    LOADNUM 4, 1
    CALL 3, 2, 2
    LOADNUM 4, 1                ; for k = 2, 11
    LOADNUM 5, 11
    LOADNUM 6, 1
    JUMP ks
kbody: MOVE 7, 1                ; f = compose(f, adder(k))
    MOVE 8, 3
    MOVE 9, 0
    MOVE 10, 4
    CALL 9, 2, 2
    CALL 7, 3, 2
    MOVE 3, 7
ks: FORLOOP 4, kbody
    MOVE 4, 2                   ; count = counter()
    CALL 4, 1, 2
    LOADNUM 5, 0                ; total = 0
    LOADNUM 6, 0                ; for i = 1, 2000000
    LOADCONST 7, #2000000
    LOADNUM 8, 1
    JUMP calls
call: MOVE 9, 3                 ; total = total + f(i) + count()
    MOVE 10, 6
    CALL 9, 2, 2
    ADD 5, 5, 9
    MOVE 9, 4
    CALL 9, 1, 2
    ADD 5, 5, 9
calls: FORLOOP 6, call
    RETURN 5, 2
